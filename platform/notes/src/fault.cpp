/*
 * Keeps a list of fault rules that make named library calls fail with a chosen status, or stop the
 * process, so tests can reach failure paths. Rules come from the NOTES_STANDIN_FAULTS text, from
 * StandinFaultParse or from StandinFaultInject, and each one enters the mutex-guarded list through
 * AddRule. FaultCheckSlow asks Fire for the first matching rule in insertion order. Fire spends a
 * rule's skip count first, then counts firings up to its limit and records hits per name.
 * StandinFaultClear empties the rules, the hits and the last wildcard name together.
 */
#include "fault.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin/fault.h"

namespace notes_internal {

// Mirrors the number of rules, stored under the mutex whenever rules are added or cleared.
std::atomic<int> g_faultRuleCount{0};

namespace {

// Every name that the library checks rules for. A rule for any other name
// would never fire, so a text that names one is refused. Keep in step with
// the FaultCheck calls (the fault test scans the sources for them).
const char *const kFaultPoints[] = {
    "ACLAddEntry",
    "ACLDeleteEntry",
    "ACLEnumEntries",
    "ACLGetPrivName",
    "ACLLookupAccess",
    "ACLSetPrivName",
    "ACLUpdateEntry",
    "AddInTaskResult",
    "AddInTaskStart",
    "AgentIsEnabled",
    "AgentOpen",
    "DNAbbreviate",
    "DNCanonicalize",
    "DNParse",
    "DXLCreateImporter",
    "DXLDeleteImporter",
    "DXLImport",
    "DXLSetImporterProperty",
    "DesignReplace",
    "ListAddEntry",
    "ListAllocate",
    "MQClose",
    "MQCreate",
    "MQGet",
    "MQGet.DieHoldingLock",
    "MQOpen",
    "MQPut",
    "MQPut.DieHoldingLock",
    "MQPutQuitMsg",
    "NAMEExpandNamesList",
    "NAMEGetTextItem2",
    "NAMELocateItem2",
    "NAMELocateNextMatch2",
    "NAMELocateNextName2",
    "NAMELookup2",
    "NIFCloseCollection",
    "NIFFindByName",
    "NIFFindDesignNoteExt",
    "NIFOpenCollection",
    "NIFReadEntries",
    "NIFUpdateCollection",
    "NSFComputeEvaluate",
    "NSFComputeStart",
    "NSFComputeStop",
    "NSFDbClose",
    "NSFDbCopyTemplateACL",
    "NSFDbCreate",
    "NSFDbCreateAndCopy",
    "NSFDbGetBuildVersion",
    "NSFDbGetSpecialNoteID",
    "NSFDbInfoGet",
    "NSFDbInfoModify",
    "NSFDbInfoParse",
    "NSFDbInfoSet",
    "NSFDbOpen",
    "NSFDbReadACL",
    "NSFDbReopen",
    "NSFDbStoreACL",
    "NSFFormulaCompile",
    "NSFItemAppend",
    "NSFItemAppendByBLOCKID",
    "NSFItemDelete",
    "NSFItemDeleteByBLOCKID",
    "NSFItemInfo",
    "NSFItemInfoNext",
    "NSFItemSetNumber",
    "NSFItemSetText",
    "NSFItemSetTime",
    "NSFNoteClose",
    "NSFNoteComputeWithForm",
    "NSFNoteContract",
    "NSFNoteCreate",
    "NSFNoteDelete",
    "NSFNoteOpen",
    "NSFNoteOpenByUNID",
    "NSFNoteSign",
    "NSFNoteUpdate",
    "NSFProfileGetField",
    "NSFProfileOpen",
    "NSFSearch",
    "NotesInitThread",
    "NotesProcessGate",
    "NotesRuntimeArgs",
    "NotesRuntimeStart",
    "ODSLength",
    "ODSReadMemory",
    "ODSWriteMemory",
    "OOOEndOperation",
    "OOOGetState",
    "OOOInit",
    "OOOStartOperation",
    "OOOTerm",
    "OSGetDataDirectory",
    "OSMemAlloc",
    "OSPathNetConstruct",
    "OSSetEnvironmentInt",
    "OSSetEnvironmentVariable",
    "SECKFMGetUserName",
    "SQLiteStep",
    "StandinDbCheck",
    "StandinDbCopyDesign",
    "StandinDbCreate",
    "StandinDbNoteIDs",
    "StandinDbSetBuildVersion",
    "StandinDxlExport",
    "StandinDxlImport",
    "StandinServerRegister",
    "StandinServerSetDown",
    "TimeDateAdjust",
    "TimeDateSplit",
};

// skip is spent one matching call at a time before the rule can fire, and times 0 means no limit.
// With skip 2 and times 1, calls one and two pass, call three fails, and every later call passes.
struct Rule {
    std::string call;
    STATUS status;
    unsigned skip;
    unsigned times;
    bool anyPath;
    std::string path;
    bool stop = false;  // the process stops itself instead of failing the call
    unsigned fired = 0;
};

// hits counts firings under the rule's name; a "*" rule also counts under the real call's name.
struct Faults {
    std::mutex mutex;
    std::vector<Rule> rules;
    std::map<std::string, unsigned> hits;
    std::string lastWildcardCall;
};

Faults &TheFaults() {
    // Never destroyed, so the object stays usable while static destructors run.
    static Faults *faults = new Faults;
    return *faults;
}

// Turns backslashes into slashes and strips every leading "./", so ".\\.\\a.nsf" becomes "a.nsf".
// Rule paths and checked paths are compared in this form.
std::string NormalizePath(const char *path) {
    std::string out;
    for (const char *p = path; *p; ++p)
        out += (*p == '\\') ? '/' : *p;
    while (out.compare(0, 2, "./") == 0)
        out.erase(0, 2);
    return out;
}

// Base 0 accepts "16", "0x10" and "020" as the same value. Signs are refused because strtoul would
// wrap "-1" to the largest value. Empty text is refused because strtoul would read it as 0 with
// nothing left over.
bool ParseNumber(const std::string &text, unsigned long *out) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    *out = std::strtoul(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// A rule for "*" fails any public call of the library (the internal points
// "SQLiteStep" and "X.Y" are left out), so that a test can walk "fail the
// Nth call" over a whole request by its skip count.
bool WildcardCovers(const char *call) {
    return std::strcmp(call, "SQLiteStep") != 0 && std::strchr(call, '.') == nullptr;
}

// Scans the table in order. "*" is accepted even though the table does not list it.
bool KnownFaultPoint(const std::string &call) {
    if (call == "*")
        return true;
    for (const char *point : kFaultPoints) {
        if (call == point)
            return true;
    }
    return false;
}

// Text made only of spaces, tabs or line ends gives the empty string.
std::string Trim(const std::string &text) {
    const char *space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The counts are unsigned long so their range can be checked before they are narrowed into Rule.
struct ParsedRule {
    std::string call, path;
    unsigned long status = 0, skip = 0, times = 0;
    bool anyPath = true;
    bool stop = false;
};

// A rule whose status is this word stops the process; its status stays 0.
const char kStopWord[] = "stop";

// One rule, "CALL=STATUS[@PATH][+SKIP][*TIMES]"; the reason when it is bad.
bool ParseRule(const std::string &item, ParsedRule *p, std::string *why) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
        *why = "it has no \"=\" between the call and the status";
        return false;
    }
    p->call = Trim(item.substr(0, eq));
    if (p->call.empty()) {
        *why = "it names no call";
        return false;
    }
    if (!KnownFaultPoint(p->call)) {
        *why = "no call of the library has a fault point named \"" + p->call + "\"";
        return false;
    }
    std::string rest = Trim(item.substr(eq + 1));
    // Split off the optional parts from the right: *TIMES, +SKIP, @PATH.
    size_t star = rest.rfind('*');
    if (star != std::string::npos) {
        // unsigned long can be wider than unsigned, so a count above 32 bits is refused rather
        // than truncated. Example: "NSFDbOpen=0x103@./d/a.nsf+1*2" gives times 2 and leaves
        // "0x103@./d/a.nsf+1".
        if (!ParseNumber(Trim(rest.substr(star + 1)), &p->times) || p->times > 0xFFFFFFFFul) {
            *why = "the count after \"*\" is not a number";
            return false;
        }
        rest.erase(star);
    }
    size_t plus = rest.rfind('+');
    if (plus != std::string::npos) {
        // Continuing the example, skip is 1 and the rest is "0x103@./d/a.nsf".
        if (!ParseNumber(Trim(rest.substr(plus + 1)), &p->skip) || p->skip > 0xFFFFFFFFul) {
            *why = "the count after \"+\" is not a number";
            return false;
        }
        rest.erase(plus);
    }
    // The first "@" is used, so the path is everything after it: "./d/a.nsf". AddRules later
    // normalizes it to "d/a.nsf".
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        p->path = Trim(rest.substr(at + 1));
        p->anyPath = false;
        rest.erase(at);
        if (p->path.empty()) {
            *why = "the database after \"@\" is empty";
            return false;
        }
    }
    if (Trim(rest) == kStopWord) {
        p->stop = true;
        return true;
    }
    // The bound keeps the value inside the range the STATUS cast can hold; "0x103" gives 259.
    if (!ParseNumber(Trim(rest), &p->status) || p->status > 0xFFFF) {
        *why = "the status is not a number from 0 to 0xFFFF, nor \"stop\"";
        return false;
    }
    return true;
}

// Every rule of a text, or the first bad one and why.
bool ParseRules(const char *rules, std::vector<ParsedRule> *out, std::string *bad,
                std::string *why) {
    // Items are split on ";" and empty ones are skipped, so "", ";" and "A=1;;" all parse. start
    // can reach size()+1, which ends the loop after the last item.
    std::string text(rules);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = Trim(text.substr(start, end - start));
        start = end + 1;
        if (item.empty())
            continue;
        ParsedRule p;
        if (!ParseRule(item, &p, why)) {
            *bad = item;
            return false;
        }
        out->push_back(p);
    }
    return true;
}

// The count is stored while the lock is held, so it always matches the list size at that moment.
void AddRule(Rule rule) {
    auto &f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.rules.push_back(std::move(rule));
    g_faultRuleCount.store(static_cast<int>(f.rules.size()));
}

// Each rule takes the lock on its own, so a concurrent check can see some rules of a text and not
// yet the rest.
void AddRules(const std::vector<ParsedRule> &parsed) {
    for (const ParsedRule &p : parsed) {
        Rule rule{p.call,
                  static_cast<STATUS>(p.status),
                  static_cast<unsigned>(p.skip),
                  static_cast<unsigned>(p.times),
                  p.anyPath,
                  p.anyPath ? "" : NormalizePath(p.path.c_str())};
        rule.stop = p.stop;
        AddRule(std::move(rule));
    }
}

// The rule that fires for this call, counted as fired; null when none does.
const Rule *Fire(Faults &f, const char *call, const char *path) {
    // A rule that is only spending skip does not end the search, so a later rule can still fire on
    // the same call.
    for (Rule &rule : f.rules) {
        const bool wildcard = rule.call == "*";
        if (wildcard ? !WildcardCovers(call) : rule.call != call)
            continue;
        if (!rule.anyPath && (path == nullptr || NormalizePath(path) != rule.path))
            continue;
        if (rule.skip > 0) {
            rule.skip--;
            continue;
        }
        if (rule.times != 0 && rule.fired >= rule.times)
            continue;
        rule.fired++;
        f.hits[rule.call]++;
        if (wildcard) {
            f.hits[call]++;
            f.lastWildcardCall = call;
        }
        return &rule;
    }
    return nullptr;
}

}  // namespace

STATUS FaultCheckSlow(const char *call, const char *path) {
    Faults &f = TheFaults();
    std::unique_lock<std::mutex> lock(f.mutex);
    const Rule *rule = Fire(f, call, path);
    if (rule == nullptr)
        return NOERROR;
    // The status is read before any unlock because rule points into the vector, which AddRule or
    // StandinFaultClear may change once the lock is free.
    if (!rule->stop)
        return rule->status;
    // Stopped here, the process can be killed between two steps of its
    // work; continued, the call goes on as if no rule had fired.
    lock.unlock();
    raise(SIGSTOP);
    return NOERROR;
}

void LoadFaultsFromEnvironment() {
    // Once per process: a runtime started again must not add the same rules
    // a second time, which would double their counts.
    static std::once_flag once;
    std::call_once(once, [] {
        // Unset means no rules; a set but empty text parses to no rules.
        const char *rules = std::getenv("NOTES_STANDIN_FAULTS");
        if (rules == nullptr)
            return;
        std::vector<ParsedRule> parsed;
        std::string bad, why;
        if (!ParseRules(rules, &parsed, &bad, &why)) {
            // A run that was asked for faults must not go on without them and
            // pass for a run that tested them.
            std::fprintf(stderr,
                         "libnnotes: NOTES_STANDIN_FAULTS has a bad rule \"%s\": %s; the process "
                         "stops rather than run without the faults it was given\n",
                         bad.c_str(), why.c_str());
            std::fflush(stderr);
            // A bad rule aborts before anything is added, because AddRules runs only after every
            // rule has parsed.
            std::abort();
        }
        AddRules(parsed);
    });
}

}  // namespace notes_internal

using notes_internal::TheFaults;

// A null call is ignored. Unlike parsed text, the name is not checked against kFaultPoints, and
// stop stays false.
void StandinFaultInject(const StandinFault &fault) {
    if (fault.call == nullptr)
        return;
    // A null path builds a rule that matches any path.
    notes_internal::AddRule({fault.call, fault.status, fault.skip, fault.times,
                             fault.path == nullptr,
                             fault.path ? notes_internal::NormalizePath(fault.path) : ""});
}

void StandinFaultClear(void) {
    auto &f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.rules.clear();
    f.hits.clear();
    f.lastWildcardCall.clear();
    notes_internal::g_faultRuleCount.store(0);
}

// A null call is looked up as the empty name.
unsigned StandinFaultHits(const char *call) {
    auto &f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.hits.find(call ? call : "");
    return it == f.hits.end() ? 0 : it->second;
}

// Returns FALSE and adds nothing when any rule is bad; the reason is dropped.
BOOL StandinFaultParse(const char *rules) {
    if (rules == nullptr)
        return FALSE;
    std::vector<notes_internal::ParsedRule> parsed;
    std::string bad, why;
    if (!notes_internal::ParseRules(rules, &parsed, &bad, &why))
        return FALSE;
    notes_internal::AddRules(parsed);
    return TRUE;
}

// Copies at most capacity-1 bytes plus a terminator and always returns the full length, so a
// shorter result means truncation. With "NSFDbOpen" and capacity 4, it writes "NSF" and returns 9.
size_t StandinFaultLastWildcardCall(char *name, size_t capacity) {
    auto &f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (name != nullptr && capacity > 0) {
        size_t n = std::min(capacity - 1, f.lastWildcardCall.size());
        std::memcpy(name, f.lastWildcardCall.data(), n);
        name[n] = '\0';
    }
    return f.lastWildcardCall.size();
}

// Always returns the table size. A null names, or a small capacity, fills fewer entries or none,
// so callers can call once to size an array.
size_t StandinFaultPoints(const char **names, size_t capacity) {
    const size_t count =
        sizeof notes_internal::kFaultPoints / sizeof notes_internal::kFaultPoints[0];
    for (size_t i = 0; names != nullptr && i < count && i < capacity; i++)
        names[i] = notes_internal::kFaultPoints[i];
    return count;
}
