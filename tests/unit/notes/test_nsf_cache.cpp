// The cache of open database files: a file closed by its last handle stays
// open for a while, and every later open must still see the file as it is,
// whatever another process did to it meanwhile.
#include <dirent.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "nsf_profile.h"
#include "nsf_raw_sqlite.h"
#include "nsf_test_util.h"
#include "os_error.h"

namespace {

using test_support::ReadFile;
using test_support::WriteFile;

// The database files this process has open, by the paths the kernel gives
// (" (deleted)" after a removed one).
std::set<std::string> HeldFiles() {
    // Each entry under /proc/self/fd is a link to what that descriptor has open. Entries that are
    // not links, such as "." and "..", make readlink fail and are skipped.
    std::set<std::string> held;
    // When opendir fails, dir stays null, the loop never runs and an empty set comes back.
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr) {
        struct dirent *entry = readdir(dir);
        if (entry == nullptr)
            break;
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not end the buffer with a zero, so the path is built from the n bytes it
        // returned, with one byte of the buffer kept spare.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string path(target, static_cast<size_t>(n));
        // The ".nsf-" test keeps side files out of the set: "/data/a.nsf-wal" is dropped while
        // "/data/a.nsf", or "/data/a.nsf (deleted)", is kept.
        if (path.find(".nsf") != std::string::npos && path.find(".nsf-") == std::string::npos)
            held.insert(path);
    }
    if (dir != nullptr)
        closedir(dir);
    return held;
}

// Runs a program to its end; its exit code, -1 when it did not exit.
int RunProgram(const std::vector<std::string> &args) {
    pid_t pid = fork();
    // Child side of the fork. If execv fails, _exit(127) ends the child at once, so it never runs
    // on into the rest of the test.
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait and a child killed by a signal all give -1, so 0 means only a
    // clean exit with code 0.
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until the condition holds, for as long as a busy machine may need;
// false when it never did.
template <class Condition>
bool Eventually(Condition condition) {
    // The condition is tried before any sleep, so one that already holds returns true at once.
    // After that it is polled every 20 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class CacheTest : public nsf_test::NsfTest {
  protected:
    // A database whose profile "Cache" holds "Value", closed.
    void MakeDb(const std::string &path, const std::string &value) {
        // The file ends closed, which per the file's note leaves the cache holding it. An ASSERT
        // failure here returns only from this helper.
        DBHANDLE db = CreateAndOpen(path.c_str());
        ASSERT_NOERROR(WriteValue(db, value));
        ASSERT_NOERROR(NSFDbClose(db));
    }
    STATUS WriteValue(DBHANDLE db, const std::string &value) {
        NOTEHANDLE profile = NULLHANDLE;
        // Each step runs only when the one before it succeeded. The profile is closed whether the
        // update worked or not, and the first failing status is returned.
        STATUS status = NSFProfileOpen(db, "Cache", 5, nullptr, 0, TRUE, &profile);
        if (status == NOERROR)
            status = NSFItemSetText(profile, "Value", value.data(), MAXWORD);
        if (status == NOERROR)
            status = NSFNoteUpdate(profile, 0);
        if (profile != NULLHANDLE)
            NSFNoteClose(profile);
        return status;
    }
    // The open's status, and the value when it opened.
    STATUS ReadValue(const std::string &path, std::string *value) {
        // Cleared first so that a failed open or read leaves "" behind, which the cases that
        // expect no value compare against.
        value->clear();
        DBHANDLE db = NULLHANDLE;
        // An open that fails returns its status unchanged, e.g. ERR_NOEXIST for a deleted file.
        if (STATUS status = NSFDbOpen(path.c_str(), &db))
            return status;
        WORD type = 0;
        BLOCKID block{};
        DWORD length = 0;
        STATUS status =
            NSFProfileGetField(db, "Cache", 5, nullptr, 0, "Value", 5, &type, &block, &length);
        if (status == NOERROR) {
            const char *p = OSLockBlock(char, block);
            // The first two bytes of the block come before the text and are counted in length, so
            // both are skipped: a length of 5 gives a 3-byte value.
            value->assign(p + 2, length - 2);
            OSUnlockBlock(block);
            // The block belongs to the caller once the read is done, so it is unlocked and then
            // its pool is freed.
            OSMemFree(block.pool);
        }
        NSFDbClose(db);
        return status;
    }
    bool Held(const std::string &name) {
        for (const std::string &path : HeldFiles()) {
            // rfind(x, 0) == 0 is a prefix test, so a removed file whose kernel path ends in "
            // (deleted)" still counts as held.
            if (path.rfind(dataFile(name), 0) == 0)
                return true;
        }
        return false;
    }
    int Helper(std::vector<std::string> args) {
        // The helper program's path becomes argv[0], ahead of the given words.
        args.insert(args.begin(), CACHE_HELPER);
        return RunProgram(args);
    }
};

TEST_F(CacheTest, EveryWayAnotherProcessChangesAFileIsSeenAtTheNextOpen) {
    // The bytes of another database, for the changes that put them in place.
    MakeDb("other.nsf", "other");
    const std::string other = dataFile("other.bin");
    WriteFile(other, nsf_test::CheckpointedBytes(dataFile("other.nsf")));

    struct Case {
        const char *name;
        std::vector<std::string> before;  // run first, when not empty
        std::vector<std::string> change;  // "DB" stands for the file, "INI" for notes.ini
        STATUS status;
        const char *value;
    };
    // For each case, the status and value the next open must give after another process changed
    // the held file.
    const Case cases[] = {
        {"written through SQLite", {}, {"write", "INI", "DB", "two"}, NOERROR, "two"},
        {"rewritten in place, its side files removed",
         {},
         {"copy", other, "DB", "--sides"},
         NOERROR,
         "other"},
        {"rewritten in place, its empty log kept",
         {"sql", "DB", "PRAGMA wal_checkpoint(TRUNCATE)"},
         {"copy", other, "DB"},
         NOERROR,
         "other"},
        {"replaced by rename", {}, {"replace", other, "DB"}, NOERROR, "other"},
        {"deleted", {}, {"delete", "DB"}, ERR_NOEXIST, ""},
        {"deleted and made anew", {}, {"recreate", "INI", "DB", "fresh"}, NOERROR, "fresh"},
        {"upgraded by a newer program",
         {},
         {"sql", "DB", "PRAGMA user_version=99"},
         ERR_DB_NEWER_SCHEMA,
         ""},
        {"a table dropped", {}, {"sql", "DB", "DROP TABLE acl_roles"}, ERR_DB_DAMAGED, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, case0.nsf, case1.nsf and so on, so a file one case left
        // held or broken cannot touch the next one.
        const std::string name = "case" + std::to_string(n++) + ".nsf";
        MakeDb(name, "one");
        std::string value;
        // This open and close is what leaves the file held; the check after it proves the cache
        // kept it.
        ASSERT_NOERROR(ReadValue(name, &value));
        ASSERT_EQ(value, "one");
        ASSERT_TRUE(Held(name)) << "the cache holds the closed file";
        // "before" runs first and is skipped when it is empty. In each word list "DB" becomes the
        // file's full path and "INI" the notes.ini path, so {"write","INI","DB","two"} runs the
        // helper as write <ini> <dir>/case0.nsf two.
        for (const auto *args : {&c.before, &c.change}) {
            std::vector<std::string> words = *args;
            for (std::string &word : words)
                word = word == "DB" ? dataFile(name) : word == "INI" ? iniPath() : word;
            if (!words.empty()) {
                // Exit code 0 shows the helper finished its change even though this process still
                // holds the file.
                ASSERT_EQ(Helper(words), 0) << "another process is not held back";
            }
        }
        // The held connection must not answer with old content. The deleted case expects
        // ERR_NOEXIST with the value left at "".
        EXPECT_EQ(ReadValue(name, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
}

// The value is still only in the held file's log. notesctl check and a raw query from another
// process must both find it there.
TEST_F(CacheTest, AFileTheCacheHoldsIsCheckedByAnotherProcessWithItsLog) {
    MakeDb("held.nsf", "one");
    ASSERT_TRUE(Held("held.nsf"));
    ASSERT_FALSE(ReadFile(dataFile("held.nsf-wal")).empty()) << "the log holds the value";
    EXPECT_EQ(RunProgram({NOTESCTL, "check", dataDir(), "held.nsf"}), 0);
    EXPECT_EQ(
        Helper({"query", dataFile("held.nsf"),
                "SELECT CAST(value AS TEXT) FROM items WHERE CAST(name AS TEXT)='Value'", "one"}),
        0)
        << "another process reads the value through the log";
}

// The child opens the file while the parent's cache holds it, and writes through its own
// connection. The parent must then read the child's write and write on its own connection.
TEST_F(CacheTest, AForkedChildOpensItsOwnConnectionsAndLeavesTheParentsAlone) {
    MakeDb("fork.nsf", "one");
    ASSERT_TRUE(Held("fork.nsf"));
    const int code = nsf_test::InChild([&] {
        DBHANDLE db = NULLHANDLE;
        if (NSFDbOpen("fork.nsf", &db) != NOERROR)
            return 1;
        STATUS status = WriteValue(db, "child");
        NSFDbClose(db);
        return status == NOERROR ? 0 : 2;
    });
    ASSERT_EQ(code, 0);
    std::string value;
    EXPECT_NOERROR(ReadValue("fork.nsf", &value));
    EXPECT_EQ(value, "child");
    DBHANDLE db = NULLHANDLE;
    ASSERT_NOERROR(NSFDbOpen("fork.nsf", &db));
    EXPECT_NOERROR(WriteValue(db, "parent"));  // on the parent's connection
    EXPECT_NOERROR(NSFDbClose(db));
    EXPECT_NOERROR(ReadValue("fork.nsf", &value));
    EXPECT_EQ(value, "parent");
}

// Three spellings reach one file: backslashes in another case, a symlink, and an absolute path
// with "./". Each write is read back through the canonical name.
TEST_F(CacheTest, EverySpellingOfAPathSharesOneOpenFile) {
    MakeDb("Mail/Spelled.nsf", "one");
    ASSERT_EQ(symlink(dataFile("Mail/Spelled.nsf").c_str(), dataFile("link.nsf").c_str()), 0);
    for (const std::string &path : {std::string("mail\\SPELLED.NSF"), std::string("link.nsf"),
                                    dataFile("Mail/./Spelled.nsf")}) {
        SCOPED_TRACE(path);
        DBHANDLE db = NULLHANDLE;
        ASSERT_NOERROR(NSFDbOpen(path.c_str(), &db));
        EXPECT_NOERROR(WriteValue(db, path));
        EXPECT_NOERROR(NSFDbClose(db));
        std::string value;
        EXPECT_NOERROR(ReadValue("Mail/Spelled.nsf", &value));
        EXPECT_EQ(value, path);
    }
    EXPECT_EQ(HeldFiles().size(), 1u) << "one connection for every spelling";
}

TEST_F(CacheTest, AFileHeldUnusedIsMadeAnewInUseItIsBusy) {
    MakeDb("made.nsf", "one");
    ASSERT_TRUE(Held("made.nsf"));
    // NSFDbCreate on a file held only by the cache makes it anew, so the later read finds no
    // profile. With a handle open, as below, the create fails busy.
    ASSERT_NOERROR(NSFDbCreate("made.nsf", DBCLASS_NOTEFILE, TRUE));
    std::string value;
    EXPECT_EQ(ReadValue("made.nsf", &value), ERR_ITEM_NOT_FOUND) << "the new file has no profile";

    DBHANDLE db = NULLHANDLE;
    ASSERT_NOERROR(NSFDbOpen("made.nsf", &db));
    EXPECT_EQ(NSFDbCreate("made.nsf", DBCLASS_NOTEFILE, TRUE), ERR_DB_BUSY);
    EXPECT_NOERROR(NSFDbClose(db));
}

// The bounds, from notes.ini.
class CacheBoundTest : public CacheTest {
  protected:
    // Lines the fixture writes into notes.ini before the library starts.
    std::vector<std::string> IniLines() const override { return {"StandinDbCacheFiles=3"}; }
};

// Files bound0 to bound7 are closed in order, so with a bound of 3 the cache holds bound5, bound6
// and bound7. Reopening bound2 makes it the most recent, which pushes bound5 out and leaves {2, 6,
// 7}. Eventually allows for closes done later by the cache's thread.
TEST_F(CacheBoundTest, AtMostTheBoundOfUnusedFilesStaysOpenTheLeastRecentlyUsedGoFirst) {
    for (int i = 0; i < 8; i++)
        MakeDb("bound" + std::to_string(i) + ".nsf", "one");
    std::string value;
    ASSERT_NOERROR(ReadValue("bound2.nsf", &value));  // used again: it stays
    const std::set<std::string> kept = {dataFile("bound2.nsf"), dataFile("bound6.nsf"),
                                        dataFile("bound7.nsf")};
    EXPECT_TRUE(Eventually([&] { return HeldFiles() == kept; }))
        << HeldFiles().size() << " files held";
}

class NoCacheTest : public CacheTest {
  protected:
    std::vector<std::string> IniLines() const override { return {"StandinDbCacheFiles=0"}; }
};

TEST_F(NoCacheTest, ABoundOfNoFilesClosesEachWithItsLastHandle) {
    MakeDb("none.nsf", "one");
    // With a bound of 0, nothing is held after the close that MakeDb does, nor after the open and
    // close of the read.
    EXPECT_TRUE(HeldFiles().empty());
    std::string value;
    EXPECT_NOERROR(ReadValue("none.nsf", &value));
    EXPECT_EQ(value, "one");
    EXPECT_TRUE(HeldFiles().empty());
}

// Many files handed to the cache's thread at once: a fork while it folds
// and closes them must hand the child none of the locks it takes.
class CacheForkTest : public CacheTest {
  protected:
    // With 32 files and a bound of 16, each round's closes hand 16 files to the cache's thread.
    std::vector<std::string> IniLines() const override { return {"StandinDbCacheFiles=16"}; }
};

TEST_F(CacheForkTest, ChildrenForkedWhileTheThreadFoldsLogsUseTheLibrary) {
    constexpr int kFiles = 32;
    // 16 children fork while that thread may still be working on the 16 files it was handed.
    constexpr int kChildren = 16;
    auto name = [](int i) { return "fork" + std::to_string(i) + ".nsf"; };
    for (int i = 0; i < kFiles; i++)
        MakeDb(name(i), "start");
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round writes a new value, so a child that reads stale content fails with exit code
        // 2.
        const std::string value = "round" + std::to_string(round);
        // Each file written and closed: the older half goes to the thread
        // with pages in its log.
        for (int i = 0; i < kFiles; i++) {
            DBHANDLE db = NULLHANDLE;
            ASSERT_NOERROR(NSFDbOpen(name(i).c_str(), &db));
            EXPECT_NOERROR(WriteValue(db, value));
            ASSERT_NOERROR(NSFDbClose(db));
        }
        std::vector<pid_t> children;
        for (int c = 0; c < kChildren; c++) {
            children.push_back(nsf_test::StartChild([&] {
                std::string read;
                STATUS status = ReadValue(name(c), &read);
                // Exit code 1 means the read failed and 2 means a wrong value; AwaitChild reports
                // -2 for a child that hung.
                return status != NOERROR ? 1 : read == value ? 0 : 2;
            }));
        }
        // One deadline is shared by every child of the round, so the whole round waits at most 60
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (size_t c = 0; c < children.size(); c++) {
            EXPECT_EQ(nsf_test::AwaitChild(children[c], deadline), 0)
                << "child " << c << " (-2: it hung)";
        }
    }
}

class CacheTimeTest : public CacheTest {
  protected:
    // Held files are closed one second after their last use.
    std::vector<std::string> IniLines() const override { return {"StandinDbCacheSeconds=1"}; }
};

TEST_F(CacheTimeTest, AnUnusedFileIsClosedWhenItsTimeIsUpWithItsLogFolded) {
    MakeDb("timed.nsf", "one");
    ASSERT_TRUE(Held("timed.nsf"));
    // The log holds the value before the timeout; after the close it must be empty, with the value
    // folded into the file and still readable.
    ASSERT_FALSE(ReadFile(dataFile("timed.nsf-wal")).empty());
    EXPECT_TRUE(Eventually([&] { return HeldFiles().empty(); }));
    EXPECT_TRUE(ReadFile(dataFile("timed.nsf-wal")).empty())
        << "the file was unchanged: its log went into it";
    std::string value;
    EXPECT_NOERROR(ReadValue("timed.nsf", &value));
    EXPECT_EQ(value, "one");
}

}  // namespace
