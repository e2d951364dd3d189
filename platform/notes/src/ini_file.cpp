/*
 * Reads and writes KEY=VALUE settings in an ini-style text file. IniGet answers from an in-memory
 * map of the last file read, and rebuilds that map whenever the path or the file's stamp changes.
 * IniSet takes an exclusive flock on a companion ".lock" file, rewrites every line into a
 * temporary file, and renames it over the original. Because of this, a completed write shows up at
 * the next IniGet as a new stamp. Keys match ASCII case-insensitively in both the map and the
 * rewrite.
 */
#include "ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "file_stamp.h"

namespace notes_internal {
namespace {

// Only ASCII A-Z are folded, so other bytes must match exactly.
bool KeyEquals(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The key of a "KEY=VALUE" line, or "" for any other line.
std::string LineKey(const std::string &line, std::string *value) {
    // The key is everything before the first "=", so a value may itself contain "=".
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return "";
    std::string key = TrimBlanks(line.substr(0, eq));
    // Section headers beginning with "[" and comments beginning with ";" are not keys, even when
    // they contain "=".
    if (key.empty() || key[0] == '[' || key[0] == ';')
        return "";
    if (value) {
        *value = line.substr(eq + 1);
        if (!value->empty() && value->back() == '\r')
            value->pop_back();
    }
    return key;
}

bool ReadLines(const std::string &path, std::vector<std::string> *lines) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives false with lines left unchanged; IniSet relies on this to
    // treat an absent file as empty.
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line))
        lines->push_back(line);
    return !in.bad();
}

std::string FoldKey(const std::string &key) {
    std::string folded = key;
    for (char &c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// The values of the last file read, by folded key (the first line of a key
// wins), reused while the file's stamp is unchanged: every setting read
// costs a stat and a look-up, not a pass over the file.
struct Cache {
    std::mutex mutex;
    // Only one file is cached at a time, so alternating between two paths rereads each on every
    // switch.
    std::string path;
    FileStamp stamp;
    std::unordered_map<std::string, std::string> values;
};

Cache &TheCache() {
    // The cache is allocated once and never freed, so no static destructor runs on it.
    static Cache *cache = new Cache;
    return *cache;
}

}  // namespace

std::string TrimBlanks(const std::string &text) {
    // Spaces, tabs and carriage returns are stripped from both ends; a text made only of these
    // becomes "".
    size_t b = text.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = text.find_last_not_of(" \t\r");
    return text.substr(b, e - b + 1);
}

bool IniReadable(const std::string &path) {
    return access(path.c_str(), R_OK) == 0;
}

std::optional<std::string> IniGet(const std::string &path, const std::string &key) {
    // The file is stat'ed before the lock is taken; an absent file gives nullopt without touching
    // the cache.
    const FileStamp stamp = StampOf(path);
    if (!stamp.present)
        return std::nullopt;
    Cache &cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.path != path || cache.stamp != stamp) {
        std::vector<std::string> lines;
        if (!ReadLines(path, &lines))
            return std::nullopt;
        std::unordered_map<std::string, std::string> values;
        for (const std::string &line : lines) {
            std::string value;
            const std::string lineKey = LineKey(line, &value);
            if (!lineKey.empty())
                values.emplace(FoldKey(lineKey), std::move(value));
        }
        cache.path = path;
        cache.stamp = stamp;
        cache.values = std::move(values);
    }
    auto found = cache.values.find(FoldKey(key));
    if (found == cache.values.end())
        return std::nullopt;
    return found->second;
}

bool IniSet(const std::string &path, const std::string &key, const char *value) {
    std::string lockPath = path + ".lock";
    // The exclusive flock on the ".lock" file serializes writers that take the same lock; readers
    // do not take it.
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0)
        return false;
    if (flock(lockFd, LOCK_EX) != 0) {
        close(lockFd);
        return false;
    }
    std::vector<std::string> lines;
    ReadLines(path, &lines);  // an absent file starts empty
    bool found = false;
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        // The first line with the key is replaced, and later duplicates are dropped. A null value
        // drops every such line, which deletes the key.
        if (KeyEquals(LineKey(line, nullptr), key)) {
            if (!found && value != nullptr)
                out.push_back(key + "=" + value);
            found = true;
            continue;
        }
        out.push_back(line);
    }
    // A key not found is appended at the end, spelled as the caller gave it.
    if (!found && value != nullptr)
        out.push_back(key + "=" + value);

    // The process id in the temporary name keeps concurrent processes from writing the same
    // temporary file.
    std::string temp = path + ".tmp" + std::to_string(getpid());
    bool ok = false;
    if (FILE *f = std::fopen(temp.c_str(), "wb")) {
        for (const std::string &line : out)
            std::fprintf(f, "%s\n", line.c_str());
        // The data is flushed and synced before the rename, so the rename replaces the file only
        // with fully written contents; on any failure the temporary file is removed and the
        // original is left untouched.
        ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
        ok = (std::fclose(f) == 0) && ok;
        if (ok)
            ok = std::rename(temp.c_str(), path.c_str()) == 0;
        if (!ok)
            std::remove(temp.c_str());
    }
    flock(lockFd, LOCK_UN);
    close(lockFd);
    return ok;
}

}  // namespace notes_internal
