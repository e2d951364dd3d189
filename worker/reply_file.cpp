#include "reply_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <xercesc/util/IOException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLExceptMsgs.hpp>

using namespace xercesc;

namespace {

// What the target holds before it writes: the library hands its output over
// in many small pieces.
const size_t kWriteAt = 64 * 1024;

// A new file is readable as the library's own target made it: by whom the
// process's file mode mask lets.
const mode_t kReplyMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

[[noreturn]] void ThrowCannotWrite() {
    ThrowXMLwithMemMgr(XMLPlatformUtilsException, XMLExcepts::File_CouldNotWriteToFile,
                       XMLPlatformUtils::fgMemoryManager);
}

}  // namespace

int ReplaceByNewFile(const std::string &path, mode_t mode) {
    std::remove(path.c_str());  // what the open finds decides
    const int file = open(path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (file < 0)
        return -1;
    // A name that could not be removed may still stand for a pipe with a
    // reader or a device.
    struct stat status;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(file);
        return -1;
    }
    return file;
}

bool WriteAll(int file, const char *bytes, size_t count) {
    size_t written = 0;
    while (written < count) {
        const ssize_t n = write(file, bytes + written, count - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

ReplyFileTarget::ReplyFileTarget(const std::string &path) {
    file_ = ReplaceByNewFile(path, kReplyMode);
    if (file_ < 0) {
        ThrowXMLwithMemMgr1(IOException, XMLExcepts::File_CouldNotOpenFile, path.c_str(),
                            XMLPlatformUtils::fgMemoryManager);
    }
}

ReplyFileTarget::~ReplyFileTarget() {
    if (file_ >= 0)
        close(file_);
}

void ReplyFileTarget::writeChars(const XMLByte *const toWrite, const XMLSize_t count,
                                 XMLFormatter *const) {
    held_.append(reinterpret_cast<const char *>(toWrite), count);
    if (held_.size() >= kWriteAt)
        flush();
}

void ReplyFileTarget::flush() {
    if (held_.empty() || file_ < 0)
        return;
    const bool written = WriteAll(file_, held_.data(), held_.size());
    held_.clear();
    if (!written)
        ThrowCannotWrite();
}

void ReplyFileTarget::Close() {
    flush();
    const int file = file_;
    file_ = -1;
    if (file >= 0 && close(file) != 0)
        ThrowCannotWrite();
}
