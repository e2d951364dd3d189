#include "nsf_cache.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "ini_file.h"
#include "nsf_sql.h"
#include "nsf_store.h"
#include "os_error.h"
#include "runtime_state.h"

namespace notes_internal {
namespace nsf {

namespace {

bool SameTime(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileId SideFile(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return FileId();
    return FileId{st.st_dev, st.st_ino};
}

int IniNumber(const char *key, int fallback) {
    std::string ini = IniPath();
    if (ini.empty())
        return fallback;
    auto value = IniGet(ini, key);
    if (!value || value->empty())
        return fallback;
    char *end = nullptr;
    long parsed = std::strtol(value->c_str(), &end, 10);
    if (end == value->c_str() || parsed < 0 || parsed > 1000000)
        return fallback;
    return static_cast<int>(parsed);
}

// Each unused file keeps one connection: its file, its log and the log's
// index.
constexpr long kDescriptorsPerFile = 3;

int FileBound() {
    long files = IniNumber("StandinDbCacheFiles", 200);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        long most = static_cast<long>(limit.rlim_cur) / 2 / kDescriptorsPerFile;
        if (files > most)
            files = most;
    }
    return static_cast<int>(files);
}

}  // namespace

bool FileStamp::operator==(const FileStamp &o) const {
    return id == o.id && size == o.size && SameTime(mtime, o.mtime) && SameTime(ctime, o.ctime) &&
           wal == o.wal && shm == o.shm;
}

STATUS StampFile(const std::string &absPath, bool sides, FileStamp *out) {
    struct stat st {};
    if (stat(absPath.c_str(), &st) != 0)
        return errno == EACCES ? ERR_ACCESS_DENIED : ERR_NOEXIST;
    if (!S_ISREG(st.st_mode))
        return ERR_NOT_NSF;
    *out = FileStamp();
    out->id = FileId{st.st_dev, st.st_ino};
    out->size = st.st_size;
    out->mtime = st.st_mtim;
    out->ctime = st.st_ctim;
    if (sides) {
        out->wal = SideFile(absPath + "-wal");
        out->shm = SideFile(absPath + "-shm");
    }
    return NOERROR;
}

std::atomic<void (*)(const std::string &)> g_sweepHook{nullptr};

// The files, the queue of unused ones, and the thread that closes them when
// their time is up. Files are destroyed (their connections closed) outside
// the lock.
//
// A fork waits until the thread is parked in its wait and keeps it there
// until fork returns: whatever the thread takes while it works (SQLite's
// locks, the allocator's, a file's) is then free, so the child inherits
// none of them held. The thread works on one file at a time, so a fork
// waits for one fold at most.
class FileCache {
  public:
    using Files = std::vector<std::shared_ptr<DbFile>>;

    static FileCache &Instance() {
        static FileCache *cache = [] {
            auto *made = new FileCache;
            pthread_atfork([] { Instance().BeforeFork(); }, [] { Instance().AfterForkParent(); },
                           [] { Instance().AfterForkChild(); });
            return made;
        }();
        return *cache;
    }

    std::shared_ptr<DbFile> Find(FileStamp stamp, Files *doomed) {
        std::lock_guard<std::mutex> lock(mutex_);
        Settle();
        auto it = files_.find(stamp.id);
        if (it == files_.end())
            return nullptr;
        std::shared_ptr<DbFile> file = it->second;
        // The side files of the path that the file's connections use.
        stamp.wal = SideFile(file->absPath_ + "-wal");
        stamp.shm = SideFile(file->absPath_ + "-shm");
        if (!(file->stamp_ == stamp)) {
            Retire(file, doomed);
            return nullptr;
        }
        return Lease(file);
    }

    std::shared_ptr<DbFile> Adopt(std::shared_ptr<DbFile> file, Files *doomed) {
        std::lock_guard<std::mutex> lock(mutex_);
        Settle();
        auto it = files_.find(file->stamp_.id);
        if (it != files_.end()) {
            if (it->second->stamp_ == file->stamp_) {
                doomed->push_back(std::move(file));  // another thread was quicker
                return Lease(it->second);
            }
            Retire(it->second, doomed);
        }
        file->current_ = true;
        files_[file->stamp_.id] = file;
        return Lease(file);
    }

    void Retire(const DbFile *file, Files *doomed) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(file->stamp_.id);
        if (it != files_.end() && it->second.get() == file)
            Retire(it->second, doomed);
    }

    void Return(std::shared_ptr<DbFile> file, Files *doomed,
                std::vector<std::unique_ptr<Connection>> *spare) {
        std::lock_guard<std::mutex> lock(mutex_);
        Settle();
        if (--file->leases_ > 0)
            return;
        if (!file->current_) {
            auto retired = retired_.find(file->stamp_.id);
            if (retired != retired_.end())
                retired_.erase(retired);
            doomed->push_back(std::move(file));
            return;
        }
        if (maxFiles_ == 0 || seconds_ == 0) {
            Unmap(file, doomed);
            return;
        }
        file->TrimPool(spare);
        file->waiting_ = true;
        file->idleSince_ = std::chrono::steady_clock::now();
        waiting_.push_back(file);
        // A file beyond the bound whose log holds pages goes to the thread,
        // which folds the log into the file before it closes it (so that
        // no request waits for the flush, and the next open of the file
        // need not read the log); one with an empty log closes here. Should
        // the thread fall behind, files close here as they are.
        const size_t bound = static_cast<size_t>(maxFiles_);
        bool wake = waiting_.size() == 1;
        while (waiting_.size() > bound) {
            std::shared_ptr<DbFile> oldest = waiting_.front();
            Unmap(oldest, doomed);
            if (folding_.size() + inHand_ < bound && !oldest->LogEmpty()) {
                doomed->pop_back();
                folding_.push_back(std::move(oldest));
                wake = true;
            }
        }
        if (!sweeper_.joinable() && !stopping_)
            StartSweeper();
        else if (wake)
            wake_.notify_one();
    }

    STATUS Vacate(const FileId &id, Files *doomed) {
        std::lock_guard<std::mutex> lock(mutex_);
        Settle();
        if (retired_.count(id) > 0)
            return ERR_DB_BUSY;
        auto it = files_.find(id);
        if (it == files_.end())
            return NOERROR;
        if (it->second->leases_ > 0)
            return ERR_DB_BUSY;
        Unmap(it->second, doomed);
        return NOERROR;
    }

    void Clear(Files *doomed) {
        std::thread sweeper;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Settle();
            stopping_ = true;
            sweeper = std::move(sweeper_);
            wake_.notify_one();
        }
        const bool joined = sweeper.joinable();
        if (joined)
            sweeper.join();
        std::lock_guard<std::mutex> lock(mutex_);
        if (joined) {
            running_--;  // it ended: a fork may go on
            parked_.notify_all();
        }
        stopping_ = false;
        while (!files_.empty())
            Unmap(files_.begin()->second, doomed);
        doomed->insert(doomed->end(), folding_.begin(), folding_.end());
        folding_.clear();
        settled_ = false;
    }

  private:
    FileCache() = default;

    void BeforeFork() {
        std::unique_lock<std::mutex> lock(mutex_);
        forks_++;
        parked_.wait(lock, [this] { return running_ == 0; });
        lock.release();  // held across the fork
    }
    void AfterForkParent() {
        forks_--;
        mutex_.unlock();
        wake_.notify_one();
    }
    // The thread stayed with the parent, and with it every wait on the
    // condition variables: they are made anew, never destroyed (a wait
    // that never ends here would hold up the destruction). One is started
    // again when the child hands the cache a file.
    void AfterForkChild() {
        new (&sweeper_) std::thread;
        new (&wake_) std::condition_variable;
        new (&parked_) std::condition_variable;
        running_ = 0;
        forks_ = 0;
        inHand_ = 0;
        stopping_ = false;  // the end under way is the parent's
        forked_ = true;
        mutex_.unlock();
    }

    void StartSweeper() {
        try {
            sweeper_ = std::thread([this] { Sweep(); });
        } catch (const std::system_error &) {
            return;  // files wait for the next return, which tries again
        }
        running_++;  // until it first parks: a fork waits for its start too
    }

    // A forked child takes nothing over: not the files (their connections
    // are the parent's).
    void Settle() {
        if (forked_) {
            forked_ = false;
            for (auto &entry : files_) {
                entry.second->current_ = false;
                entry.second->waiting_ = false;
            }
            // Dropped without closing: ~DbFile leaves a parent's
            // connections alone.
            files_.clear();
            waiting_.clear();
            folding_.clear();
            retired_.clear();
        }
        if (!settled_) {
            maxFiles_ = FileBound();
            seconds_ = IniNumber("StandinDbCacheSeconds", 300);
            settled_ = true;
        }
    }

    std::shared_ptr<DbFile> Lease(const std::shared_ptr<DbFile> &file) {
        if (file->leases_++ == 0 && file->waiting_) {
            file->waiting_ = false;
            waiting_.remove(file);
        }
        struct Holder {
            std::shared_ptr<DbFile> file;
            ~Holder() {
                Files doomed;
                std::vector<std::unique_ptr<Connection>> spare;
                Instance().Return(std::move(file), &doomed, &spare);
            }
        };
        auto holder = std::make_shared<Holder>();
        holder->file = file;
        return std::shared_ptr<DbFile>(holder, file.get());
    }

    // No later open gets the file; its users keep it until they let go.
    void Retire(std::shared_ptr<DbFile> file, Files *doomed) {
        if (file->leases_ > 0) {
            files_.erase(file->stamp_.id);
            file->current_ = false;
            retired_.insert(file->stamp_.id);
            return;
        }
        Unmap(file, doomed);
    }

    void Unmap(std::shared_ptr<DbFile> file, Files *doomed) {
        if (file->waiting_) {
            file->waiting_ = false;
            waiting_.remove(file);
        }
        file->current_ = false;
        auto it = files_.find(file->stamp_.id);
        if (it != files_.end() && it->second == file)
            files_.erase(it);
        doomed->push_back(std::move(file));
    }

    // The next file for the thread: one handed over, else the oldest whose
    // time is up; null when none is due.
    std::shared_ptr<DbFile> NextDue() {
        if (!folding_.empty()) {
            std::shared_ptr<DbFile> file = std::move(folding_.front());
            folding_.erase(folding_.begin());
            return file;
        }
        if (waiting_.empty() || waiting_.front()->idleSince_ + std::chrono::seconds(seconds_) >
                                    std::chrono::steady_clock::now())
            return nullptr;
        Files doomed;
        Unmap(waiting_.front(), &doomed);
        return std::move(doomed.back());
    }

    // Closes the files handed over and those whose time is up, one at a
    // time, each with its log folded into it first; sleeps until the next
    // one's time, or while a fork is under way.
    void Sweep() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            std::shared_ptr<DbFile> file;
            if (forks_ == 0)
                file = NextDue();
            if (file) {
                inHand_ = 1;
                lock.unlock();
                if (auto hook = g_sweepHook.load())
                    hook(file->absPath_);
                file->FoldLog();
                file.reset();
                lock.lock();
                inHand_ = 0;
                continue;
            }
            running_--;
            parked_.notify_all();
            if (waiting_.empty() || forks_ > 0)
                wake_.wait(lock);
            else
                wake_.wait_until(lock,
                                 waiting_.front()->idleSince_ + std::chrono::seconds(seconds_));
            running_++;
        }
    }

    std::mutex mutex_;
    bool forked_ = false;
    bool settled_ = false;
    int maxFiles_ = 0;
    int seconds_ = 0;
    std::map<FileId, std::shared_ptr<DbFile>> files_;  // the current one of each file
    std::list<std::shared_ptr<DbFile>> waiting_;       // unused, least recently used first
    Files folding_;                                    // beyond the bound, for the thread
    std::multiset<FileId> retired_;                    // changed files still in use
    size_t inHand_ = 0;                                // the file the thread works on
    std::condition_variable wake_;                     // the thread's
    std::thread sweeper_;
    bool stopping_ = false;
    // Threads of the cache outside their wait (starting, working, ending),
    // and the forks under way, which wait until none is.
    int running_ = 0;
    int forks_ = 0;
    std::condition_variable parked_;
};

std::shared_ptr<DbFile> CachedFile(const FileStamp &stamp) {
    FileCache::Files doomed;
    return FileCache::Instance().Find(stamp, &doomed);
}

std::shared_ptr<DbFile> AdoptFile(std::shared_ptr<DbFile> file) {
    FileCache::Files doomed;
    return FileCache::Instance().Adopt(std::move(file), &doomed);
}

void RetireFile(const DbFile *file) {
    FileCache::Files doomed;
    FileCache::Instance().Retire(file, &doomed);
}

STATUS VacateFile(const std::string &absPath) {
    FileStamp stamp;
    if (StampFile(absPath, false, &stamp) != NOERROR)
        return NOERROR;
    FileCache::Files doomed;
    return FileCache::Instance().Vacate(stamp.id, &doomed);
}

void SetSweepHook(void (*hook)(const std::string &absPath)) {
    g_sweepHook.store(hook);
}

void CloseCachedFiles() {
    FileCache::Files doomed;
    FileCache::Instance().Clear(&doomed);
}

}  // namespace nsf
}  // namespace notes_internal
