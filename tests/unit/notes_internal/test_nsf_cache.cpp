// The cache's thread and fork: a process that forks while the thread is at
// work must hand its child none of the locks the thread holds.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "nsf_cache.h"
#include "nsf_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the cache's thread does on the file the test names: it takes the
// lock that SQLite takes around every open and close of a file (as the
// thread's own close of the file does) and keeps it until the test has
// forked, or until long enough has passed that a fork which waits for the
// thread goes on without it.
struct Holder {
    std::mutex mutex;
    std::condition_variable changed;
    std::string name;  // "/held.nsf"
    bool entered = false;
    bool forked = false;
};
Holder g_holder;

void HoldWhileSweeping(const std::string &absPath) {
    std::unique_lock<std::mutex> lock(g_holder.mutex);
    const std::string &name = g_holder.name;
    if (absPath.size() < name.size() ||
        absPath.compare(absPath.size() - name.size(), name.size(), name) != 0)
        return;
    sqlite3_mutex *files = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1);
    sqlite3_mutex_enter(files);
    g_holder.entered = true;
    g_holder.changed.notify_all();
    g_holder.changed.wait_for(lock, std::chrono::seconds(3), [] { return g_holder.forked; });
    sqlite3_mutex_leave(files);
}

struct Way {
    const char *name;
    std::vector<std::string> ini;
    int files;  // made one after another, the first one held
};

void PrintTo(const Way &way, std::ostream *out) {
    *out << way.name;
}

class CacheForkTest : public nsf_test::NsfTest, public ::testing::WithParamInterface<Way> {
  protected:
    std::vector<std::string> IniLines() const override { return GetParam().ini; }
    void SetUp() override {
        NsfTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_holder.mutex);
            g_holder.name = "/held.nsf";
            g_holder.entered = g_holder.forked = false;
        }
        notes_internal::nsf::SetSweepHook(HoldWhileSweeping);
    }
    void TearDown() override {
        notes_internal::nsf::SetSweepHook(nullptr);
        NsfTest::TearDown();
    }
    // A database with a note in its log, closed: the cache keeps it.
    void MakeDb(const std::string &path) {
        DBHANDLE db = CreateAndOpen(path.c_str());
        StoreNote(db, {{"Subject", path}});
        ASSERT_NOERROR(NSFDbClose(db));
    }
};

TEST_P(CacheForkTest, AChildForkedWhileTheThreadClosesAFileUsesTheLibrary) {
    MakeDb("held.nsf");
    for (int i = 1; i < GetParam().files; i++)
        MakeDb("next" + std::to_string(i) + ".nsf");
    {
        std::unique_lock<std::mutex> lock(g_holder.mutex);
        ASSERT_TRUE(g_holder.changed.wait_for(lock, std::chrono::seconds(60), [] {
            return g_holder.entered;
        })) << "the thread never took the file";
    }
    const pid_t pid = nsf_test::StartChild([] {
        DBHANDLE db = NULLHANDLE;
        if (NSFDbOpen("held.nsf", &db) != NOERROR)
            return 1;
        const size_t notes = nsf_test::NoteIds(db).size();
        if (NSFDbClose(db) != NOERROR)
            return 2;
        return notes >= 2 ? 0 : 3;  // the icon note and the one stored
    });
    {
        std::lock_guard<std::mutex> lock(g_holder.mutex);
        g_holder.forked = true;
        g_holder.changed.notify_all();
    }
    EXPECT_EQ(nsf_test::AwaitChild(pid, Clock::now() + std::chrono::seconds(60)), 0)
        << "-2: the child hung";
}

INSTANTIATE_TEST_SUITE_P(Ways, CacheForkTest,
                         ::testing::Values(Way{"BeyondTheBound", {"StandinDbCacheFiles=1"}, 2},
                                           Way{"TimeUp", {"StandinDbCacheSeconds=1"}, 1}),
                         [](const ::testing::TestParamInfo<Way> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
