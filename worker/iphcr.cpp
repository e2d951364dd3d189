// Construction, reset and destruction of the request worker.
#include "iphcr.h"

#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "ip_exception.h"
#include "note_items.h"
#include "request_parser.h"
#include "xml_string_translate.h"
#include "xml_toolkit.h"

IPHCR::IPHCR()
    : translator(nullptr),
      parser(nullptr),
      mailDb(NULLHANDLE),
      profileNote(NULLHANDLE),
      serviceProfileNote(NULLHANDLE),
      agent(0),
      leaveTime(),
      returnTime(),
      enabled(0),
      excludeInternetMail(0),
      action(0),
      uiFirstDayOut(),
      uiFirstDayBack(),
      uiStartTime(),
      uiEndTime(),
      agentType(1),
      appendSubject(0),
      appendSubjectPresent(0),
      wasDisabledBefore(0),
      useOooApi(0),
      unrecordedEntry(),
      entryUnrecorded(false),
      startRecord(),
      endRecord(),
      timeSeen(0),
      xmlStarted(false) {
    // xmlStarted records whether this worker's own start worked, so the destructor stops the
    // library only for a start it made.
    xmlStarted = xml_toolkit::Start();
    // Without a running library neither object can be made; the worker is
    // built all the same, and a request that needs the parser fails in
    // order (the reader reports it as an unexpected failure).
    if (xmlStarted) {
        // A constructor that throws never reaches the destructor, so whatever was made before the
        // failure is freed here, the library stopped, and the exception passed on.
        try {
            translator = new XMLStringTranslate("utf-8");
            parserGuards.reset(new RequestParserGuards);
            parser = parserGuards->MakeParser();
        } catch (...) {
            parserGuards.reset();
            delete translator;
            xml_toolkit::Stop();
            throw;
        }
    }
    // No handle is open yet, so this only empties the request and reply fields.
    Reset(true);
}

IPHCR::~IPHCR() {
    // Any handle still open is closed here, before the XML objects go.
    Reset(true);
    // The parser goes before parserGuards, which it points into and which must outlive it.
    delete parser;
    parser = nullptr;
    parserGuards.reset();
    delete translator;
    translator = nullptr;
    if (xmlStarted)
        xml_toolkit::Stop();
}

// Each handle is set to 0 after its close, so a second Reset, such as the destructor's after the
// request thread's, closes nothing twice.
void IPHCR::Reset(bool clear) {
    // Close results are not acted on: each handle is given up either way.
    if (agent != 0) {
        AgentClose(agent);
        agent = 0;
    }
    if (profileNote != NULLHANDLE) {
        NSFNoteClose(profileNote);
        profileNote = NULLHANDLE;
    }
    if (serviceProfileNote != NULLHANDLE) {
        NSFNoteClose(serviceProfileNote);
        serviceProfileNote = NULLHANDLE;
    }
    if (mailDb != NULLHANDLE) {
        NSFDbClose(mailDb);
        mailDb = NULLHANDLE;
    }
    // Without clear only the handles go; the request fields keep their values.
    if (!clear)
        return;
    enabled = 0;
    resetSubject.clear();
    appendSubjectDate.clear();
    daysOut.clear();
    showHours.clear();
    resultText.clear();
    mailFile.clear();
    mailServer.clear();
    replyQueueName.clear();
    message.clear();
    userName.clear();
    queryUser.clear();
    loginServer.clear();
    loginName.clear();
}

void IPHCR::SetUseOooApi(int32_t flag) {
    useOooApi = flag;
}

void IPHCR::SetErrorFromStatus(STATUS status) {
    char text[256];
    WORD length = OSLoadString(nullptr, ERR(status), text, sizeof text);
    // The length is clamped so the assign never reads past the buffer: a returned 300 becomes 255.
    if (length >= sizeof text)
        length = sizeof text - 1;
    resultText.assign(text, length);
}

void IPHCR::ThrowStatus(const char *operation, STATUS status) {
    // resultText is set first, so the thrown text and the worker's last error text are the same.
    SetErrorFromStatus(status);
    throw IPException(operation, resultText);
}

void IPHCR::CheckValue(STATUS status, const char *operation) {
    if (status == NOERROR)
        return;
    // ThrowStatus never returns, so the lines below run only for a damaged value, thrown as
    // IPDamagedValue so that a query can tell it apart.
    if (status != note_items::kDamagedValue)
        ThrowStatus(operation, status);
    SetErrorFromStatus(status);
    throw IPDamagedValue(operation, resultText);
}

bool IPHCR::Readable(STATUS status, const char *operation) {
    // An absent or damaged value is only unreadable; every other failure still throws through
    // CheckValue.
    if (status == ERR_ITEM_NOT_FOUND || status == note_items::kDamagedValue)
        return false;
    CheckValue(status, operation);
    return true;
}

std::string IPHCR::ItemText(NOTEHANDLE note, const char *item, WORD bufferBytes,
                            const char *operation) {
    std::string text;
    // The text is returned only when the read gave NOERROR; any other status throws before it.
    CheckValue(note_items::Text(note, item, bufferBytes, text), operation);
    return text;
}

std::string IPHCR::WholeItemText(NOTEHANDLE note, const char *item, const char *operation) {
    std::string text;
    CheckValue(note_items::WholeText(note, item, text), operation);
    return text;
}

std::vector<std::string> IPHCR::ItemTexts(NOTEHANDLE note, const char *item,
                                          const char *operation) {
    std::vector<std::string> texts;
    CheckValue(note_items::Texts(note, item, texts), operation);
    return texts;
}
