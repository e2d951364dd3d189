// Changes a database file from another process, for the tests of the cache
// of open files:
//
//   cache_helper write INI DB TEXT     the profile "Cache"'s "Value" set to TEXT
//                                      through the library
//   cache_helper copy SRC DST          SRC's bytes written over DST in place (the
//                                      same inode); with --sides DST's -wal and
//                                      -shm go too, as a restore of a copy does
//   cache_helper replace SRC DST       SRC's bytes put in place of DST by rename,
//                                      DST's -wal and -shm removed
//   cache_helper delete DB             DB and its side files removed
//   cache_helper recreate INI DB TEXT  DB removed, made anew through the library,
//                                      its "Value" set to TEXT
//   cache_helper sql DB SQL            SQL run on DB with SQLite itself
//   cache_helper query DB SQL TEXT     whether SQL's first value, as text, is TEXT
//
// Exit code 0 when the change was made, 1 (and a line on standard error)
// when not.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "nsf_db.h"
#include "nsf_note.h"
#include "nsf_profile.h"
#include "os_runtime.h"

namespace {

int Fail(const std::string &what) {
    std::fprintf(stderr, "cache_helper: %s\n", what.c_str());
    return 1;
}

bool ReadBytes(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *out = bytes.str();
    return static_cast<bool>(in);
}

bool WriteBytes(const std::string &path, const std::string &bytes, int flags) {
    int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

void RemoveSides(const std::string &db) {
    unlink((db + "-wal").c_str());
    unlink((db + "-shm").c_str());
}

int WriteValue(const char *ini, const char *db, const char *text, bool create) {
    std::string arg = std::string("=") + ini;
    char program[] = "cache_helper";
    char *argv[] = {program, &arg[0], nullptr};
    if (NotesRuntimeStart(2, argv) != NOERROR)
        return Fail("the runtime did not start");
    STATUS status = create ? NSFDbCreate(db, DBCLASS_NOTEFILE, FALSE) : NOERROR;
    DBHANDLE handle = NULLHANDLE;
    if (status == NOERROR)
        status = NSFDbOpen(db, &handle);
    NOTEHANDLE profile = NULLHANDLE;
    if (status == NOERROR)
        status = NSFProfileOpen(handle, "Cache", 5, nullptr, 0, TRUE, &profile);
    if (status == NOERROR)
        status = NSFItemSetText(profile, "Value", text, MAXWORD);
    if (status == NOERROR)
        status = NSFNoteUpdate(profile, 0);
    if (profile != NULLHANDLE)
        NSFNoteClose(profile);
    if (handle != NULLHANDLE)
        NSFDbClose(handle);
    NotesRuntimeEnd();
    return status == NOERROR ? 0 : Fail("status " + std::to_string(status));
}

}  // namespace

int main(int argc, char **argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "write" && argc == 5)
        return WriteValue(argv[2], argv[3], argv[4], false);
    if (verb == "recreate" && argc == 5) {
        RemoveSides(argv[3]);
        if (unlink(argv[3]) != 0)
            return Fail(std::string("cannot remove ") + argv[3]);
        return WriteValue(argv[2], argv[3], argv[4], true);
    }
    if ((verb == "copy" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "--sides") == 0))) ||
        (verb == "replace" && argc == 4)) {
        std::string bytes;
        if (!ReadBytes(argv[2], &bytes))
            return Fail(std::string("cannot read ") + argv[2]);
        const std::string dst = argv[3];
        if (verb == "copy") {
            if (!WriteBytes(dst, bytes, O_TRUNC))
                return Fail("cannot write " + dst);
            if (argc == 5)
                RemoveSides(dst);
            return 0;
        }
        const std::string tmp = dst + ".tmp";
        if (!WriteBytes(tmp, bytes, O_CREAT | O_TRUNC))
            return Fail("cannot write " + tmp);
        RemoveSides(dst);
        return rename(tmp.c_str(), dst.c_str()) == 0 ? 0 : Fail("cannot rename to " + dst);
    }
    if (verb == "delete" && argc == 3) {
        RemoveSides(argv[2]);
        return unlink(argv[2]) == 0 ? 0 : Fail(std::string("cannot remove ") + argv[2]);
    }
    if (verb == "sql" && argc == 4) {
        sqlite3 *db = nullptr;
        char *error = nullptr;
        int rc = sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, argv[3], nullptr, nullptr, &error);
        std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        sqlite3_close(db);
        return rc == SQLITE_OK ? 0 : Fail(message);
    }
    if (verb == "query" && argc == 5) {
        sqlite3 *db = nullptr;
        sqlite3_stmt *stmt = nullptr;
        std::string found = "<no row>";
        if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, argv[3], -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(stmt, 0);
            found = text ? reinterpret_cast<const char *>(text) : "<null>";
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return found == argv[4] ? 0 : Fail("found " + found);
    }
    return Fail("usage: see the head of cache_helper.cpp");
}
