/*
 * Copies start-up values and app settings into a RequestContext as owned strings, cutting each
 * text at its first NUL.
 */
#include "request_context.h"

#include <cstring>

std::string TextBeforeNul(const char *bytes, size_t length) {
    if (bytes == nullptr)
        return std::string();
    const void *nul = std::memchr(bytes, '\0', length);
    // The length shrinks to the NUL's offset: "ab\0c" with length 4 gives "ab"; with no NUL, all
    // bytes are kept.
    if (nul != nullptr)
        length = static_cast<size_t>(static_cast<const char *>(nul) - bytes);
    return std::string(bytes, length);
}

void FillRequestContext(RequestContext &record, const char *productDirectory, WORD productDbBuild,
                        const std::string &serverUrl, const std::string &iosInstallPage,
                        const std::string &appQuery) {
    record.iosInstallPage = TextBeforeNul(iosInstallPage.data(), iosInstallPage.size());
    record.appQuery = TextBeforeNul(appQuery.data(), appQuery.size());
    record.serverUrl = TextBeforeNul(serverUrl.data(), serverUrl.size());
    record.productDbBuild = productDbBuild;
    // strnlen stops at kMaxProductDirectory, so a directory buffer without a NUL still gives at
    // most 512 bytes.
    record.productDirectory =
        productDirectory != nullptr
            ? std::string(productDirectory, strnlen(productDirectory, kMaxProductDirectory))
            : std::string();
}
