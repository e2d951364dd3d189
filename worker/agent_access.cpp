// The mail file's "OutOfOffice" agent, for mail files whose out-of-office
// runs through it.

#include "iphcr.h"
#include "ip_exception.h"
#include "note_items.h"

namespace {
// Most bytes read from "$FlagsExt".
constexpr WORD kTextBuffer = 256;
}

// id is set to 0 first, so a failed lookup never leaves an earlier value in it.
STATUS IPHCR::FindAgentNote(NOTEID &id) {
    id = 0;
    return NIFFindDesignNoteExt(mailDb, "OutOfOffice", NOTE_CLASS_FILTER, nullptr, &id, 0);
}

// Returns true only when this call opened the agent. It returns false when the agent was already
// open or no mail file is open. A failed lookup or open resets agent to 0 and throws.
bool IPHCR::getAgent(bool reopen) {
    if (reopen && agent != 0) {
        AgentClose(agent);
        agent = 0;
    }
    if (agent != 0 || mailDb == NULLHANDLE)
        return false;
    NOTEID id = 0;
    STATUS status = FindAgentNote(id);
    if (status == NOERROR)
        status = AgentOpen(mailDb, id, &agent);
    if (status != NOERROR) {
        agent = 0;
        ThrowStatus("getAgent", status);
    }
    return true;
}

// The result of getAgent is not needed: failures throw, so agent is 0 here only when no mail file
// is open.
bool IPHCR::IsAgentEnabled(bool reopen) {
    getAgent(reopen);
    if (agent == 0)
        return true;  // no mail file open: nothing says otherwise
    return AgentIsEnabled(agent) != FALSE;
}

bool IPHCR::isAgentActivation() {
    if (mailDb == NULLHANDLE)
        return false;
    NOTEID id = 0;
    STATUS status = FindAgentNote(id);
    NOTEHANDLE note = NULLHANDLE;
    if (status == NOERROR)
        status = NSFNoteOpen(mailDb, id, 0, &note);
    if (status != NOERROR)
        ThrowStatus("isAgentActivation", status);
    std::string flags;
    const STATUS read = note_items::Text(note, "$FlagsExt", kTextBuffer, flags);
    // The note is closed before CheckValue, which may throw, so a failed read does not leave it
    // open.
    NSFNoteClose(note);
    CheckValue(read, "isAgentActivation");
    return flags.find('a') != std::string::npos;
}
