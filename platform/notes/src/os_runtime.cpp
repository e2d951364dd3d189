/*
 * Holds the process-wide runtime record. NotesRuntimeStart fills it from the argument vector and
 * an ini file, the accessors read it under its mutex, and NotesRuntimeEnd runs the registered end
 * hooks and then clears it. Atomics copy the started flag and also carry the stop request, the
 * add-in marker and a thread count, so these can be read without the mutex. NotesRuntimeArgs,
 * NotesInitThread and the data-directory calls give results only after a successful start. Several
 * entry points first call FaultCheck and return its status when it is nonzero.
 */
#include "os_runtime.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "fault.h"
#include "ini_file.h"
#include "os_error.h"
#include "runtime_state.h"
#include "standin/runtime.h"

namespace notes_internal {
namespace {

struct Runtime {
    std::mutex mutex;
    bool started = false;
    std::string iniPath;
    std::string dataDir;
    std::vector<void (*)()> endHooks;
    // The argument vector without the runtime's own arguments.
    std::vector<std::string> args;
    // Pointers into the strings in args, followed by a null, so the vector can be returned
    // directly as a C argv.
    std::vector<char *> argv;
};

Runtime &TheRuntime() {
    // The record is allocated once and never freed, so it is not destroyed at exit while hooks or
    // other threads may still reach it.
    static Runtime *runtime = new Runtime;
    return *runtime;
}

std::atomic<bool> g_started{false};
std::atomic<bool> g_addInTask{false};
// Being a volatile sig_atomic_t, it can be set from a signal handler through RequestStop.
volatile sig_atomic_t g_stopSignal = 0;
std::atomic<bool (*)()> g_stopPoller{nullptr};
std::atomic<bool> g_stopWakesWaits{false};
std::atomic<int> g_threads{0};

std::string AbsolutePath(const std::string &path) {
    char resolved[PATH_MAX];
    // realpath fails for a path that does not exist, and then the path comes back unchanged.
    if (realpath(path.c_str(), resolved) != nullptr)
        return resolved;
    return path;
}

std::string FolderOf(const std::string &path) {
    // For example, "a/b.ini" gives "a", "notes.ini" gives "." and "/notes.ini" gives "/".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool IsDirectory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool RuntimeStarted() {
    return g_started.load();
}

std::string DataDirectory() {
    Runtime &r = TheRuntime();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.dataDir;
}

std::string IniPath() {
    Runtime &r = TheRuntime();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.iniPath;
}

std::string ServerStateDirectory() {
    std::string dir = DataDirectory();
    if (dir.empty())
        return dir;
    dir += "/.server";
    // The result of mkdir is ignored, so a folder that already exists is accepted, and a failed
    // create still returns the path.
    mkdir(dir.c_str(), 0755);
    return dir;
}

void AtRuntimeEnd(void (*hook)()) {
    Runtime &r = TheRuntime();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A hook that is already registered is not added again and keeps its first position in the run
    // order.
    for (auto existing : r.endHooks) {
        if (existing == hook)
            return;
    }
    r.endHooks.push_back(hook);
}

void MarkAddInTask() {
    g_addInTask.store(true);
}
bool IsAddInTask() {
    return g_addInTask.load();
}
void RequestStop() {
    g_stopSignal = 1;
}
void SetStopPoller(bool (*poller)()) {
    g_stopPoller.store(poller);
}

void SetStopWakesWaits(bool wakes) {
    g_stopWakesWaits.store(wakes);
}
bool StopWakesWaits() {
    return g_stopWakesWaits.load();
}

bool StopRequested() {
    if (g_stopSignal)
        return true;
    bool (*poller)() = g_stopPoller.load();
    // A poller that answers true latches the stop flag, so later checks return without calling the
    // poller.
    if (poller != nullptr && poller()) {
        g_stopSignal = 1;
        return true;
    }
    return false;
}

}  // namespace notes_internal

using notes_internal::TheRuntime;

STATUS LNPUBLIC NotesRuntimeStart(int argc, char **argv) {
    // First, so that a rule for this very call fires in a process that
    // starts its runtime once, and a bad rule stops the process at once.
    notes_internal::LoadFaultsFromEnvironment();
    if (STATUS fault = notes_internal::FaultCheck("NotesRuntimeStart"))
        return fault;
    auto &r = TheRuntime();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.started)
        return ERR_ALREADY_INITIALIZED;

    std::string ini = "notes.ini";
    r.args.clear();
    // The loop stops at the first null entry even when argc is larger.
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; i++) {
        // Only argv[1] of the form "=path" chooses the ini file. For example, "=/x/n.ini" sets ini
        // to "/x/n.ini" and is left out of args, while a lone "=" is kept as an ordinary argument.
        if (i == 1 && argv[i][0] == '=' && argv[i][1] != '\0') {
            ini = argv[i] + 1;
            continue;
        }
        r.args.emplace_back(argv[i]);
    }
    if (!notes_internal::IniReadable(ini))
        return ERR_NOTES_INI;
    ini = notes_internal::AbsolutePath(ini);

    std::string dir = notes_internal::FolderOf(ini);
    if (std::optional<std::string> value = notes_internal::IniGet(ini, "Directory")) {
        if (!value->empty())
            dir = (*value)[0] == '/' ? *value : notes_internal::FolderOf(ini) + "/" + *value;
    }
    if (!notes_internal::IsDirectory(dir))
        return ERR_DATA_DIRECTORY;
    dir = notes_internal::AbsolutePath(dir);

    r.iniPath = ini;
    r.dataDir = dir;
    r.argv.clear();
    // The pointers are taken only after args is complete, because growing args could move its
    // strings.
    for (std::string &arg : r.args)
        r.argv.push_back(&arg[0]);
    r.argv.push_back(nullptr);
    r.started = true;
    notes_internal::g_started.store(true);
    return NOERROR;
}

WORD LNPUBLIC NotesStartupErrorText(STATUS status, char far *retBuffer, WORD BufferLength) {
    return OSLoadString(nullptr, status, retBuffer, BufferLength);
}

STATUS LNPUBLIC NotesRuntimeArgs(int argc, char **argv, int far *retArgc, char ***retArgv) {
    if (STATUS fault = notes_internal::FaultCheck("NotesRuntimeArgs"))
        return fault;
    auto &r = TheRuntime();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.started)
        return ERR_NOT_INITIALIZED;
    if (retArgc == nullptr || retArgv == nullptr)
        return ERR_BAD_PARAM;
    (void)argc;
    (void)argv;
    *retArgc = static_cast<int>(r.argv.size() - 1);
    *retArgv = r.argv.data();
    return NOERROR;
}

int LNPUBLIC NotesProcessGate(NOTESENTRYPROC, int, char **, void *, void *) {
    return notes_internal::FaultCheck("NotesProcessGate");
}

void LNPUBLIC NotesRuntimeEnd(void) {
    auto &r = TheRuntime();
    std::vector<void (*)()> hooks;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.started)
            return;
        // The hooks are copied and run outside the lock, last registered first, so a hook can call
        // the locking accessors without deadlocking.
        hooks = r.endHooks;
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
        (*it)();
    std::lock_guard<std::mutex> lock(r.mutex);
    // endHooks and args stay as they are, so hooks remain registered for any later start.
    r.started = false;
    notes_internal::g_started.store(false);
    notes_internal::g_stopSignal = 0;
    notes_internal::g_addInTask.store(false);
    notes_internal::g_stopPoller.store(nullptr);
    notes_internal::g_stopWakesWaits.store(false);
    r.iniPath.clear();
    r.dataDir.clear();
}

STATUS LNPUBLIC NotesInitThread(void) {
    if (STATUS fault = notes_internal::FaultCheck("NotesInitThread"))
        return fault;
    if (!notes_internal::RuntimeStarted())
        return ERR_NOT_INITIALIZED;
    notes_internal::g_threads++;
    return NOERROR;
}

void LNPUBLIC NotesTermThread(void) {
    int threads = notes_internal::g_threads.load();
    // The compare-exchange loop keeps the count from going below zero: a terminate call made while
    // the count is 0 changes nothing.
    while (threads > 0 && !notes_internal::g_threads.compare_exchange_weak(threads, threads - 1)) {
    }
}

DWORD StandinThreadCount(void) {
    return static_cast<DWORD>(notes_internal::g_threads.load());
}

BOOL StandinDataDirectory(char *retBuffer, WORD BufferLength) {
    if (retBuffer == nullptr || BufferLength == 0)
        return FALSE;
    std::string dir = notes_internal::DataDirectory();
    // The copy is truncated to fit. For example, BufferLength 5 with "/data/x" gives "/dat", and
    // the result is still TRUE; FALSE means no directory is set.
    size_t length = dir.size() < BufferLength - 1u ? dir.size() : BufferLength - 1u;
    dir.copy(retBuffer, length);
    retBuffer[length] = '\0';
    return dir.empty() ? FALSE : TRUE;
}

WORD OSGetDataDirectory(char *retPathName) {
    if (retPathName == nullptr)
        return 0;
    retPathName[0] = '\0';
    if (notes_internal::FaultCheck("OSGetDataDirectory"))
        return 0;
    std::string dir = notes_internal::DataDirectory();
    // A path that cannot fit in MAXPATH with its terminator gives 0 instead of being truncated,
    // and the buffer has already been set to an empty string.
    if (dir.empty() || dir.size() > MAXPATH - 1u)
        return 0;
    dir.copy(retPathName, dir.size());
    retPathName[dir.size()] = '\0';
    return static_cast<WORD>(dir.size());
}
