// A database file made under a temporary name beside the file it is to
// become, "<target>.new-PID-N", so that the target appears whole or not at
// all; and the removal of what a killed maker left there.
//
// The maker holds an exclusive flock on its temporary file from the moment
// the name exists until the name is gone, and the kernel drops that lock
// with the process. So a temporary file whose lock nobody holds is a dead
// process's leftover, whatever process has that PID now: the lock, not the
// PID, tells. A leftover is removed with SQLite's side files of it (-wal,
// -shm, -journal).
#pragma once

#include <string>

#include "global.h"

namespace notes_internal {
namespace nsf {

// Removes the SQLite side files of a database file: its -wal, -shm and
// -journal.
void RemoveSideFiles(const std::string &path);

// Removes every leftover of a dead maker beside target (an absolute path),
// and the side files of each. Temporary files of this process's own PID are
// taken for an earlier process's, which had that PID: the caller makes sure
// that no make of this process runs meanwhile. Failures are ignored: what
// cannot be removed now stays for the next sweep.
void SweepLeftovers(const std::string &target);

// One temporary file. Unless placed, it is removed when the object goes;
// its side files go in any case, and the lock last.
class NewFile {
  public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // Makes the empty file beside target, locked. ERR_DB_IO,
    // ERR_ACCESS_DENIED.
    STATUS Make(const std::string &target);
    const std::string &path() const { return path_; }
    // Gives the file the target's name: over a file of that name when
    // replace is set, else ERR_DB_EXISTS when one has appeared. ERR_DB_IO.
    STATUS Place(bool replace);

  private:
    std::string target_, path_;
    int fd_ = -1;
    bool placed_ = false;
};

}  // namespace nsf
}  // namespace notes_internal
