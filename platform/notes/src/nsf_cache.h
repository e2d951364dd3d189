// The cache of open database files, as a server keeps one.
//
// A database file stays open (its connection, its prepared statements, its
// schema checked) after its last user lets it go, so that opening it again
// costs a stat of the file and its two side files, a look-up, a read of its
// first 100 bytes and one statement. Bounds, from notes.ini, read when the
// cache is first used after the runtime starts:
//   "StandinDbCacheFiles"   the most files kept open that nobody uses
//                           (default 200; never more than half the process's
//                           descriptor limit allows, at three descriptors a
//                           file; each holds about a quarter of a megabyte:
//                           its connection's schema, statements and pages);
//                           0 keeps none
//   "StandinDbCacheSeconds" how long an unused file is kept (default 300);
//                           0 keeps none
// The least recently used file goes first. A thread of the cache closes
// the files whose time is up (it sleeps while no file waits), and those
// beyond the bound whose log holds pages, after folding the log into the
// file: while it does, up to as many files again may still be open.
//
// It never lies. A file is known by what the file system and SQLite tell,
// never by time:
//   - its device and inode number, which no other file can have while the
//     cache holds the file open (so a file deleted and made again at the
//     path is another file, whatever number it gets);
//   - its size, modification and change times, and the device and inode of
//     its -wal and -shm files: anything but SQLite's own commits changes
//     one of them (commits go to the -wal, which every connection reads
//     through the -shm; a checkpoint or a rewrite of the file in place shows
//     in the times and the size, a file put in place by rename in the inode,
//     side files removed or made anew in theirs);
//   - its first 100 bytes (SQLite's header, with its change counter), read
//     through the cached connection, and the schema's mark (nsf_schema.h),
//     which tells a change of the schema or of the version made by another
//     process through SQLite.
// A file that changed in any other way than through SQLite is opened anew;
// the old copy stays with the handles that hold it and closes with them.
//
// The cache never keeps a file from another process: a connection keeps no
// transaction open between calls, closes without a checkpoint (nsf_sql.h),
// and removes nothing by name, so another process may replace, delete,
// write or check the file at any time. A forked child never uses the
// connections it inherited (nsf_store.h), nor the cache's thread: a fork
// waits until that thread sleeps (one file's fold at most), so that the
// child inherits none of the locks it takes while it works, and the child
// starts a thread of its own once it needs one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "global.h"

namespace notes_internal {
namespace nsf {

class DbFile;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;  // 0: no such file
    bool operator==(const FileId &o) const { return dev == o.dev && ino == o.ino; }
    bool operator<(const FileId &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// What the file system tells of a database file and its side files.
struct FileStamp {
    FileId id;
    int64_t size = 0;
    timespec mtime{}, ctime{};
    FileId wal, shm;
    bool operator==(const FileStamp &o) const;
};

// The stamp of the file at a path (with its side files when sides is set):
// ERR_NOEXIST, ERR_ACCESS_DENIED, or ERR_NOT_NSF for no regular file.
STATUS StampFile(const std::string &absPath, bool sides, FileStamp *out);

// The cached file of that stamp's file (taken without its side files),
// leased to the caller, when the cache holds one with the same stamp; else
// null, and a cached copy of the same file whose stamp differs is let go.
std::shared_ptr<DbFile> CachedFile(const FileStamp &stamp);
// Makes a file just opened the current one of its file and leases it; when
// another thread was quicker with the same file unchanged, that one's.
std::shared_ptr<DbFile> AdoptFile(std::shared_ptr<DbFile> file);
// A leased file that turned out changed: no later open gets it.
void RetireFile(const DbFile *file);
// Before a file is made anew at a path: ERR_DB_BUSY when the file there is
// in use in this process; an unused copy is closed.
STATUS VacateFile(const std::string &absPath);
// Closes every file the cache holds and ends its thread (the runtime ends).
void CloseCachedFiles();
// For tests: called by the cache's thread with each file's path before it
// folds and closes the file; null for none.
void SetSweepHook(void (*hook)(const std::string &absPath));

}  // namespace nsf
}  // namespace notes_internal
