#include "nsf_newfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "os_error.h"

namespace notes_internal {
namespace nsf {

namespace {

const char kNewMark[] = ".new-";
const char *const kSideSuffixes[] = {"-wal", "-shm", "-journal"};

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The digits at the start of text, as a number, and where they end; false
// when there are none.
bool LeadingNumber(const std::string &text, size_t from, unsigned long *value, size_t *end) {
    size_t at = from;
    while (at < text.size() && at - from < 10 && text[at] >= '0' && text[at] <= '9')
        at++;
    if (at == from)
        return false;
    *value = std::strtoul(text.substr(from, at - from).c_str(), nullptr, 10);
    *end = at;
    return true;
}

// "PID-N" with nothing after it but a side file's suffix: the length of
// "PID-N" and the PID; 0 when name (what follows "<target>.new-") is none of
// ours.
size_t TemporaryPart(const std::string &name, unsigned long *pid) {
    size_t dash = 0, end = 0;
    unsigned long counter = 0;
    if (!LeadingNumber(name, 0, pid, &dash) || dash >= name.size() || name[dash] != '-' ||
        !LeadingNumber(name, dash + 1, &counter, &end))
        return 0;
    if (end == name.size())
        return end;
    for (const char *suffix : kSideSuffixes) {
        if (name.compare(end, std::string::npos, suffix) == 0)
            return end;
    }
    return 0;
}

void RemoveWithSideFiles(const std::string &path) {
    unlink(path.c_str());
    RemoveSideFiles(path);
}

// Removes one temporary file (and its side files) unless a live maker
// holds it.
void RemoveIfDead(const std::string &path, unsigned long pid, const struct stat *target) {
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0) {
        // Side files whose file is gone: their maker removes them itself
        // when it is still there, and so does this.
        RemoveSideFiles(path);
        return;
    }
    if (!S_ISREG(named.st_mode))
        return;
    // A second name of the target: its maker placed it and died before it
    // took the first name away. Told apart without opening it, as opening
    // and closing a file here would drop this process's SQLite locks on it.
    if (pid == static_cast<unsigned long>(getpid()) || (target && SameFile(named, *target))) {
        RemoveWithSideFiles(path);
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat held {};
    // Removed while the lock is held, so that no maker takes it meanwhile;
    // and only when the name still names the file that was locked.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
        lstat(path.c_str(), &named) == 0 && SameFile(held, named))
        RemoveWithSideFiles(path);
    close(fd);
}

}  // namespace

void RemoveSideFiles(const std::string &path) {
    for (const char *suffix : kSideSuffixes)
        unlink((path + suffix).c_str());
}

void SweepLeftovers(const std::string &target) {
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos)
        return;
    const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
    const std::string prefix = target.substr(slash + 1) + kNewMark;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    // By the temporary file's name, whether the entry was that file or one
    // of its side files.
    std::set<std::pair<std::string, unsigned long>> found;
    while (const struct dirent *entry = readdir(dir)) {
        // Most folders hold none: the common case makes no string.
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const std::string name = entry->d_name;
        unsigned long pid = 0;
        const size_t length = TemporaryPart(name.substr(prefix.size()), &pid);
        if (length > 0)
            found.insert({target + kNewMark + name.substr(prefix.size(), length), pid});
    }
    closedir(dir);
    struct stat targetFile {};
    const bool targetThere = stat(target.c_str(), &targetFile) == 0;
    for (const auto &leftover : found)
        RemoveIfDead(leftover.first, leftover.second, targetThere ? &targetFile : nullptr);
}

NewFile::~NewFile() {
    if (fd_ < 0)
        return;
    if (!placed_)
        unlink(path_.c_str());
    RemoveSideFiles(path_);
    close(fd_);
}

STATUS NewFile::Make(const std::string &target) {
    static std::atomic<unsigned> counter{0};
    target_ = target;
    const std::string stem = target + kNewMark + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string path = stem + std::to_string(counter.fetch_add(1));
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno == EACCES ? ERR_ACCESS_DENIED : ERR_DB_IO;
        }
        // Unlocked between its making and the lock, the file may have been
        // taken for a leftover and removed by another process's sweep: then
        // it is given up for another name.
        struct stat held {
        }, named{};
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
            SameFile(held, named)) {
            path_ = path;
            fd_ = fd;
            RemoveSideFiles(path_);  // of a dead process's file of this name
            return NOERROR;
        }
        close(fd);
    }
    return ERR_DB_IO;
}

STATUS NewFile::Place(bool replace) {
    int rc = 0;
    if (replace) {
        rc = rename(path_.c_str(), target_.c_str());
    } else {
        rc = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
            // A file system that cannot move without replacing: a second
            // name, then the temporary one goes.
            rc = link(path_.c_str(), target_.c_str());
            if (rc == 0)
                unlink(path_.c_str());
        }
    }
    if (rc != 0)
        return errno == EEXIST ? ERR_DB_EXISTS : ERR_DB_IO;
    placed_ = true;
    return NOERROR;
}

}  // namespace nsf
}  // namespace notes_internal
