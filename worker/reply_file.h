// The file that a reply or a page is written to: a new regular file in the
// request file's place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include <xercesc/framework/XMLFormatter.hpp>

// Removes the request file and makes a new, empty regular file in its
// place, open for writing. Only the request's own name is replaced: a link
// there is not followed, another name of the same file keeps what it has,
// and nothing but a regular file is written. The file's descriptor, or -1
// when no regular file could be made there (a folder that holds something,
// a link or a pipe that cannot be removed, a folder that is missing).
int ReplaceByNewFile(const std::string &path, mode_t mode);

// Writes all the bytes, going on after an interrupted write; false when
// fewer went in.
bool WriteAll(int file, const char *bytes, size_t count);

// The library's output into a new file in the request's place, as its own
// local file target would write it. The file is made when the target is;
// one that cannot be made throws the library's exception of a file that
// cannot be opened, and a write that fails throws its exception of a file
// that cannot be written.
class ReplyFileTarget : public xercesc::XMLFormatTarget {
  public:
    explicit ReplyFileTarget(const std::string &path);
    // Closes the file when Close did not, dropping what was not written.
    ~ReplyFileTarget() override;
    ReplyFileTarget(const ReplyFileTarget &) = delete;
    ReplyFileTarget &operator=(const ReplyFileTarget &) = delete;

    void writeChars(const XMLByte *const toWrite, const XMLSize_t count,
                    xercesc::XMLFormatter *const formatter) override;
    void flush() override;
    // Writes what is held and closes the file; throws when either fails,
    // since a failed close may have lost what was written.
    void Close();

  private:
    int file_ = -1;
    std::string held_;  // written in large pieces, not one call per piece
};
