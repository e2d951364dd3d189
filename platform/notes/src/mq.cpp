// Message queues shared between the processes of one data directory.
//
// Files, in ServerStateDirectory()/queues/:
//   <hex of the name>  one file per queue, mapped whole by every process
//                      that has it open (layout: mq_store.h); the hex form
//                      keeps any name safe as a file name and keeps names
//                      bytewise distinct, so names compare case-sensitively.
//   .lock              taken (flock LOCK_EX) around every create, so that
//                      two processes creating the same name cannot both win.
//   tmp.<pid>.<n>      a queue file while it is being made.
//   spare.<pid>.<n>    the file of a queue that has ended, kept (a few of
//                      them) for a later create to take instead of making
//                      and filling 4 MiB anew.
//
// Liveness: the creator holds an exclusive flock on its queue file from
// before the file appears under its name until its runtime ends or the
// process dies (the kernel then drops the lock). Anyone can test it with a
// non-blocking shared flock: it is granted only when the creator is gone.
// A queue file is made complete and locked under a temporary name and then
// renamed into place, so an opener never sees a half-made or an unowned new
// queue. A dead file never gets an owner again under its old name; a later
// create (under .lock) puts another file in its place, so an old mapping can
// never come back to life and mix with a new queue of the same name.
//
// Spares: every descriptor through which a queue file is mapped holds a
// shared OFD lock on the file's first byte (the in-use lock; a mapping holds
// its open file, so the lock lasts as long as the mapping). A create takes a
// spare only with that lock exclusive and the creator's lock free: no
// process maps it, none can hold on to the ended queue in it. It then makes
// the file anew, whole (InitQueueFile: header, lock, lists), trusting
// nothing that a dead or killed process left in it, and renames it into
// place as it does a fresh file. An opener that found the file under its
// old name looks at its name and at the path again, and tries again.
//
// Waiting: a get sleeps on the queue's futex word (mq_store.h) and nothing
// else; whatever else must end its wait bumps that word and wakes it. A put
// and a quit message do so under the queue's lock. The end of a queue's
// creator: its runtime's end does so for the queues it made (after letting
// go of their locks); its death is seen by the event thread of each process
// that waits on the queue, through a pidfd of the creator. A stop request of
// the task and this process's runtime end do so for the queues that this
// process waits on (Mapping::localWaiters).
//
// In this process: handles share one mapping per queue file, dropped when the
// last handle closes. The creator's lock is not a mapping: it is kept until
// NotesRuntimeEnd, which also closes every queue handle and ends the files of
// the queues this process created (into spares, or deleted).
//
// Fork: a flock belongs to the open file description, which a forked child
// shares, so the child closes its copies of the creator locks and of .lock
// (also those that another thread holds while it makes a queue), and fork
// does not return in the parent before the child has done so: a parent that
// ends right after its fork takes its queues with it, as one that never
// forked does. No mapping is ever made of a locked file, since a child
// inherits mappings too. (A child made by posix_spawn or vfork runs no fork
// handlers; it holds the copies only until its exec closes them, O_CLOEXEC.)
#include "mq.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "event_thread.h"
#include "fault.h"
#include "mq_store.h"
#include "os_error.h"
#include "registry.h"
#include "runtime_state.h"
#include "standin/mq.h"

namespace notes_internal {
namespace {

using mq::QueueFile;
using mq::QueueLock;

// The longest sleep of a waiting get that something could not be set up to
// wake (no pidfd of the queue's creator, no event thread): it then looks
// at the creator and the stop request this often.
constexpr long kUnwakeableSliceUs = 1000000;

// True while the queue's creator holds its lock.
bool CreatorAlive(int fd) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    // Anything but a conflict leaves the question open: say alive rather
    // than drop a live queue.
    return true;
}

// Bumps the queue's futex word and wakes every process sleeping on it; each
// looks again at what ends its wait.
void WakeAll(QueueFile *q) {
    mq::BumpWakeSeq(q);
    mq::WakeReaders(q);
}

// Spares kept at most; more ended files are deleted.
constexpr int kMaxSpares = 4;

// Takes (F_RDLCK, F_WRLCK) or gives back (F_UNLCK) the in-use lock, without
// waiting.
bool LockUse(int fd, short type) {
    struct flock use {};
    use.l_type = type;
    use.l_whence = SEEK_SET;
    use.l_start = 0;
    use.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &use) == 0;
}

bool IsSpareName(const char *name) {
    return std::strncmp(name, "spare.", 6) == 0;
}

// Names the files this process makes (tmp.*, spare.*) apart.
std::atomic<unsigned> g_fileSerial{0};

std::string OwnFileName(const std::string &dir, const char *prefix) {
    return dir + "/" + prefix + std::to_string(getpid()) + "." + std::to_string(g_fileSerial++);
}

// The file of an ended queue leaves its name: it becomes a spare while there
// are few, else it goes.
void RetireFile(const std::string &dir, const std::string &path) {
    int spares = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            spares += IsSpareName(e->d_name) ? 1 : 0;
        closedir(d);
    }
    if (spares < kMaxSpares && rename(path.c_str(), OwnFileName(dir, "spare.").c_str()) == 0)
        return;
    unlink(path.c_str());
}

// One mapping of a queue file in this process, shared by its handles.
struct Mapping {
    int fd = -1;
    QueueFile *q = nullptr;
    std::atomic<bool> dead{false};
    // Gets of this process that wait on the queue now.
    std::atomic<int> localWaiters{0};

    // Whether the end of the queue's creator wakes the waits of this
    // process: set up by the first wait (WatchCreatorEnd).
    std::mutex watchMutex;
    pid_t watchedBy = 0;  // the process that set it up; a forked child sets up its own
    bool creatorEndWakes = false;
    uint64_t watchId = 0;  // the event thread's watch of the creator's pidfd

    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() {
        if (watchId != 0 && watchedBy == getpid())
            event_thread::Unwatch(watchId);
        if (q != nullptr)
            munmap(q, sizeof(QueueFile));
        if (fd >= 0)
            close(fd);
    }
    bool Alive() {
        if (dead.load(std::memory_order_relaxed))
            return false;
        if (CreatorAlive(fd))
            return true;
        dead.store(true);  // a dead file stays dead
        return false;
    }
};

struct QueueObject : HandleObject {
    std::shared_ptr<Mapping> mapping;
};

struct Owned {
    std::string path;
    int fd;  // holds the creator's lock
    dev_t dev;
    ino_t ino;
};

using FileKey = std::pair<dev_t, ino_t>;

struct State {
    std::mutex mutex;
    std::map<FileKey, std::weak_ptr<Mapping>> mappings;
    std::set<DHANDLE> handles;
    std::vector<Owned> owned;
    // .lock and the files of queues being made: locked, or about to be.
    std::set<int> creating;
    // While a fork is under way: the pipe whose write end the child closes
    // once it has let go of the locks.
    int forkGateRead = -1;
    int forkGateWrite = -1;
};

State &TheState() {
    static State *state = new State;  // never destroyed, as the registry
    return *state;
}

void PurgeExpiredLocked(State &s) {
    for (auto it = s.mappings.begin(); it != s.mappings.end();) {
        it = it->second.expired() ? s.mappings.erase(it) : std::next(it);
    }
}

// The mappings that gets of this process wait on now.
std::vector<std::shared_ptr<Mapping>> WaitedMappingsLocked(State &s) {
    std::vector<std::shared_ptr<Mapping>> waited;
    for (const auto &entry : s.mappings) {
        std::shared_ptr<Mapping> mapping = entry.second.lock();
        if (mapping && mapping->localWaiters.load() > 0)
            waited.push_back(std::move(mapping));
    }
    return waited;
}

// Ends a queue that this process made: its file leaves its name, and its
// lock goes. Waits of other processes are woken once the lock is gone, so
// that they see the end.
void EndOwnedLocked(const Owned &o) {
    QueueFile *q = nullptr;
    struct stat st {};
    if (stat(o.path.c_str(), &st) == 0 && st.st_dev == o.dev && st.st_ino == o.ino) {
        // Mapped through a descriptor of its own (a mapping of the locked
        // one would keep the lock until the munmap), which holds the in-use
        // lock: the file cannot be taken as a spare before the wake.
        int mapFd = open(o.path.c_str(), O_RDWR | O_CLOEXEC);
        if (mapFd >= 0) {
            struct stat mapped {};
            if (fstat(mapFd, &mapped) == 0 && mapped.st_dev == o.dev && mapped.st_ino == o.ino &&
                LockUse(mapFd, F_RDLCK)) {
                void *p =
                    mmap(nullptr, sizeof(QueueFile), PROT_READ | PROT_WRITE, MAP_SHARED, mapFd, 0);
                if (p != MAP_FAILED)
                    q = static_cast<QueueFile *>(p);
            }
            close(mapFd);
        }
        std::string dir = o.path.substr(0, o.path.rfind('/'));
        RetireFile(dir, o.path);
    }
    close(o.fd);
    if (q != nullptr) {
        WakeAll(q);
        munmap(q, sizeof(QueueFile));
    }
}

void EndRuntime() {
    State &s = TheState();
    std::set<DHANDLE> handles;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        handles.swap(s.handles);
    }
    // The handles go first: a get that waits on one looks at it after each
    // wake, and the wakes come below.
    for (DHANDLE h : handles)
        ReleaseHandle(HandleKind::Queue, h);
    std::vector<std::shared_ptr<Mapping>> waited;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        waited = WaitedMappingsLocked(s);
        s.mappings.clear();
        // Under the lock, so that no fork in between hands a child a lock
        // that this process no longer knows about.
        for (const Owned &o : s.owned)
            EndOwnedLocked(o);
        s.owned.clear();
    }
    for (const auto &mapping : waited)
        WakeAll(mapping->q);
}

// Run by the event thread after a stop request of the task: the gets that
// wait in this process look at it.
void WakeWaitedQueues() {
    State &s = TheState();
    std::vector<std::shared_ptr<Mapping>> waited;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        waited = WaitedMappingsLocked(s);
    }
    for (const auto &mapping : waited)
        WakeAll(mapping->q);
}

void ForkPrepare() {
    State &s = TheState();
    s.mutex.lock();
    if (!s.owned.empty() || !s.creating.empty()) {
        int fds[2];
        // Without a pipe the parent cannot wait; the child still lets go
        // of the locks, a moment later.
        if (pipe2(fds, O_CLOEXEC) == 0) {
            s.forkGateRead = fds[0];
            s.forkGateWrite = fds[1];
        }
    }
}
void ForkParent() {
    State &s = TheState();
    if (s.forkGateWrite >= 0) {
        close(s.forkGateWrite);
        // End of file once the child's handler closed its end, or once the
        // child died, which drops its copies all the same.
        char byte;
        while (read(s.forkGateRead, &byte, 1) < 0 && errno == EINTR) {
        }
        close(s.forkGateRead);
        s.forkGateRead = s.forkGateWrite = -1;
    }
    s.mutex.unlock();
}
void ForkChild() {
    State &s = TheState();
    for (Owned &o : s.owned)
        close(o.fd);  // the lock stays with the parent
    s.owned.clear();
    for (int fd : s.creating)
        close(fd);  // the thread that made it does not live on here
    s.creating.clear();
    if (s.forkGateWrite >= 0) {
        close(s.forkGateRead);
        close(s.forkGateWrite);  // lets the parent's fork return
        s.forkGateRead = s.forkGateWrite = -1;
    }
    s.mutex.unlock();
}

void EnsureHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(ForkPrepare, ForkParent, ForkChild);
        event_thread::AddNotifyHook(WakeWaitedQueues);
    });
    AtRuntimeEnd(EndRuntime);  // registers once
}

STATUS CheckName(const char *queueName, std::string *out) {
    if (queueName == nullptr || queueName[0] == '\0')
        return ERR_MQ_BAD_NAME;
    size_t length = strnlen(queueName, MQ_MAX_NAME + 1);
    if (length > MQ_MAX_NAME)
        return ERR_MQ_BAD_NAME;
    out->assign(queueName, length);
    return NOERROR;
}

// The start of every call on a queue given by name: the runtime must run and
// the name must do; then the hooks are in place for what the call opens.
STATUS BeginNamedCall(const char *queueName, std::string *name) {
    if (!RuntimeStarted())
        return ERR_NOT_INITIALIZED;
    if (STATUS status = CheckName(queueName, name))
        return status;
    EnsureHooks();
    return NOERROR;
}

std::string HexName(const std::string &name) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool DecodeHexName(const char *file, std::string *name) {
    size_t length = std::strlen(file);
    if (length == 0 || length % 2 != 0 || length > 2 * MQ_MAX_NAME)
        return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    name->clear();
    for (size_t i = 0; i < length; i += 2) {
        int hi = value(file[i]), lo = value(file[i + 1]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        *name += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// The queue folder, made when missing; empty when the runtime is not started.
std::string QueueDirectory() {
    std::string dir = ServerStateDirectory();
    if (dir.empty())
        return dir;
    dir += "/queues";
    mkdir(dir.c_str(), 0755);
    return dir;
}

STATUS OpenMapping(const std::string &name, std::shared_ptr<Mapping> *out) {
    std::string dir = QueueDirectory();
    if (dir.empty())
        return ERR_NOT_INITIALIZED;
    std::string path = dir + "/" + HexName(name);
    State &s = TheState();
    // A retry covers a dead file that a new creator replaced between our
    // open and our test, and one taken as a spare for another queue.
    auto moved = [&path](const struct stat &st) {
        struct stat now {};
        return stat(path.c_str(), &now) == 0 &&
               (now.st_dev != st.st_dev || now.st_ino != st.st_ino);
    };
    for (int attempt = 0; attempt < 4; attempt++) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? ERR_NO_SUCH_MQ : ERR_MQ_STORE;
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return ERR_MQ_STORE;
        }
        if (!LockUse(fd, F_RDLCK)) {
            // Being made anew, for a queue that may be another.
            close(fd);
            struct timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        FileKey key{st.st_dev, st.st_ino};
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            auto it = s.mappings.find(key);
            if (it != s.mappings.end()) {
                std::shared_ptr<Mapping> existing = it->second.lock();
                if (existing && existing->Alive()) {
                    close(fd);
                    *out = std::move(existing);
                    return NOERROR;
                }
            }
        }
        if (!CreatorAlive(fd)) {
            close(fd);
            if (moved(st))
                continue;
            return ERR_NO_SUCH_MQ;
        }
        if (static_cast<size_t>(st.st_size) < sizeof(QueueFile)) {
            close(fd);
            return ERR_MQ_STORE;
        }
        void *p = mmap(nullptr, sizeof(QueueFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            close(fd);
            return ERR_MQ_STORE;
        }
        auto mapping = std::make_shared<Mapping>();
        mapping->fd = fd;
        mapping->q = static_cast<QueueFile *>(p);
        if (!mq::QueueFileValid(mapping->q, static_cast<size_t>(st.st_size), name)) {
            if (moved(st))
                continue;  // made anew for another queue after our open
            return ERR_MQ_STORE;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        std::weak_ptr<Mapping> &slot = s.mappings[key];
        if (std::shared_ptr<Mapping> other = slot.lock()) {
            *out = std::move(other);  // another thread mapped it meanwhile
        } else {
            slot = mapping;
            *out = std::move(mapping);
        }
        return NOERROR;
    }
    return ERR_NO_SUCH_MQ;
}

// Clears what crashed creators left: temporary files go, dead queues leave
// their names. Needs .lock.
void SweepLocked(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> dead;
    std::string name;
    while (struct dirent *e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        if (std::strncmp(e->d_name, "tmp.", 4) == 0) {
            unlink(path.c_str());  // only the holder of .lock makes these
        } else if (DecodeHexName(e->d_name, &name)) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (!CreatorAlive(fd))
                dead.push_back(path);
            close(fd);
        }
    }
    closedir(d);
    for (const std::string &path : dead)
        RetireFile(dir, path);
}

// A spare that no process maps and no creator holds, taken for this
// process: its creator's lock and the in-use lock held exclusively. -1 when
// there is none. Needs .lock, which every taker holds.
int TakeSpareLocked(const std::string &dir, std::string *sparePath) {
    std::vector<std::string> spares;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (IsSpareName(e->d_name))
                spares.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    State &s = TheState();
    for (const std::string &path : spares) {
        int fd;
        {
            // Known to the fork handlers before it holds a lock.
            std::lock_guard<std::mutex> lock(s.mutex);
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                continue;
            s.creating.insert(fd);
        }
        struct stat st {};
        bool ours = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == sizeof(QueueFile);
        if (!ours)
            unlink(path.c_str());  // of another layout: of no use
        if (ours && flock(fd, LOCK_EX | LOCK_NB) == 0 && LockUse(fd, F_WRLCK)) {
            *sparePath = path;
            return fd;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        s.creating.erase(fd);
        close(fd);
    }
    return -1;
}

STATUS CreateLocked(const std::string &dir, const std::string &name, WORD quota) {
    SweepLocked(dir);
    std::string path = dir + "/" + HexName(name);
    int existing = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (existing >= 0) {
        bool alive = CreatorAlive(existing);
        close(existing);
        if (alive)
            return ERR_DUPLICATE_MQ;
        RetireFile(dir, path);
    }

    State &s = TheState();
    // The file, locked as its creator's, under a name of its own until it is
    // complete: a spare, or a new one.
    std::string made;
    int fd = TakeSpareLocked(dir, &made);
    const bool spare = fd >= 0;
    if (!spare) {
        made = OwnFileName(dir, "tmp.");
        // Known to the fork handlers before it holds a lock.
        std::lock_guard<std::mutex> lock(s.mutex);
        fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return ERR_MQ_STORE;
        s.creating.insert(fd);
    }
    auto fail = [&](STATUS status) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.creating.erase(fd);
            close(fd);
        }
        unlink(made.c_str());
        return status;
    };
    if (!spare) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            return fail(ERR_MQ_STORE);
        if (ftruncate(fd, sizeof(QueueFile)) != 0)
            return fail(ERR_MQ_STORE);
        // Reserve the blocks now: a sparse file that cannot grow later would
        // kill a writer with SIGBUS.
        int rc = posix_fallocate(fd, 0, sizeof(QueueFile));
        if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL)
            return fail(ERR_MQ_STORE);
    }
    // Mapped through an open file of its own: a mapping holds on to the file
    // it was made from, and a child forked meanwhile inherits the mapping,
    // so a mapping of the locked file would keep the lock alive in it.
    int mapFd = open(made.c_str(), O_RDWR | O_CLOEXEC);
    if (mapFd < 0)
        return fail(ERR_MQ_STORE);
    void *p = mmap(nullptr, sizeof(QueueFile), PROT_READ | PROT_WRITE, MAP_SHARED, mapFd, 0);
    close(mapFd);
    if (p == MAP_FAILED)
        return fail(ERR_MQ_STORE);
    STATUS status = mq::InitQueueFile(static_cast<QueueFile *>(p), name, quota);
    munmap(p, sizeof(QueueFile));
    if (status != NOERROR)
        return fail(status);
    // Complete: openers may map it from now on.
    if (spare)
        LockUse(fd, F_UNLCK);
    struct stat st {};
    if (fstat(fd, &st) != 0 || rename(made.c_str(), path.c_str()) != 0)
        return fail(ERR_MQ_STORE);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.creating.erase(fd);
    s.owned.push_back(Owned{path, fd, st.st_dev, st.st_ino});
    return NOERROR;
}

STATUS CreateQueue(const std::string &name, WORD quota) {
    std::string dir = QueueDirectory();
    if (dir.empty())
        return ERR_NOT_INITIALIZED;
    State &s = TheState();
    int lockFd;
    {
        // A child forked meanwhile must not keep .lock, and with it every
        // later create, waiting for its end.
        std::lock_guard<std::mutex> lock(s.mutex);
        lockFd = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lockFd < 0)
            return ERR_MQ_STORE;
        s.creating.insert(lockFd);
    }
    auto release = [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.creating.erase(lockFd);
        close(lockFd);  // lets go of .lock
    };
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            release();
            return ERR_MQ_STORE;
        }
    }
    STATUS status = CreateLocked(dir, name, quota);
    release();
    return status;
}

STATUS QueueOf(MQHANDLE handle, std::shared_ptr<Mapping> *out) {
    std::shared_ptr<QueueObject> object;
    if (STATUS status = Lookup(HandleKind::Queue, handle, &object))
        return status;
    *out = object->mapping;
    return NOERROR;
}

STATUS SetQuit(Mapping &mapping) {
    if (!mapping.Alive())
        return ERR_NO_SUCH_MQ;
    QueueFile *q = mapping.q;
    {
        // Under the lock, so that a reader's check of the flag and its
        // snapshot of wakeSeq cannot fall on both sides of it.
        QueueLock lock(q);
        if (lock.status() != NOERROR)
            return lock.status();
        q->quit.store(1);
        mq::BumpWakeSeq(q);
    }
    mq::WakeReaders(q);
    return NOERROR;
}

// Sets up, once per mapping and process, what wakes this process's waits
// when the queue's creator ends: true when something will. The creator's
// runtime end wakes them itself (EndOwnedLocked); its death is watched
// through a pidfd by the event thread.
bool WatchCreatorEnd(const std::shared_ptr<Mapping> &mapping) {
    std::lock_guard<std::mutex> lock(mapping->watchMutex);
    const pid_t self = getpid();
    if (mapping->watchedBy == self)
        return mapping->creatorEndWakes;
    mapping->watchedBy = self;
    mapping->watchId = 0;
    mapping->creatorEndWakes = false;
    const pid_t creator = mapping->q->creatorPid;
    if (creator == self) {
        // Its end is this process's runtime end, which wakes every wait.
        mapping->creatorEndWakes = true;
        return true;
    }
#ifdef SYS_pidfd_open
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, creator, 0));
    if (pidfd < 0)
        return false;  // made with close-on-exec
    // The pid names the creator only if the creator still holds its lock
    // once the pidfd is open; else it may be a stranger's reused pid.
    if (!CreatorAlive(mapping->fd)) {
        close(pidfd);
        return false;
    }
    std::weak_ptr<Mapping> weak = mapping;
    uint64_t id = event_thread::Watch(pidfd, [weak](int) {
        std::shared_ptr<Mapping> dying = weak.lock();
        if (!dying)
            return;
        dying->dead.store(true);
        WakeAll(dying->q);
        uint64_t watch;
        {
            std::lock_guard<std::mutex> lock(dying->watchMutex);
            watch = dying->watchId;
            dying->watchId = 0;
        }
        event_thread::Unwatch(watch);  // a pidfd stays readable
    });
    if (id == 0) {
        close(pidfd);
        return false;
    }
    mapping->watchId = id;
    mapping->creatorEndWakes = true;
    return true;
#else
    return false;
#endif
}

// Counts a waiting get of this process on its mapping, for the wakes that
// come from inside the process.
class LocalWaiter {
  public:
    explicit LocalWaiter(Mapping &mapping) : mapping_(mapping) { mapping_.localWaiters++; }
    ~LocalWaiter() { mapping_.localWaiters--; }
    LocalWaiter(const LocalWaiter &) = delete;
    LocalWaiter &operator=(const LocalWaiter &) = delete;

  private:
    Mapping &mapping_;
};

long long NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace
}  // namespace notes_internal

using notes_internal::FaultCheck;
using notes_internal::HandleKind;
using notes_internal::Mapping;
using notes_internal::mq::QueueFile;
using notes_internal::mq::QueueLock;

STATUS LNPUBLIC MQCreate(const char far *QueueName, WORD Quota, DWORD Options) {
    if (STATUS fault = FaultCheck("MQCreate"))
        return fault;
    (void)Options;
    std::string name;
    if (STATUS status = notes_internal::BeginNamedCall(QueueName, &name))
        return status;
    return notes_internal::CreateQueue(name, Quota);
}

STATUS LNPUBLIC MQOpen(const char far *QueueName, DWORD Options, MQHANDLE far *retQueue) {
    if (STATUS fault = FaultCheck("MQOpen"))
        return fault;
    if (retQueue == nullptr)
        return ERR_BAD_PARAM;
    *retQueue = NULLHANDLE;
    std::string name;
    if (STATUS status = notes_internal::BeginNamedCall(QueueName, &name))
        return status;

    std::shared_ptr<Mapping> mapping;
    STATUS status = notes_internal::OpenMapping(name, &mapping);
    if (status == ERR_NO_SUCH_MQ && (Options & MQ_OPEN_CREATE) != 0) {
        status = notes_internal::CreateQueue(name, 0);
        // Another process may have been quicker; its queue will do.
        if (status == NOERROR || status == ERR_DUPLICATE_MQ)
            status = notes_internal::OpenMapping(name, &mapping);
    }
    if (status != NOERROR)
        return status;

    auto object = std::make_shared<notes_internal::QueueObject>();
    object->mapping = std::move(mapping);
    DHANDLE handle = notes_internal::RegisterHandle(HandleKind::Queue, object);
    if (handle == NULLHANDLE)
        return ERR_MEMORY;
    notes_internal::State &s = notes_internal::TheState();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.handles.insert(handle);
    }
    *retQueue = handle;
    return NOERROR;
}

STATUS LNPUBLIC MQClose(MQHANDLE Queue, DWORD Options) {
    if (STATUS fault = FaultCheck("MQClose"))
        return fault;
    (void)Options;
    std::shared_ptr<notes_internal::HandleObject> object;
    if (STATUS status = notes_internal::ReleaseHandle(HandleKind::Queue, Queue, &object))
        return status;
    object.reset();  // the mapping goes with its last handle
    notes_internal::State &s = notes_internal::TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handles.erase(Queue);
    notes_internal::PurgeExpiredLocked(s);
    return NOERROR;
}

STATUS LNPUBLIC MQPut(MQHANDLE Queue, WORD Priority, const char far *Buffer, WORD Length,
                      DWORD Options) {
    if (STATUS fault = FaultCheck("MQPut"))
        return fault;
    (void)Options;
    std::shared_ptr<Mapping> mapping;
    if (STATUS status = notes_internal::QueueOf(Queue, &mapping))
        return status;
    if (Length > MQ_MAX_MSGSIZE)
        return ERR_MQ_MSG_TOO_BIG;
    if (Buffer == nullptr && Length > 0)
        return ERR_BAD_PARAM;
    if (!mapping->Alive())
        return ERR_NO_SUCH_MQ;
    QueueFile *q = mapping->q;
    {
        QueueLock lock(q);
        if (lock.status() != NOERROR)
            return lock.status();
        if (q->quit.load() != 0)
            return ERR_MQ_QUITTING;
        if (STATUS status = notes_internal::mq::AppendMessage(q, Priority, Buffer, Length))
            return status;
        notes_internal::mq::BumpWakeSeq(q);
    }
    if (q->waiters.load() != 0)
        notes_internal::mq::WakeReaders(q);
    return NOERROR;
}

STATUS LNPUBLIC MQGet(MQHANDLE Queue, char far *Buffer, WORD BufLength, DWORD Options,
                      DWORD Timeout, WORD far *retMsgLength) {
    if (STATUS fault = FaultCheck("MQGet"))
        return fault;
    std::shared_ptr<Mapping> mapping;
    if (STATUS status = notes_internal::QueueOf(Queue, &mapping))
        return status;
    if (Buffer == nullptr && BufLength > 0)
        return ERR_BAD_PARAM;
    if (retMsgLength != nullptr)
        *retMsgLength = 0;

    const bool wait = Timeout > 0 || (Options & MQ_WAIT_FOR_MSG) != 0;
    const bool forever = wait && Timeout == 0;
    const long long deadline = notes_internal::NowUs() + 1000LL * Timeout;
    QueueFile *q = mapping->q;
    // Before the first look at the queue, so that no wake of this process is
    // missed; only a wait needs it.
    std::unique_ptr<notes_internal::LocalWaiter> waiter;
    bool wakeable = true;
    if (wait) {
        waiter.reset(new notes_internal::LocalWaiter(*mapping));
        wakeable = notes_internal::WatchCreatorEnd(mapping);
        if (notes_internal::IsAddInTask()) {
            wakeable = wakeable && notes_internal::StopWakesWaits() &&
                       notes_internal::event_thread::Start();
        }
    }

    // The runtime's end releases the handle and then ends the queues that
    // this process made: the end of the handle is what the caller is told.
    auto handleGone = [Queue] {
        std::shared_ptr<Mapping> still;
        return notes_internal::QueueOf(Queue, &still) != NOERROR;
    };
    auto ended = [&] { return handleGone() ? ERR_INVALID_HANDLE : ERR_NO_SUCH_MQ; };
    const bool foreignCreator = wait && q->creatorPid != getpid();
    for (;;) {
        if (!mapping->Alive())
            return ended();
        uint32_t seen;
        {
            QueueLock lock(q);
            if (lock.status() != NOERROR)
                return lock.status();
            if (q->quit.load() != 0)
                return ERR_MQ_QUITTING;
            if (q->count > 0)
                return notes_internal::mq::TakeFirstMessage(q, Buffer, BufLength, retMsgLength);
            if (!wait)
                return ERR_MQ_EMPTY;
            seen = q->wakeSeq.load();
            q->waiters.fetch_add(1);
        }
        // Looked at after the snapshot of wakeSeq: whatever changes from
        // here on also bumps it, so the sleep below cannot miss it.
        STATUS result = NOERROR;
        const long long now = notes_internal::NowUs();
        if (notes_internal::IsAddInTask() && notes_internal::StopRequested()) {
            result = ERR_MQ_TIMEOUT;
        } else if (handleGone()) {
            result = ERR_INVALID_HANDLE;
        } else if (foreignCreator && !mapping->Alive()) {
            // Its death may have been seen, and the word bumped, before
            // the snapshot. (The end of this process's own queues is the
            // end of their handles, just looked at.)
            result = ERR_NO_SUCH_MQ;
        } else if (!forever && now >= deadline) {
            result = ERR_MQ_TIMEOUT;
        } else {
            long sleepUs = forever ? -1 : static_cast<long>(deadline - now);
            if (!wakeable && (sleepUs < 0 || sleepUs > notes_internal::kUnwakeableSliceUs))
                sleepUs = notes_internal::kUnwakeableSliceUs;
            notes_internal::mq::SleepOnQueue(q, seen, sleepUs);
        }
        q->waiters.fetch_sub(1);
        if (result != NOERROR)
            return result;
    }
}

STATUS LNPUBLIC MQPutQuitMsg(MQHANDLE Queue) {
    if (STATUS fault = FaultCheck("MQPutQuitMsg"))
        return fault;
    std::shared_ptr<Mapping> mapping;
    if (STATUS status = notes_internal::QueueOf(Queue, &mapping))
        return status;
    return notes_internal::SetQuit(*mapping);
}

BOOL LNPUBLIC MQIsQuitPending(MQHANDLE Queue) {
    std::shared_ptr<Mapping> mapping;
    if (notes_internal::QueueOf(Queue, &mapping) != NOERROR)
        return FALSE;
    return mapping->q->quit.load() != 0 ? TRUE : FALSE;
}

WORD LNPUBLIC MQGetCount(MQHANDLE Queue) {
    std::shared_ptr<Mapping> mapping;
    if (notes_internal::QueueOf(Queue, &mapping) != NOERROR)
        return 0;
    if (!mapping->Alive())
        return 0;
    QueueLock lock(mapping->q);
    if (lock.status() != NOERROR)
        return 0;
    return static_cast<WORD>(mapping->q->count);
}

// Administration.

DWORD StandinMQList(StandinQueueInfo *entries, DWORD capacity) {
    if (!notes_internal::RuntimeStarted())
        return 0;
    notes_internal::EnsureHooks();
    std::string dir = notes_internal::QueueDirectory();
    if (dir.empty())
        return 0;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        std::string name;
        while (struct dirent *e = readdir(d)) {
            if (notes_internal::DecodeHexName(e->d_name, &name))
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    DWORD live = 0;
    for (const std::string &name : names) {
        std::shared_ptr<Mapping> mapping;
        if (notes_internal::OpenMapping(name, &mapping) != NOERROR)
            continue;
        QueueFile *q = mapping->q;
        StandinQueueInfo info{};
        {
            QueueLock lock(q);
            if (lock.status() != NOERROR)
                continue;
            name.copy(info.name, MQ_MAX_NAME);
            info.count = q->count;
            info.bytes = q->bytes;
            info.quota = q->quota;
            info.quitPending = q->quit.load() != 0 ? TRUE : FALSE;
            info.creatorPid = q->creatorPid;
            info.recoveries = static_cast<DWORD>(q->recoveries);
        }
        if (entries != nullptr && live < capacity)
            entries[live] = info;
        live++;
    }
    notes_internal::State &s = notes_internal::TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    notes_internal::PurgeExpiredLocked(s);
    return live;
}

STATUS StandinMQPeek(const char *queueName, StandinMQPeekProc proc, void *context) {
    std::string name;
    if (STATUS status = notes_internal::BeginNamedCall(queueName, &name))
        return status;
    if (proc == nullptr)
        return ERR_BAD_PARAM;
    std::shared_ptr<Mapping> mapping;
    if (STATUS status = notes_internal::OpenMapping(name, &mapping))
        return status;
    std::vector<notes_internal::mq::MessageCopy> messages;
    {
        QueueLock lock(mapping->q);
        if (lock.status() != NOERROR)
            return lock.status();
        if (STATUS status = notes_internal::mq::CopyMessages(mapping->q, &messages))
            return status;
    }
    mapping.reset();
    for (const auto &m : messages) {
        if (!proc(context, m.priority, m.bytes.data(), static_cast<WORD>(m.bytes.size())))
            break;
    }
    return NOERROR;
}

STATUS StandinMQSetQuitPending(const char *queueName) {
    std::string name;
    if (STATUS status = notes_internal::BeginNamedCall(queueName, &name))
        return status;
    std::shared_ptr<Mapping> mapping;
    if (STATUS status = notes_internal::OpenMapping(name, &mapping))
        return status;
    return notes_internal::SetQuit(*mapping);
}
