/*
 * Tests the string and integer settings kept in the fixture's settings file: reads that ignore key
 * case, truncation to the caller's buffer, rewrites in place, removal by an empty value, changes
 * made by another process, and concurrent writers. The fixture seeds the file with the lines from
 * IniLines.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "os_env.h"
#include "os_error.h"
#include "test_support.h"

namespace {

class EnvTest : public test_support::DataDirTest {
    // The lowercase hcrdirectory line comes after HCRDirectory so reads can show the first match
    // wins. The "junk line" has no '=' and must survive rewrites.
    std::vector<std::string> IniLines() const override {
        return {"HCRDirectory=apps\\hcr", "HCRSetup= 2x", "Negative=-17", "Empty=",
                "hcrdirectory=later",     "junk line"};
    }
};

TEST_F(EnvTest, ReadsKeysWithoutRegardToCase) {
    char value[64] = "sentinel";
    EXPECT_TRUE(OSGetEnvironmentString("hcrdirectory", value, sizeof value));
    EXPECT_STREQ(value, "apps\\hcr") << "the first line of a key counts";
    // Reset so the empty result below proves that a failed lookup clears the buffer.
    strcpy(value, "sentinel");
    EXPECT_FALSE(OSGetEnvironmentString("Missing", value, sizeof value));
    EXPECT_STREQ(value, "");
    // A key with nothing after '=' is found, returning true, but yields an empty string, unlike a
    // missing key.
    EXPECT_TRUE(OSGetEnvironmentString("Empty", value, sizeof value));
    EXPECT_STREQ(value, "");
}

TEST_F(EnvTest, CutsValuesToTheBuffer) {
    char value[6];
    memset(value, 'x', sizeof value);
    // A size of 5 leaves room for four characters and the terminator. Byte 5 still holding 'x'
    // shows nothing is written past that size.
    EXPECT_TRUE(OSGetEnvironmentString("HCRDirectory", value, 5));
    EXPECT_STREQ(value, "apps");
    EXPECT_EQ(value[5], 'x');
}

TEST_F(EnvTest, IntegerReads) {
    struct Case {
        const char *key;
        int expected;
    } cases[] = {
        {"HCRSetup", 2}, {"Negative", -17}, {"Empty", 0}, {"Missing", 0}, {"HCRDirectory", 0}};
    // " 2x" reads as 2, so leading blanks and trailing junk are tolerated. Non-numeric, empty and
    // missing values all read as 0 through both readers.
    for (const Case &c : cases) {
        EXPECT_EQ(OSGetEnvironmentInt(c.key), c.expected) << c.key;
        EXPECT_EQ(OSGetEnvironmentLong(c.key), c.expected) << c.key;
    }
}

TEST_F(EnvTest, WritesKeepOtherLinesAndReplaceInPlace) {
    // A lowercase key replaces the HCRSetup line where it stands, spelled as given, and an unknown
    // key is added.
    OSSetEnvironmentInt("hcrsetup", 0);
    OSSetEnvironmentVariable("NewKey", "new value");
    EXPECT_EQ(OSGetEnvironmentInt("HCRSetup"), 0);
    char value[64];
    EXPECT_TRUE(OSGetEnvironmentString("NEWKEY", value, sizeof value));
    EXPECT_STREQ(value, "new value");
    std::string ini = test_support::ReadFile(iniPath());
    EXPECT_NE(ini.find("[Notes]\n"), std::string::npos);
    EXPECT_NE(ini.find("junk line\n"), std::string::npos);
    EXPECT_NE(ini.find("hcrsetup=0\n"), std::string::npos);
    EXPECT_EQ(ini.find("HCRSetup= 2x"), std::string::npos);
    EXPECT_LT(ini.find("hcrsetup=0"), ini.find("Negative=")) << "the key moved";

    // An empty value removes the key, and no temporary file named with this process id is left.
    OSSetEnvironmentVariable("NewKey", "");
    EXPECT_FALSE(OSGetEnvironmentString("NewKey", value, sizeof value));
    EXPECT_FALSE(test_support::FileExists(iniPath() + ".tmp" + std::to_string(getpid())));
}

TEST_F(EnvTest, SeesChangesMadeByAnotherProcess) {
    EXPECT_EQ(OSGetEnvironmentInt("HCRSetup"), 2);
    // The parent waits for the child's write, so reading 5 shows the file is read as it now is.
    pid_t child = fork();
    if (child == 0) {
        // Another process rewriting the file, as an administrator would.
        test_support::WriteFile(iniPath(), "Directory=" + dataDir() + "\nHCRSetup=5\n");
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(OSGetEnvironmentInt("HCRSetup"), 5);
}

// Four threads set 25 keys each, 100 in all. Every key, plus the seeded Negative, must survive the
// concurrent rewrites.
TEST_F(EnvTest, ConcurrentWritersLoseNoKey) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; i++)
                OSSetEnvironmentInt(("Key" + std::to_string(t) + "_" + std::to_string(i)).c_str(),
                                    i);
        });
    }
    for (auto &t : threads)
        t.join();
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < 25; i++)
            EXPECT_EQ(
                OSGetEnvironmentInt(("Key" + std::to_string(t) + "_" + std::to_string(i)).c_str()),
                i);
    EXPECT_EQ(OSGetEnvironmentInt("Negative"), -17);
}

TEST_F(EnvTest, ServerNameIsCanonical) {
    char name[MAXUSERNAME];
    // Removing ServerName with a null value makes the call fail and empties the output.
    ASSERT_NOERROR(SECKFMGetUserName(name));
    EXPECT_STREQ(name, "CN=Vanterra Test/O=Acme");
    OSSetEnvironmentVariable("ServerName", nullptr);
    EXPECT_EQ(SECKFMGetUserName(name), ERR_NO_SERVER_NAME);
    EXPECT_STREQ(name, "");
}

}  // namespace
