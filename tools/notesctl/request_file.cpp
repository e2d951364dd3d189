#include "request_file.h"

// Debian's expat is built with DTD support; the header then declares the
// calls that bound entity expansion.
#define XML_DTD
#include <expat.h>
#include <unicode/ucnv.h>

#include <cstddef>
#include <vector>

namespace notesctl {
namespace {

constexpr size_t kMaxFileBytes = 1024 * 1024;
// Entities may make the parser read a little more than the file, no more:
// once they have made this much text, all they make may be at most
// kMaxAmplification times the file.
constexpr unsigned long long kExpansionThreshold = 64 * 1024;
constexpr float kMaxAmplification = 4.0f;

// Compares the start of an XML name with an ASCII word, without regard to
// ASCII case.
bool BeginsWith(const XML_Char *name, const char *word) {
    for (size_t i = 0; word[i] != '\0'; i++) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        char w = word[i];
        if (w >= 'A' && w <= 'Z')
            w = static_cast<char>(w - 'A' + 'a');
        if (c != w)
            return false;  // also ends at the name's NUL
    }
    return true;
}

struct Reading {
    std::string name;
    std::string unknownEncoding;  // declared by the file, and not one expat reads
};

void XMLCALL OnStart(void *data, const XML_Char *element, const XML_Char **attributes) {
    if (!BeginsWith(element, "Username"))
        return;
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (BeginsWith(attributes[i], "MQName"))
            static_cast<Reading *>(data)->name = attributes[i + 1];
    }
}

// Every external entity reads as empty: nothing outside the file is opened.
int XMLCALL OnExternalEntity(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *,
                             const XML_Char *) {
    return XML_STATUS_OK;
}

// Notes the name, for a second reading of the file converted to UTF-8.
int XMLCALL OnUnknownEncoding(void *data, const XML_Char *name, XML_Encoding *) {
    static_cast<Reading *>(data)->unknownEncoding = name;
    return XML_STATUS_ERROR;
}

// Parses the bytes; "" or why they cannot be parsed. utf8 reads them as
// UTF-8 whatever the file declares.
std::string Parse(const std::string &bytes, bool utf8, Reading *reading) {
    XML_Parser parser = XML_ParserCreate(utf8 ? "UTF-8" : nullptr);
    if (parser == nullptr)
        return "no memory for the parser";
    XML_SetUserData(parser, reading);
    XML_SetStartElementHandler(parser, OnStart);
    XML_SetExternalEntityRefHandler(parser, OnExternalEntity);
    XML_SetUnknownEncodingHandler(parser, OnUnknownEncoding, reading);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, kExpansionThreshold);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, kMaxAmplification);
    std::string problem;
    if (XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) !=
        XML_STATUS_OK) {
        problem = "line " + std::to_string(XML_GetErrorLineNumber(parser)) + ": " +
                  XML_ErrorString(XML_GetErrorCode(parser));
    }
    XML_ParserFree(parser);
    return problem;
}

// The bytes in an encoding that ICU knows, as UTF-8; false when it does not
// know it or the bytes do not fit it.
bool ConvertToUtf8(const std::string &bytes, const std::string &encoding, std::string *out) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucnv_convert("UTF-8", encoding.c_str(), nullptr, 0, bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return false;
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    status = U_ZERO_ERROR;
    length =
        ucnv_convert("UTF-8", encoding.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()),
                     bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return false;
    out->assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

// "UTF-16LE" or "UTF-16BE" for a file that begins as UTF-16 does (a byte
// order mark, or a "<" of two bytes); "" for any other.
std::string Utf16Form(const std::string &bytes) {
    if (bytes.size() < 2)
        return std::string();
    const unsigned char a = static_cast<unsigned char>(bytes[0]);
    const unsigned char b = static_cast<unsigned char>(bytes[1]);
    if ((a == 0xFF && b == 0xFE) || (a == '<' && b == 0))
        return "UTF-16LE";
    if ((a == 0xFE && b == 0xFF) || (a == 0 && b == '<'))
        return "UTF-16BE";
    return std::string();
}

}  // namespace

ReplyQueueName ReplyQueueNameOf(const std::string &content) {
    ReplyQueueName result;
    if (content.size() > kMaxFileBytes) {
        result.problem = "the file is larger than 1 MiB";
        return result;
    }
    Reading reading;
    std::string problem = Parse(content, false, &reading);
    // Read again as UTF-8, converted by ICU: a file in an encoding that expat
    // does not read itself (windows-1252 and the like), and one in UTF-16
    // that it refuses for half a surrogate pair, which the task's XML
    // library takes (ICU puts U+FFFD in its place).
    std::string encoding = reading.unknownEncoding;
    if (encoding.empty())
        encoding = Utf16Form(content);
    if (!problem.empty() && !encoding.empty()) {
        std::string utf8;
        reading = Reading();
        if (ConvertToUtf8(content, encoding, &utf8))
            problem = Parse(utf8, true, &reading);
        else
            problem = "the encoding " + encoding + " is not known, or the file does not fit it";
    }
    if (!problem.empty()) {
        result.problem = problem;
        return result;
    }
    result.parsed = true;
    result.name = reading.name;
    return result;
}

}  // namespace notesctl
