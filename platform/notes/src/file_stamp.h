// What tells one state of a file from another without reading it: its
// device and inode (a file renamed over it is another file) and its size and
// modification time (a file written in place).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace notes_internal {

struct FileStamp {
    bool present = false;  // false: the file could not be looked at
    uint64_t device = 0, inode = 0;
    int64_t size = 0, mtimeSeconds = 0, mtimeNanoseconds = 0;

    bool operator==(const FileStamp &other) const {
        return present == other.present && device == other.device && inode == other.inode &&
               size == other.size && mtimeSeconds == other.mtimeSeconds &&
               mtimeNanoseconds == other.mtimeNanoseconds;
    }
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

// The stamp of the file as it is now (one stat; links are followed).
inline FileStamp StampOf(const char *path) {
    FileStamp stamp;
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0)
        return stamp;
    stamp.present = true;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    stamp.mtimeNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return stamp;
}

inline FileStamp StampOf(const std::string &path) {
    return StampOf(path.c_str());
}

}  // namespace notes_internal
