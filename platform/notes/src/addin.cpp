// Add-in task services: the task's registration, status lines, the server
// log, the stop and interval tests.

#include "addin.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "addin_tasks.h"
#include "event_thread.h"
#include "fault.h"
#include "os_error.h"
#include "os_runtime.h"
#include "os_text.h"
#include "registry.h"
#include "runtime_state.h"
#include "standin/addin.h"

namespace notes_internal {
namespace {

struct StatusLineObject : HandleObject {
    std::string taskName;
    std::string text;
};

struct AddIn {
    std::mutex mutex;
    // Every status line of this process, in the order they were made.
    std::vector<std::pair<HANDLE, std::shared_ptr<StatusLineObject>>> lines;
    HANDLE defaultLine = NULLHANDLE;
    HMODULE defaultModule = nullptr;
    STATUS taskResult = NOERROR;

    // Set between AddInTaskStart and the task's end.
    bool task = false;
    // The process that started the task: a forked child inherits this state
    // but must neither rewrite nor remove the parent's record.
    pid_t owner = 0;
    std::string tasksDir;
    TaskRecord record;
    int lockFd = -1;
    // The task's wake FIFO: the event thread watches its read end; the
    // write end, held here, keeps the read end from reporting a hang-up.
    uint64_t wakeWatch = 0;
    int wakeWriteFd = -1;

    bool signalsInstalled = false;
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
};

AddIn &TheAddIn() {
    static AddIn *addIn = new AddIn;
    return *addIn;
}

// The module handle of the task: the platform hands out an opaque value.
char g_moduleToken;
HMODULE ThisModule() {
    return &g_moduleToken;
}

// Bumped by whatever the stop test's sleep must not sleep through: a stop
// request, a move of the interval clock, the task's end. Private to the
// process: the tell of another process comes through the wake FIFO.
std::atomic<uint32_t> g_taskWord{0};

// Async-signal-safe. Wakes the stop tests that sleep and, through the event
// thread, the gets of this process that wait.
void NotifyTaskWaits() {
    g_taskWord.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&g_taskWord), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
    event_thread::Notify();
}

// Changes with every AddInTaskStart, so that a wake FIFO handler that runs
// late does nothing for a task that has ended.
std::atomic<uint64_t> g_taskSerial{0};

// The quit request of the administration tool, polled by StopRequested.
std::mutex g_quitMutex;
std::string g_quitPath;
std::atomic<int64_t> g_nextQuitPoll{0};
constexpr int64_t kQuitPollNanos = 50 * 1000 * 1000;

// The stop test's pause when its caller may have work to do: short, so that
// a loop around it uses almost no CPU and still turns often.
constexpr long long kShortPauseNs = 20 * 1000 * 1000;
// The longest pause when a tell cannot wake the stop test (no wake FIFO).
constexpr long long kUnwokenPauseNs = 1000 * 1000 * 1000;

// Timers of the interval test.
struct Timers {
    std::mutex mutex;
    bool haveBase = false;
    std::chrono::steady_clock::time_point base;
    std::map<WORD, std::chrono::steady_clock::time_point> lastTrue;
};
Timers &TheTimers() {
    static Timers *timers = new Timers;
    return *timers;
}
std::atomic<int64_t> g_clockOffsetSeconds{0};

// What the interval tests of this thread said since its last stop test. A
// loop whose tests all said FALSE has nothing to do before the first of them
// is due, so its stop test may sleep until then. One that said TRUE (for an
// interval above 0) says FALSE for a while now, so a loop around it cannot
// spin and its stop test need not pause at all.
struct IntervalAsks {
    uint64_t epoch = 0;  // the timers they were asked of (ResetTimers starts new ones)
    bool asked = false;
    bool anyTrue = false;
    std::chrono::steady_clock::time_point firstDue;
};
thread_local IntervalAsks t_intervalAsks;
std::atomic<uint64_t> g_timersEpoch{0};

std::chrono::steady_clock::time_point IntervalNow() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(g_clockOffsetSeconds.load());
}

void ResetTimers(bool startNow) {
    Timers &t = TheTimers();
    std::lock_guard<std::mutex> lock(t.mutex);
    g_timersEpoch++;
    t.lastTrue.clear();
    t.haveBase = startNow;
    if (startNow)
        t.base = IntervalNow();
}

std::mutex g_logMutex;

STATUS StatusOfErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERR_ACCESS_DENIED;
        case ENAMETOOLONG:
            return ERR_PATH_TOO_LONG;
        case ENOMEM:
            return ERR_MEMORY;
        default:
            return ERR_FILE_IO;
    }
}

bool OwnsTask(const AddIn &a) {
    return a.task && a.owner == getpid();
}

// Rewrites the task's record after a status line changed. Status lines are
// shown on a best-effort basis: a failed write keeps the previous record.
bool PublishLocked(AddIn &a) {
    if (!OwnsTask(a))
        return true;
    a.record.lines.clear();
    for (const auto &line : a.lines) {
        a.record.lines.emplace_back(line.second->taskName, line.second->text);
    }
    return WriteTaskRecord(a.tasksDir, a.record);
}

std::shared_ptr<StatusLineObject> FindLineLocked(AddIn &a, HANDLE handle) {
    if (handle == NULLHANDLE)
        return nullptr;
    for (const auto &line : a.lines) {
        if (line.first == handle)
            return line.second;
    }
    return nullptr;
}

HANDLE NewLineLocked(AddIn &a, const std::string &taskName) {
    auto line = std::make_shared<StatusLineObject>();
    line->taskName = taskName;
    HANDLE handle = RegisterHandle(HandleKind::StatusLine, line);
    if (handle != NULLHANDLE)
        a.lines.emplace_back(handle, std::move(line));
    return handle;
}

void ReleaseLinesLocked(AddIn &a) {
    for (const auto &line : a.lines)
        ReleaseHandle(HandleKind::StatusLine, line.first);
    a.lines.clear();
    a.defaultLine = NULLHANDLE;
    a.defaultModule = nullptr;
}

extern "C" void OnStopSignal(int) {
    RequestStop();
    NotifyTaskWaits();
}

void InstallSignalsLocked(AddIn &a) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls: the waiting calls are woken by the
    // handler itself (NotifyTaskWaits).
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &a.oldInt);
    sigaction(SIGTERM, &action, &a.oldTerm);
    a.signalsInstalled = true;
}

void RestoreSignalsLocked(AddIn &a) {
    if (!a.signalsInstalled)
        return;
    sigaction(SIGINT, &a.oldInt, nullptr);
    sigaction(SIGTERM, &a.oldTerm, nullptr);
    a.signalsInstalled = false;
}

bool PollQuitRequest() {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t next = g_nextQuitPoll.load(std::memory_order_relaxed);
    if (now < next)
        return false;
    // One caller per period looks at the file; the others go on at once.
    if (!g_nextQuitPoll.compare_exchange_strong(next, now + kQuitPollNanos))
        return false;
    std::unique_lock<std::mutex> lock(g_quitMutex, std::try_to_lock);
    if (!lock.owns_lock() || g_quitPath.empty())
        return false;
    struct stat st {};
    return stat(g_quitPath.c_str(), &st) == 0;
}

void SetQuitPath(const std::string &path) {
    std::lock_guard<std::mutex> lock(g_quitMutex);
    g_quitPath = path;
    g_nextQuitPoll.store(0);
}

// Run by the event thread when the wake FIFO has bytes: someone told the
// task something; the quit file says what.
void OnWakeFifo(int fd, uint64_t serial, const std::string &quitPath) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    struct stat st {};
    if (serial == g_taskSerial.load() && stat(quitPath.c_str(), &st) == 0) {
        RequestStop();
        NotifyTaskWaits();
    }
}

// Makes <pid>.wake, a FIFO that a tell writes a byte to, and hands its read
// end to the event thread. False when the stop of a tell cannot wake the
// task this way (it then polls for the quit file).
bool OpenWakeFifoLocked(AddIn &a, uint64_t serial) {
    const std::string path = TaskFilePath(a.tasksDir, a.owner, ".wake");
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0)
        return false;
    int readFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readFd < 0)
        return false;
    int writeFd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writeFd < 0) {
        close(readFd);
        return false;
    }
    const std::string quitPath = TaskFilePath(a.tasksDir, a.owner, ".quit");
    uint64_t watch = event_thread::Watch(
        readFd, [serial, quitPath](int fd) { OnWakeFifo(fd, serial, quitPath); });
    if (watch == 0) {
        close(readFd);
        close(writeFd);
        return false;
    }
    a.wakeWatch = watch;
    a.wakeWriteFd = writeFd;
    return true;
}

// Ends the task (its record and status lines go away); safe to call when no
// task runs.
void EndTask() {
    AddIn &a = TheAddIn();
    uint64_t wakeWatch;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        SetStopPoller(nullptr);
        SetStopWakesWaits(false);
        // The event thread closes the read end; in a forked child the watch
        // is unknown and its copy is already gone.
        wakeWatch = a.wakeWatch;
        a.wakeWatch = 0;
        if (a.wakeWriteFd >= 0)
            close(a.wakeWriteFd);
        a.wakeWriteFd = -1;
        if (OwnsTask(a)) {
            RemoveTaskFiles(a.tasksDir, a.owner, a.lockFd);
        } else if (a.lockFd >= 0) {
            // Inherited from the parent: closing our copy keeps its lock.
            close(a.lockFd);
        }
        a.lockFd = -1;
        a.task = false;
        a.owner = 0;
        a.record = TaskRecord();
        ReleaseLinesLocked(a);
        RestoreSignalsLocked(a);
    }
    // Not under a.mutex: the FIFO's handler may be running.
    event_thread::Unwatch(wakeWatch);
    SetQuitPath("");
    ResetTimers(false);
    NotifyTaskWaits();  // a stop test sleeping in another thread looks again
}

void OnRuntimeEnd() {
    EndTask();
    g_clockOffsetSeconds.store(0);
    std::lock_guard<std::mutex> lock(TheAddIn().mutex);
    TheAddIn().taskResult = NOERROR;
}

std::string BaseName(const char *path) {
    std::string name = path;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// printf into a string of any length.
std::string FormatV(const char *format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return format;  // a conversion failed: keep the raw text
    if (static_cast<size_t>(length) < sizeof small)
        return std::string(small, length);
    std::string out(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(length));
    return out;
}

// One write for the whole line: with O_APPEND the kernel puts it at the end
// in one piece, so lines of other threads and processes never cut into it.
// A short write (disk full) is finished rather than lost.
void WriteWhole(int fd, const std::string &line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

void AppendToFile(const std::string &path, const std::string &line) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    WriteWhole(fd, line);
    close(fd);
}

}  // namespace
}  // namespace notes_internal

using namespace notes_internal;

// ---------------------------------------------------------------- task entry

STATUS LNPUBLIC AddInTaskStart(int argc, char **argv) {
    if (STATUS fault = FaultCheck("AddInTaskStart"))
        return fault;
    if (!RuntimeStarted())
        return ERR_NOT_INITIALIZED;
    if (argc < 1 || argv == nullptr || argv[0] == nullptr)
        return ERR_BAD_PARAM;
    std::string program = BaseName(argv[0]);
    if (program.empty())
        return ERR_BAD_PARAM;

    AddIn &a = TheAddIn();
    std::unique_lock<std::mutex> lock(a.mutex);
    if (a.task && a.owner == getpid())
        return ERR_ALREADY_INITIALIZED;
    if (a.task) {
        // A forked child of a task becomes a task of its own.
        lock.unlock();
        EndTask();
        lock.lock();
    }
    std::string dir = TasksDirectory();
    if (dir.empty())
        return ERR_NOT_INITIALIZED;
    pid_t pid = getpid();
    // A quit request left for a dead task of the same pid is not for us.
    unlink(TaskFilePath(dir, pid, ".quit").c_str());
    int lockFd = AcquireTaskLock(dir, pid);
    if (lockFd < 0)
        return StatusOfErrno(errno);

    HANDLE line = NewLineLocked(a, program);
    if (line == NULLHANDLE) {
        RemoveTaskFiles(dir, pid, lockFd);
        return ERR_MEMORY;
    }
    a.task = true;
    a.owner = pid;
    a.tasksDir = dir;
    a.record = TaskRecord();
    a.record.program = program;
    a.record.pid = pid;
    a.record.startTime = static_cast<int64_t>(time(nullptr));
    a.lockFd = lockFd;
    HANDLE oldDefault = a.defaultLine;
    HMODULE oldModule = a.defaultModule;
    a.defaultLine = line;
    a.defaultModule = ThisModule();
    a.taskResult = NOERROR;
    if (!PublishLocked(a)) {
        // Undo what this call did; lines made before it stay.
        int error = errno;
        RemoveTaskFiles(dir, pid, lockFd);
        a.task = false;
        a.owner = 0;
        a.lockFd = -1;
        a.record = TaskRecord();
        ReleaseHandle(HandleKind::StatusLine, line);
        a.lines.pop_back();
        a.defaultLine = oldDefault;
        a.defaultModule = oldModule;
        return StatusOfErrno(error);
    }
    InstallSignalsLocked(a);
    const uint64_t serial = ++g_taskSerial;
    // A signal's stop reaches waiting gets through the event thread; a
    // tell's through the wake FIFO as well.
    const bool wakes = event_thread::Start() && OpenWakeFifoLocked(a, serial);
    lock.unlock();

    SetQuitPath(TaskFilePath(dir, pid, ".quit"));
    SetStopPoller(PollQuitRequest);
    SetStopWakesWaits(wakes);
    MarkAddInTask();
    ResetTimers(true);
    AtRuntimeEnd(OnRuntimeEnd);
    return NOERROR;
}

void LNPUBLIC AddInTaskModule(HMODULE far *retModule, DWORD, DWORD) {
    if (retModule != nullptr)
        *retModule = ThisModule();
}

STATUS LNPUBLIC AddInTaskResult(STATUS taskStatus) {
    if (STATUS fault = FaultCheck("AddInTaskResult"))
        return fault;
    AddIn &a = TheAddIn();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.taskResult = taskStatus;
    return taskStatus;
}

WORD LNPUBLIC AddInTaskErrorText(STATUS status, char far *retBuffer, WORD BufferLength) {
    return OSLoadString(nullptr, status, retBuffer, BufferLength);
}

void LNPUBLIC AddInTaskEnd(int, char **) {
    EndTask();
}

// -------------------------------------------------------------- status lines

void LNPUBLIC AddInQueryDefaults(HMODULE far *retModule, HANDLE far *retStatusLine) {
    AddIn &a = TheAddIn();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (retModule != nullptr)
        *retModule = a.defaultModule ? a.defaultModule : ThisModule();
    if (retStatusLine != nullptr)
        *retStatusLine = a.defaultLine;
}

HANDLE LNPUBLIC AddInCreateStatusLine(const char far *TaskName) {
    if (!RuntimeStarted())
        return NULLHANDLE;
    AddIn &a = TheAddIn();
    HANDLE handle;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        handle = NewLineLocked(a, TaskName ? TaskName : "");
        if (handle != NULLHANDLE)
            PublishLocked(a);
    }
    AtRuntimeEnd(OnRuntimeEnd);
    return handle;
}

void LNPUBLIC AddInDeleteStatusLine(HANDLE StatusLine) {
    AddIn &a = TheAddIn();
    std::lock_guard<std::mutex> lock(a.mutex);
    for (auto it = a.lines.begin(); it != a.lines.end(); ++it) {
        if (it->first != StatusLine)
            continue;
        ReleaseHandle(HandleKind::StatusLine, StatusLine);
        a.lines.erase(it);
        if (a.defaultLine == StatusLine)
            a.defaultLine = NULLHANDLE;
        PublishLocked(a);
        return;
    }
}

void LNPUBLIC AddInSetDefaults(HMODULE hModule, HANDLE hStatusLine) {
    AddIn &a = TheAddIn();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.defaultModule = hModule;
    if (hStatusLine == NULLHANDLE || FindLineLocked(a, hStatusLine))
        a.defaultLine = hStatusLine;
}

void LNPUBLIC AddInSetStatusLine(HANDLE StatusLine, const char far *Text) {
    AddIn &a = TheAddIn();
    std::lock_guard<std::mutex> lock(a.mutex);
    std::shared_ptr<StatusLineObject> line = FindLineLocked(a, StatusLine);
    std::string text = Text ? Text : "";
    // Loops set the same text again and again; only a change is written.
    if (!line || line->text == text)
        return;
    line->text = std::move(text);
    PublishLocked(a);
}

void LNPUBLIC AddInSetStatusText(const char far *Text) {
    HANDLE line;
    {
        AddIn &a = TheAddIn();
        std::lock_guard<std::mutex> lock(a.mutex);
        line = a.defaultLine;
    }
    AddInSetStatusLine(line, Text);
}

// ----------------------------------------------------------------------- log

namespace {

// The UTF-8 of an LMBCS log text; plain ASCII, and a text too long for one
// translation, stay as they are.
std::string ConsoleText(const std::string &lmbcs) {
    bool plain = true;
    for (unsigned char c : lmbcs)
        plain = plain && c >= 0x20 && c < 0x80;
    if (plain || lmbcs.size() > 16000)
        return lmbcs;
    std::vector<char> utf8(lmbcs.size() * 3 + 1);
    WORD length =
        OSTranslate(OS_TRANSLATE_LMBCS_TO_UTF8, lmbcs.data(), static_cast<WORD>(lmbcs.size()),
                    utf8.data(), static_cast<WORD>(utf8.size() - 1));
    return std::string(utf8.data(), length);
}

}  // namespace

void LNPUBLIC AddInLogMessageText(const char far *String, STATUS AdditionalErrorCode, ...) {
    std::string message;
    if (String != nullptr) {
        va_list args;
        va_start(args, AdditionalErrorCode);
        message = FormatV(String, args);
        va_end(args);
    }
    // The line end is the log's; a caller's own would leave an empty line.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    if (AdditionalErrorCode != NOERROR) {
        char text[256];
        OSLoadString(nullptr, AdditionalErrorCode, text, sizeof text);
        message += ": ";
        message += text;
    }

    // Callers log LMBCS, as every Notes text is; the console and its file
    // are read as UTF-8 here, as the server's console shows native text.
    message = ConsoleText(message);

    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S   ", &local);
    std::string line = stamp + message + "\n";

    std::string dataDir = DataDirectory();
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (!dataDir.empty())
        AppendToFile(dataDir + "/console.log", line);
    // Standard output gets the line in one write as well (stdio would cut a
    // long line at its buffer size); what the program printed before goes
    // out first.
    flockfile(stdout);
    std::fflush(stdout);
    WriteWhole(STDOUT_FILENO, line);
    funlockfile(stdout);
}

// ----------------------------------------------------- stop and interval tests

BOOL LNPUBLIC AddInShouldStop(void) {
    // Taken before the stop is looked at: a stop that comes after the look
    // changes it, and the sleep below ends at once.
    const uint32_t seen = g_taskWord.load();
    IntervalAsks asks = t_intervalAsks;
    t_intervalAsks = IntervalAsks();
    if (StopRequested())
        return TRUE;
    long long pauseNs = kShortPauseNs;
    if (asks.epoch != g_timersEpoch.load()) {
        // Asked of timers that a task's start or end has replaced.
    } else if (asks.anyTrue) {
        pauseNs = 0;
    } else if (asks.asked) {
        pauseNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(asks.firstDue - IntervalNow())
                .count();
        // Without the wake FIFO a tell is seen only by looking for it.
        if (!StopWakesWaits())
            pauseNs = std::min(pauseNs, kUnwokenPauseNs);
    }
    if (pauseNs > 0) {
        struct timespec pause = {static_cast<time_t>(pauseNs / 1000000000LL),
                                 static_cast<long>(pauseNs % 1000000000LL)};
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&g_taskWord), FUTEX_WAIT_PRIVATE, seen,
                &pause, nullptr, 0);
    }
    return StopRequested() ? TRUE : FALSE;
}

BOOL LNPUBLIC AddInIntervalElapsed(WORD Interval) {
    Timers &t = TheTimers();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto now = IntervalNow();
    if (!t.haveBase) {
        t.base = now;
        t.haveBase = true;
    }
    auto last = t.lastTrue.find(Interval);
    auto since = last == t.lastTrue.end() ? t.base : last->second;
    IntervalAsks &asks = t_intervalAsks;
    if (asks.epoch != g_timersEpoch.load()) {
        asks = IntervalAsks();
        asks.epoch = g_timersEpoch.load();
    }
    if (now - since < std::chrono::seconds(Interval)) {
        auto due = since + std::chrono::seconds(Interval);
        if (!asks.asked || due < asks.firstDue)
            asks.firstDue = due;
        asks.asked = true;
        return FALSE;
    }
    if (Interval > 0)
        asks.anyTrue = true;
    // Count the next interval from now, so that a late caller is not paid
    // back with a burst of TRUEs.
    t.lastTrue[Interval] = now;
    return TRUE;
}

// ------------------------------------------------------------ administration

STATUS StandinListTasks(STANDINTASKPROC proc, void *context, DWORD *retCount) {
    if (retCount != nullptr)
        *retCount = 0;
    if (!RuntimeStarted())
        return ERR_NOT_INITIALIZED;
    std::string dir = TasksDirectory();
    std::vector<TaskRecord> tasks = ReadLiveTasks(dir);
    for (const TaskRecord &task : tasks) {
        if (proc == nullptr)
            break;
        std::vector<StandinTaskLine> lines;
        for (const auto &line : task.lines) {
            lines.push_back(StandinTaskLine{line.first.c_str(), line.second.c_str()});
        }
        StandinTaskInfo info{};
        info.program = task.program.c_str();
        info.pid = static_cast<DWORD>(task.pid);
        info.startTime = static_cast<DWORDLONG>(task.startTime);
        info.lineCount = static_cast<DWORD>(lines.size());
        info.lines = lines.data();
        proc(context, &info);
    }
    if (retCount != nullptr)
        *retCount = static_cast<DWORD>(tasks.size());
    return NOERROR;
}

namespace {

// Writes a byte to the task's wake FIFO, so that it looks at its quit file
// now. A task without one (or that is just ending) looks for the file all
// the same, only later.
void WakeTask(const std::string &dir, pid_t pid) {
    int fd = open(TaskFilePath(dir, pid, ".wake").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        ssize_t written = write(fd, "w", 1);
        (void)written;  // a full FIFO has woken the task already
    }
    close(fd);
}

}  // namespace

STATUS StandinTellTask(const char *TaskName, const char *Command, DWORD *retCount) {
    if (retCount != nullptr)
        *retCount = 0;
    if (!RuntimeStarted())
        return ERR_NOT_INITIALIZED;
    if (TaskName == nullptr || *TaskName == '\0' || Command == nullptr)
        return ERR_BAD_PARAM;
    std::string command = Command;
    size_t first = command.find_first_not_of(" \t");
    size_t last = command.find_last_not_of(" \t");
    command = first == std::string::npos ? "" : command.substr(first, last - first + 1);
    if (strcasecmp(command.c_str(), "quit") != 0)
        return ERR_BAD_PARAM;

    std::string dir = TasksDirectory();
    DWORD told = 0;
    int error = 0;
    for (const TaskRecord &task : ReadLiveTasks(dir)) {
        bool named = strcasecmp(task.program.c_str(), TaskName) == 0;
        for (const auto &line : task.lines) {
            if (strcasecmp(line.first.c_str(), TaskName) == 0)
                named = true;
        }
        if (!named)
            continue;
        std::string path = TaskFilePath(dir, task.pid, ".quit");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = errno;
            continue;
        }
        ssize_t written = write(fd, "quit\n", 5);
        (void)written;  // the file's presence is the request
        close(fd);
        WakeTask(dir, task.pid);
        told++;
    }
    if (retCount != nullptr)
        *retCount = told;
    return told == 0 && error != 0 ? StatusOfErrno(error) : NOERROR;
}

void StandinAddInAdvanceClock(DWORD seconds) {
    g_clockOffsetSeconds.fetch_add(seconds);
    NotifyTaskWaits();  // a stop test sleeping until an interval is due looks again
}
