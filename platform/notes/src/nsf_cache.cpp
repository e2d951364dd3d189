#include "nsf_cache.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <set>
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

// The files, the queue of unused ones, and the thread that closes them when
// their time is up. Files are destroyed (their connections closed) outside
// the lock.
class FileCache {
  public:
    using Files = std::vector<std::shared_ptr<DbFile>>;

    static FileCache &Instance() {
        static FileCache *cache = [] {
            auto *made = new FileCache;
            pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                           [] {
                               Instance().mutex_.unlock();
                               Instance().forked_ = true;
                           });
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
            if (folding_.size() < bound && !oldest->LogEmpty()) {
                doomed->pop_back();
                folding_.push_back(std::move(oldest));
                wake = true;
            }
        }
        if (!sweeper_)
            sweeper_.reset(new std::thread([this] { Sweep(); }));
        else if (wake)
            wake_->notify_one();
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
        std::unique_ptr<std::thread> sweeper;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Settle();
            stopping_ = true;
            sweeper = std::move(sweeper_);
            wake_->notify_one();
        }
        if (sweeper)
            sweeper->join();
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        while (!files_.empty())
            Unmap(files_.begin()->second, doomed);
        doomed->insert(doomed->end(), folding_.begin(), folding_.end());
        folding_.clear();
        settled_ = false;
    }

  private:
    FileCache() : wake_(new std::condition_variable) {}

    // A forked child takes nothing over: not the files (their connections
    // are the parent's), not the thread (it does not run here).
    void Settle() {
        if (forked_) {
            forked_ = false;
            (void)sweeper_.release();
            (void)wake_.release();
            wake_.reset(new std::condition_variable);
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

    // Closes the files handed over and those whose time is up, each with
    // its log folded into it first; sleeps until the next one's time.
    void Sweep() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            Files doomed;
            doomed.swap(folding_);
            const auto now = std::chrono::steady_clock::now();
            const auto keep = std::chrono::seconds(seconds_);
            while (!waiting_.empty() && waiting_.front()->idleSince_ + keep <= now)
                Unmap(waiting_.front(), &doomed);
            if (!doomed.empty()) {
                lock.unlock();
                for (auto &file : doomed) {
                    file->FoldLog();
                    file.reset();
                }
                lock.lock();
                continue;
            }
            if (waiting_.empty())
                wake_->wait(lock);
            else
                wake_->wait_until(lock, waiting_.front()->idleSince_ + keep);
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
    std::unique_ptr<std::condition_variable> wake_;
    std::unique_ptr<std::thread> sweeper_;
    bool stopping_ = false;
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

void CloseCachedFiles() {
    FileCache::Files doomed;
    FileCache::Instance().Clear(&doomed);
}

}  // namespace nsf
}  // namespace notes_internal
