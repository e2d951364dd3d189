#include "event_thread.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace notes_internal {
namespace event_thread {
namespace {

struct Watched {
    int fd;
    std::shared_ptr<Handler> handler;
};

struct State {
    std::mutex mutex;
    std::condition_variable idle;  // signalled when a handler returns
    pid_t owner = 0;               // the process whose thread runs; 0: none yet
    pthread_t thread{};
    uint64_t nextId = 1;
    std::map<uint64_t, Watched> watches;
    std::vector<int> toClose;  // descriptors of ended watches, closed by the thread
    uint64_t running = 0;      // the watch whose handler runs now
    std::vector<void (*)()> hooks;
};

State &TheState() {
    static State *state = new State;  // never destroyed: the thread outlives main
    return *state;
}

// Read by signal handlers. The process that made the eventfd never closes
// it, so a handler cannot write into a descriptor that was reused.
std::atomic<int> g_eventFd{-1};
std::atomic<bool> g_notified{false};

void Poke() {
    int fd = g_eventFd.load();
    if (fd < 0)
        return;
    int saved = errno;
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // EAGAIN only when the counter is already set: the thread wakes anyway
    errno = saved;
}

void RunHooks() {
    State &s = TheState();
    std::vector<void (*)()> hooks;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        hooks = s.hooks;
    }
    for (void (*hook)() : hooks)
        hook();
}

// Calls the handler of one ready watch, unless it ended meanwhile.
void Dispatch(uint64_t id) {
    State &s = TheState();
    std::shared_ptr<Handler> handler;
    int fd;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.watches.find(id);
        if (it == s.watches.end())
            return;
        handler = it->second.handler;
        fd = it->second.fd;
        s.running = id;
    }
    (*handler)(fd);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.running = 0;
    }
    s.idle.notify_all();
}

void *Run(void *arg) {
    const int eventFd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    State &s = TheState();
    std::vector<struct pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
        fds.assign(1, pollfd{eventFd, POLLIN, 0});
        ids.assign(1, 0);
        std::vector<int> toClose;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            toClose.swap(s.toClose);
            for (const auto &w : s.watches) {
                fds.push_back(pollfd{w.second.fd, POLLIN, 0});
                ids.push_back(w.first);
            }
        }
        // Closed here, between handler calls, so that no handler ever sees
        // its descriptor closed or reused.
        for (int fd : toClose)
            close(fd);
        if (poll(fds.data(), fds.size(), -1) < 0) {
            // Every signal is blocked here, so only a shortage of memory
            // gets here; do not spin on it.
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        if (fds[0].revents != 0) {
            uint64_t count;
            ssize_t n = read(eventFd, &count, sizeof count);
            (void)n;
            if (g_notified.exchange(false))
                RunHooks();
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents != 0)
                Dispatch(ids[i]);
        }
    }
    return nullptr;
}

void ForkPrepare() {
    TheState().mutex.lock();
}
void ForkParent() {
    TheState().mutex.unlock();
}
void ForkChild() {
    State &s = TheState();
    // The thread stayed with the parent; so do the watches. The child is
    // single-threaded here, so the eventfd can go (a signal handler run in
    // between sees either the open descriptor or -1).
    for (const auto &w : s.watches)
        close(w.second.fd);
    s.watches.clear();
    for (int fd : s.toClose)
        close(fd);
    s.toClose.clear();
    s.running = 0;
    s.owner = 0;
    s.thread = pthread_t{};
    int fd = g_eventFd.exchange(-1);
    if (fd >= 0)
        close(fd);
    g_notified.store(false);
    s.mutex.unlock();
}

bool StartLocked(State &s) {
    if (s.owner == getpid())
        return true;
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(ForkPrepare, ForkParent, ForkChild); });
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return false;
    // The thread is born with every signal blocked: signals for the process
    // go to the program's own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&s.thread, &attr, Run, reinterpret_cast<void *>(intptr_t{fd}));
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        close(fd);  // never published, so no signal handler has it
        return false;
    }
    g_eventFd.store(fd);
    s.owner = getpid();
    return true;
}

}  // namespace

bool Start() {
    State &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return StartLocked(s);
}

uint64_t Watch(int fd, Handler handler) {
    State &s = TheState();
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!StartLocked(s))
            return 0;
        id = s.nextId++;
        s.watches[id] = Watched{fd, std::make_shared<Handler>(std::move(handler))};
    }
    Poke();  // the thread polls the new descriptor from its next round
    return id;
}

void Unwatch(uint64_t id) {
    if (id == 0)
        return;
    State &s = TheState();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        auto it = s.watches.find(id);
        if (it == s.watches.end())
            return;
        s.toClose.push_back(it->second.fd);
        s.watches.erase(it);
        if (!pthread_equal(pthread_self(), s.thread))
            s.idle.wait(lock, [&] { return s.running != id; });
    }
    Poke();
}

void Notify() {
    g_notified.store(true);
    Poke();
}

void AddNotifyHook(void (*hook)()) {
    State &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (std::find(s.hooks.begin(), s.hooks.end(), hook) == s.hooks.end())
        s.hooks.push_back(hook);
}

}  // namespace event_thread
}  // namespace notes_internal
