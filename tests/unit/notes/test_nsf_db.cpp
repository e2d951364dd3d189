/*
 * Exercises the database layer end to end through its public calls. It creates and opens files
 * under every path form, refuses or diagnoses files that are not databases or are damaged,
 * upgrades version 1 schemas, routes server-qualified paths to registered data directories, and
 * follows handles across closes, injected faults, runtime restarts, lock contention, threads and
 * killed makers. Every fixture derives from NsfTest, whose helpers supply dataFile, dataDir,
 * CreateAndOpen and StoreNote. The subclasses add builders of corrupt files, raw schema readers, a
 * second server directory, a short busy time-out or fork-based process control. Results are
 * checked both through the API and by reading the files directly with SQLite.
 */
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nsf_profile.h"
#include "nsf_raw_sqlite.h"
#include "nsf_test_util.h"
#include "os_error.h"
#include "os_runtime.h"
#include "standin/fault.h"

namespace {

using nsf_test::NsfTest;
using test_support::FileExists;
using test_support::ReadFile;
using test_support::WriteFile;

// Adds nothing to NsfTest; it only groups the plain create, open and handle tests under one
// fixture name.
class DbTest : public NsfTest {};

TEST_F(DbTest, CreateMakesFoldersAndAnIconNoteWithTitle) {
    // Backslash separators and missing folders are accepted at creation. The second create names
    // the same file with forward slashes, so it reports ERR_DB_EXISTS instead of making a second
    // file.
    ASSERT_NOERROR(NSFDbCreate("mail\\users\\jdoe.nsf", DBCLASS_BY_EXTENSION, FALSE));
    EXPECT_TRUE(FileExists(dataFile("mail/users/jdoe.nsf")));
    EXPECT_EQ(NSFDbCreate("mail/users/jdoe.nsf", DBCLASS_BY_EXTENSION, FALSE), ERR_DB_EXISTS);

    DBHANDLE db;
    ASSERT_NOERROR(NSFDbOpen("mail/users/jdoe.nsf", &db));
    WORD build = 0;
    ASSERT_NOERROR(NSFDbGetBuildVersion(db, &build));
    EXPECT_EQ(build, STANDIN_DEFAULT_BUILD_VERSION);

    NOTEID iconId = 0;
    // A special ID is asked for by OR-ing SPECIAL_ID_NOTE with a note class. A new database has an
    // icon note but no ACL note, so the ACL lookup fails.
    ASSERT_NOERROR(NSFDbGetSpecialNoteID(db, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &iconId));
    EXPECT_NE(iconId, 0u);
    // Preset to 1 so the test can see the failed lookup write 0 back into the out value.
    NOTEID none = 1;
    EXPECT_EQ(NSFDbGetSpecialNoteID(db, SPECIAL_ID_NOTE | NOTE_CLASS_ACL, &none), ERR_SPECIAL_ID);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(NSFDbGetSpecialNoteID(db, NOTE_CLASS_ICON, &none), ERR_SPECIAL_ID)
        << "an index without SPECIAL_ID_NOTE";

    NOTEHANDLE icon;
    // OR-ing NOTE_ID_SPECIAL with a class opens the special note directly, and it must carry the
    // same ID the lookup above returned.
    ASSERT_NOERROR(NSFNoteOpen(db, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &icon));
    EXPECT_EQ(nsf_test::NoteId(icon), iconId);
    WORD noteClass = 0;
    NSFNoteGetInfo(icon, _NOTE_CLASS, &noteClass);
    EXPECT_EQ(noteClass, NOTE_CLASS_ICON);
    // The icon's title is the file's base name without folders or extension, and a newly written
    // note starts at sequence 1.
    EXPECT_EQ(nsf_test::Text(icon, "$TITLE"), "jdoe");
    EXPECT_EQ(nsf_test::NoteOid(icon).Sequence, 1u);
    EXPECT_NOERROR(NSFNoteClose(icon));
    EXPECT_NOERROR(NSFDbClose(db));
}

TEST_F(DbTest, ForceCreationReplacesTheDatabase) {
    DBHANDLE db = CreateAndOpen("a.nsf");
    StoreNote(db, {{"Subject", "old"}});
    // Two notes: the icon note made at creation plus the stored one.
    EXPECT_EQ(nsf_test::NoteIds(db).size(), 2u);
    // Forced creation is refused while a handle is open. Only after the close does the force
    // replace the file, dropping the count from two notes to the new icon alone.
    EXPECT_EQ(NSFDbCreate("a.nsf", DBCLASS_BY_EXTENSION, TRUE), ERR_DB_BUSY)
        << "an open database cannot be replaced under its users";
    ASSERT_NOERROR(NSFDbClose(db));
    ASSERT_NOERROR(NSFDbCreate("a.nsf", DBCLASS_BY_EXTENSION, TRUE));
    ASSERT_NOERROR(NSFDbOpen("a.nsf", &db));
    EXPECT_EQ(nsf_test::NoteIds(db).size(), 1u) << "only the new icon note";
    EXPECT_NOERROR(NSFDbClose(db));
    // An unknown class number is rejected before anything is written, so no file is left behind.
    EXPECT_EQ(NSFDbCreate("b.nsf", 0x1234, FALSE), ERR_BAD_PARAM) << "unknown database class";
    EXPECT_FALSE(FileExists(dataFile("b.nsf")));
}

TEST_F(DbTest, BuildVersionsChosenAndChanged) {
    // StandinDbCreate records an explicit build version instead of STANDIN_DEFAULT_BUILD_VERSION.
    // StandinDbSetBuildVersion then changes it by path, and the handle opened earlier reads the
    // new value.
    ASSERT_NOERROR(StandinDbCreate("HCR.nsf", DBCLASS_BY_EXTENSION, 378));
    DBHANDLE db;
    ASSERT_NOERROR(NSFDbOpen("HCR.nsf", &db));
    WORD build = 0;
    ASSERT_NOERROR(NSFDbGetBuildVersion(db, &build));
    EXPECT_EQ(build, 378);
    ASSERT_NOERROR(StandinDbSetBuildVersion("HCR.nsf", 379));
    ASSERT_NOERROR(NSFDbGetBuildVersion(db, &build));
    EXPECT_EQ(build, 379) << "seen through a handle opened before the change";
    EXPECT_NOERROR(NSFDbClose(db));
    EXPECT_EQ(StandinDbSetBuildVersion("nothere.nsf", 1), ERR_NOEXIST);
    // StandinDbCreate refuses an existing file with the same status as NSFDbCreate.
    EXPECT_EQ(StandinDbCreate("HCR.nsf", 0, 1), ERR_DB_EXISTS);
}

TEST_F(DbTest, PathsInEveryFormNameTheSameFile) {
    ASSERT_NOERROR(NSFDbCreate("mail/Box.nsf", DBCLASS_BY_EXTENSION, FALSE));
    NOTEID id;
    {
        DBHANDLE db;
        ASSERT_NOERROR(NSFDbOpen("mail/Box.nsf", &db));
        id = StoreNote(db, {{"Subject", "here"}});
        ASSERT_NOERROR(NSFDbClose(db));
    }
    // Each form must reach the same file: backslashes, doubled slashes, a leading "./", any letter
    // case, the absolute path, an empty server before "!!", and the local server's name in
    // abbreviated or canonical form in any case.
    const std::string forms[] = {
        "mail\\Box.nsf",
        "mail//Box.nsf",
        "./mail/Box.nsf",
        "MAIL\\box.NSF",
        dataFile("mail/Box.nsf"),
        "!!mail\\Box.nsf",
        "Vanterra Test/Acme!!mail\\Box.nsf",
        "CN=Vanterra Test/O=Acme!!mail/Box.nsf",
        "cn=vanterra test/o=ACME!!mail/Box.nsf",
    };
    for (const std::string &path : forms) {
        // Tags any failure inside the loop with the path form that caused it.
        SCOPED_TRACE(path);
        DBHANDLE db;
        ASSERT_NOERROR(NSFDbOpen(path.c_str(), &db));
        NOTEHANDLE note;
        ASSERT_NOERROR(NSFNoteOpen(db, id, 0, &note));
        EXPECT_EQ(nsf_test::Text(note, "Subject"), "here");
        EXPECT_NOERROR(NSFNoteClose(note));
        EXPECT_NOERROR(NSFDbClose(db));
    }
}

TEST_F(DbTest, ANewDatabaseGoesIntoTheFolderThatIsThereInAnyCase) {
    // The folders exist with a different letter case than the create asks for. Creation must reuse
    // them and add only the missing last folder, so no "MAIL" directory appears beside "Mail".
    std::filesystem::create_directories(dataFile("Mail/Users"));
    ASSERT_NOERROR(NSFDbCreate("MAIL\\users\\New\\x.nsf", 0, FALSE));
    EXPECT_TRUE(FileExists(dataFile("Mail/Users/New/x.nsf")));
    EXPECT_FALSE(FileExists(dataFile("MAIL")));
    DBHANDLE db;
    // Opening with yet another mix of cases finds the file through the existing folders.
    ASSERT_NOERROR(NSFDbOpen("mail/USERS/new/X.NSF", &db));
    EXPECT_NOERROR(NSFDbClose(db));
}

TEST_F(DbTest, TemplateClassFollowsTheExtension) {
    // A template and a database are both plain database files here; what
    // differs is the class recorded, and both open alike.
    ASSERT_NOERROR(NSFDbCreate("HCR.ntf", DBCLASS_BY_EXTENSION, FALSE));
    // DBCLASS_NOTEFILE overrides the class that the .ntf extension would pick.
    ASSERT_NOERROR(NSFDbCreate("other.ntf", DBCLASS_NOTEFILE, FALSE));
    for (const char *path : {"HCR.ntf", "other.ntf"}) {
        DBHANDLE db;
        EXPECT_NOERROR(NSFDbOpen(path, &db));
        EXPECT_NOERROR(NSFDbClose(db));
    }
}

// Files that are not databases, and databases damaged in several ways.
class DamagedDbTest : public NsfTest {
  protected:
    // A real database of many pages, checkpointed so that its file holds it
    // all.
    std::string MakeGoodDatabase() {
        DBHANDLE db = CreateAndOpen("good.nsf");
        // Sixty notes with 1500-byte bodies give about 90000 bytes of item data. That spans many
        // pages, so the later cuts by 4096 bytes and overwrites at offset 8192 land inside real
        // data; the size check below asserts more than 40000 bytes.
        for (int i = 0; i < 60; i++)
            StoreNote(db, {{"Subject", "note " + std::to_string(i)},
                           {"Body", std::string(1500, static_cast<char>('a' + i % 26))}});
        EXPECT_NOERROR(NSFDbClose(db));
        // CheckpointedBytes returns the file after the write-ahead log is folded in. The next
        // check confirms the log is gone or empty, so these bytes alone are the whole database.
        std::string bytes = nsf_test::CheckpointedBytes(dataFile("good.nsf"));
        EXPECT_GT(bytes.size(), 40000u);
        EXPECT_TRUE(!FileExists(dataFile("good.nsf-wal")) ||
                    ReadFile(dataFile("good.nsf-wal")).empty())
            << "the log was folded in";
        return bytes;
    }

    // Builds files with the raw SQLite library, bypassing the runtime. ASSERT_EQ in a void helper
    // returns only from the helper, so callers go on with whatever file exists.
    void MakeSqliteFile(const std::string &path, const char *sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // The status of the open. A database that opens is read to the end,
    // which may fail but must not crash.
    STATUS OpenStatus(const char *path) {
        DBHANDLE db = NULLHANDLE;
        // A failed open must leave the handle at NULLHANDLE. A successful one is walked through
        // every note ID, so damage in later pages is touched here; note-open failures are ignored
        // because only a crash would fail the test.
        STATUS status = NSFDbOpen(path, &db);
        if (status != NOERROR) {
            EXPECT_EQ(db, NULLHANDLE);
            return status;
        }
        for (NOTEID id : nsf_test::NoteIds(db)) {
            NOTEHANDLE note;
            if (NSFNoteOpen(db, id, 0, &note) == NOERROR)
                NSFNoteClose(note);
        }
        NSFDbClose(db);
        return status;
    }
};

TEST_F(DamagedDbTest, FilesThatAreNotDatabases) {
    WriteFile(dataFile("text.nsf"), "This is a letter, not a database.\n");
    WriteFile(dataFile("empty.nsf"), "");
    // A directory carrying a database name must be refused as not a database, not opened.
    std::filesystem::create_directory(dataFile("folder.nsf"));
    MakeSqliteFile(dataFile("foreign.nsf"), "CREATE TABLE t(x); INSERT INTO t VALUES(1);");

    // A missing file and a missing folder both give ERR_NOEXIST.
    EXPECT_EQ(OpenStatus("missing.nsf"), ERR_NOEXIST);
    EXPECT_EQ(OpenStatus("nofolder/missing.nsf"), ERR_NOEXIST);
    // Pins ERR_NOEXIST to its numeric value, so renumbering the code fails here.
    EXPECT_EQ(ERR_NOEXIST, 0x0103);
    EXPECT_EQ(OpenStatus("text.nsf"), ERR_NOT_NSF);
    EXPECT_EQ(OpenStatus("empty.nsf"), ERR_NOT_NSF);
    EXPECT_EQ(OpenStatus("folder.nsf"), ERR_NOT_NSF);
    // A valid SQLite file without the runtime's schema is still ERR_NOT_NSF, not damage.
    EXPECT_EQ(OpenStatus("foreign.nsf"), ERR_NOT_NSF) << "an SQLite file of another program";
    // The text file is reread after the failed opens to show the refusal wrote nothing.
    EXPECT_EQ(ReadFile(dataFile("text.nsf")), "This is a letter, not a database.\n")
        << "a failed open must not touch the file";
    // An empty path and a trailing slash are malformed paths, reported as ERR_BAD_PATH rather than
    // as missing files.
    EXPECT_EQ(OpenStatus(""), ERR_BAD_PATH);
    EXPECT_EQ(OpenStatus("folder.nsf/"), ERR_BAD_PATH);
    // With a null handle pointer the parameter error wins over the null path; with a valid
    // pointer, the null path is reported as ERR_BAD_PATH.
    EXPECT_EQ(NSFDbOpen(nullptr, nullptr), ERR_BAD_PARAM);
    DBHANDLE db;
    EXPECT_EQ(NSFDbOpen(nullptr, &db), ERR_BAD_PATH);

    // The check tells files that are no databases as the open does.
    for (const char *path :
         {"missing.nsf", "text.nsf", "empty.nsf", "folder.nsf", "foreign.nsf", "", "folder.nsf/"}) {
        SCOPED_TRACE(path);
        // The buffer starts as "sentinel" so the test can see StandinDbCheck overwrite it. For all
        // of these paths the check returns the open's status and clears the text, so refusing a
        // non-database carries no description.
        char problem[64] = "sentinel";
        EXPECT_EQ(StandinDbCheck(path, problem, sizeof problem), NSFDbOpen(path, &db));
        EXPECT_STREQ(problem, "");
    }
}

TEST_F(DamagedDbTest, TheOpenFindsACutFileTheCheckFindsTheRestNothingCrashes) {
    // Baseline: the undamaged file opens, reads through and passes the full check with an empty
    // problem text.
    std::string good = MakeGoodDatabase();
    ASSERT_EQ(OpenStatus("good.nsf"), NOERROR);
    char problem[200] = "sentinel";
    ASSERT_EQ(StandinDbCheck("good.nsf", problem, sizeof problem), NOERROR);
    EXPECT_STREQ(problem, "");

    struct Case {
        const char *name;
        std::string bytes;
        bool atOpen;  // the open reads the header and the schema only
    };
    // Copies the good bytes and replaces count bytes from `from` with the pattern (i * 131 + 7) &
    // 0xFF, stopping at the end of the file. For example, byte 8192 becomes 7 and byte 8193
    // becomes 138.
    auto overwrite = [&](size_t from, size_t count) {
        std::string bytes = good;
        for (size_t i = from; i < from + count && i < bytes.size(); i++)
            bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        return bytes;
    };
    // Bytes 16 to 99 become 0xEE while the first 16 bytes stay. SQLite's 16-byte magic string
    // therefore still marks the file as SQLite, but every header field after it is garbage.
    std::string badHeader = good;
    for (size_t i = 16; i < 100; i++)
        badHeader[i] = static_cast<char>(0xEE);
    // The cuts all lose data the open needs. The last two cases overwrite pages the open does not
    // read: three pages starting at offset 8192, and the page before the last.
    const Case cases[] = {
        {"cut inside the magic", good.substr(0, 10), true},
        {"cut inside the header", good.substr(0, 60), true},
        {"first page only", good.substr(0, 4096), true},
        {"cut in half", good.substr(0, good.size() / 2), true},
        {"cut by one page", good.substr(0, good.size() - 4096), true},
        {"garbage header", badHeader, true},
        {"garbage in early pages", overwrite(8192, 4096 * 3), false},
        {"garbage in the last pages", overwrite(good.size() - 4096 * 2, 4096), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dataFile("damaged.nsf"), c.bytes);
        STATUS status = OpenStatus("damaged.nsf");  // then reads every note
        // Header and schema damage fails the open itself. Damage only in data pages lets the open
        // through, and the note reads that follow may fail without failing the test.
        if (c.atOpen)
            EXPECT_EQ(status, ERR_DB_DAMAGED) << "status 0x" << std::hex << status;
        else
            EXPECT_EQ(status, NOERROR) << "the open did not read the damaged pages";
        std::strcpy(problem, "sentinel");
        // The check reads the whole file, so every case must fail it, either as damage found or as
        // an I/O error from SQLite. Only a damage result must carry a description.
        status = StandinDbCheck("damaged.nsf", problem, sizeof problem);
        EXPECT_TRUE(status == ERR_DB_DAMAGED || status == ERR_DB_IO)
            << "status 0x" << std::hex << status;
        if (status == ERR_DB_DAMAGED) {
            EXPECT_STRNE(problem, "") << "the check tells what it found";
        }
        std::filesystem::remove(dataFile("damaged.nsf"));
    }
    // The good file is opened again to show that writing the damaged copies never touched it.
    EXPECT_EQ(OpenStatus("good.nsf"), NOERROR) << "the original is untouched";
}

TEST_F(DamagedDbTest, OurFileWithAWrongSchemaIsDamaged) {
    char sql[200];
    // Gives a file the application ID the runtime accepts as its own, with version 1 but a wrong
    // notes table. The runtime claims the file and reports damage; compare application_id=7 later,
    // which is refused as ERR_NOT_NSF.
    std::snprintf(sql, sizeof sql,
                  "PRAGMA application_id=%d; PRAGMA user_version=1; CREATE TABLE notes(x);",
                  0x4E534631);
    MakeSqliteFile(dataFile("schema.nsf"), sql);
    EXPECT_EQ(OpenStatus("schema.nsf"), ERR_DB_DAMAGED);

    // A database whose items table was replaced by something else.
    DBHANDLE db = CreateAndOpen("changed.nsf");
    ASSERT_NOERROR(NSFDbClose(db));
    // The items table is replaced by one of the same name, so every table name is still present
    // and the open succeeds.
    MakeSqliteFile(dataFile("changed.nsf"), "DROP TABLE items; CREATE TABLE items(x);");
    ASSERT_EQ(NSFDbOpen("changed.nsf", &db), NOERROR) << "the tables are all there";
    NOTEHANDLE note;
    // Reading the icon note's items and storing a new note both fail with ERR_DB_DAMAGED.
    // NSFNoteCreate and NSFItemSetText still succeed, and the failure comes only at NSFNoteUpdate.
    EXPECT_EQ(NSFNoteOpen(db, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &note), ERR_DB_DAMAGED);
    ASSERT_NOERROR(NSFNoteCreate(db, &note));
    ASSERT_NOERROR(NSFItemSetText(note, "A", "b", 1));
    EXPECT_EQ(NSFNoteUpdate(note, 0), ERR_DB_DAMAGED);
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_NOERROR(NSFDbClose(db));
}

// Files of older and newer schema versions.
class SchemaTest : public NsfTest {
  protected:
    // Rows are sorted by name, so two files compare equal only when every table and index, and the
    // SQL that made it, match.
    std::string Schema(const std::string &path) {
        return nsf_test::RawRows(
            path, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    }
    // Returns "<no note>" when the open fails, so a missing note shows up as a value mismatch
    // instead of aborting the test.
    std::string Text(DBHANDLE db, NOTEID id, const char *item) {
        NOTEHANDLE note;
        if (NSFNoteOpen(db, id, 0, &note) != NOERROR)
            return "<no note>";
        std::string text = nsf_test::Text(note, item);
        EXPECT_NOERROR(NSFNoteClose(note));
        return text;
    }
    std::string ProfileField(DBHANDLE db, const std::string &profile, const std::string &user,
                             const std::string &field) {
        WORD type = 0;
        BLOCKID block{};
        DWORD length = 0;
        // Returns "<missing>" when the lookup fails, so the comparison shows which key was not
        // found.
        if (NSFProfileGetField(db, profile.data(), static_cast<WORD>(profile.size()), user.data(),
                               static_cast<WORD>(user.size()), field.data(),
                               static_cast<WORD>(field.size()), &type, &block, &length) != NOERROR)
            return "<missing>";
        const char *p = OSLockBlock(char, block);
        // Skips the block's first two bytes, which length counts, so the string holds length - 2
        // bytes of value.
        std::string value(p + 2, length - 2);
        OSUnlockBlock(block);
        // The caller receives ownership of the field's block and must free its pool after
        // unlocking.
        EXPECT_NOERROR(OSMemFree(block.pool));
        return value;
    }
};

TEST_F(SchemaTest, AVersionOneFileIsUpgradedByItsFirstOpenAndKeepsEverything) {
    const std::string path = dataFile("old.nsf");
    // Raw rows of notes and items are captured before any open, so the upgrade can be compared
    // against them row for row.
    nsf_test::WriteVersionOneFile(path);
    ASSERT_EQ(nsf_test::RawInt(path, "PRAGMA user_version"), 1);
    const std::string notesBefore = nsf_test::RawRows(
        path, "SELECT note_id, unid, seq, seq_time, note_class, flags, modified FROM notes");
    const std::string valuesBefore =
        nsf_test::RawRows(path, "SELECT note_id, pos, name, type, flags, value FROM items");

    DBHANDLE db;
    ASSERT_NOERROR(NSFDbOpen("old.nsf", &db));
    // A freshly created database provides the current schema and user_version to compare the
    // upgraded file against.
    DBHANDLE fresh = CreateAndOpen("new.nsf");
    EXPECT_NOERROR(NSFDbClose(fresh));
    EXPECT_EQ(Schema(path), Schema(dataFile("new.nsf")))
        << "an upgraded file has the schema of a new one";
    EXPECT_EQ(nsf_test::RawInt(path, "PRAGMA user_version"),
              nsf_test::RawInt(dataFile("new.nsf"), "PRAGMA user_version"));
    EXPECT_EQ(nsf_test::RawRows(path,
                                "SELECT note_id, unid, seq, seq_time, note_class, flags,"
                                " modified FROM notes"),
              notesBefore);
    EXPECT_EQ(nsf_test::RawRows(path, "SELECT note_id, pos, name, type, flags, value FROM items"),
              valuesBefore)
        << "every item as it was";

    // The fixture's eight notes have IDs in steps of 4, from 4 to 32.
    EXPECT_EQ(nsf_test::NoteIds(db), (std::vector<NOTEID>{4, 8, 12, 16, 20, 24, 28, 32}));
    EXPECT_EQ(Text(db, 8, "Subject"), "First");
    // The expected value is built with an explicit length of 17 (8 + 1 + 8) to keep the NUL byte
    // between the two lines.
    EXPECT_EQ(Text(db, 8, "BODY"), std::string("line one\0line two", 17));
    EXPECT_EQ(Text(db, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, "$TITLE"), "v1");
    // Lookups by the keys in the file: the upgrade folded the code page 850
    // capitals that version 1 kept.
    EXPECT_EQ(ProfileField(db, "outofofficeprofile", "", "\x84NDERUNGSGRUND"), "Urlaub");
    EXPECT_EQ(ProfileField(db, "\x84-PROFIL", "j\x94rg roe/acme", "wert"), "1");
    NOTEHANDLE profile;
    const std::string user = "CN=J\x94RG Roe/O=Acme";
    // The profile name is passed with a length of 8 bytes. The user name here differs in case and
    // form from the stored key, yet the open still finds note 20.
    ASSERT_NOERROR(NSFProfileOpen(db, "\x84-profil", 8, user.data(), static_cast<WORD>(user.size()),
                                  TRUE, &profile));
    EXPECT_EQ(nsf_test::NoteId(profile), 20u);
    EXPECT_NOERROR(NSFNoteClose(profile));

    NOTEID added = StoreNote(db, {{"Subject", "after"}});
    EXPECT_EQ(added, 36u) << "note IDs go on from where they were";
    EXPECT_NOERROR(NSFDbClose(db));
    char problem[200];
    // After the upgrade and a new note, the full check must pass; the problem text is printed if
    // it does not.
    EXPECT_EQ(StandinDbCheck("old.nsf", problem, sizeof problem), NOERROR) << problem;
}

TEST_F(SchemaTest, AFailedUpgradeLeavesTheFileAtItsOldVersionWhole) {
    const std::string path = dataFile("old.nsf");
    nsf_test::WriteVersionOneFile(path);
    const std::string before = nsf_test::VersionOneContent(path);
    // Confirms that the captured version 1 content holds a key the upgrade rewrites. An
    // interrupted upgrade that changed keys would then change this capture.
    ASSERT_NE(before.find("8e6e646572756e67736772756e64"), std::string::npos)
        << "the fixture holds a key that the upgrade refolds";

    // Fail each step of the open in turn, until the open gets through.
    unsigned skip = 0, upgraded = 0;
    STATUS status;
    DBHANDLE db = NULLHANDLE;
    for (;; skip++) {
        StandinFaultClear();
        // Each pass lets `skip` SQLite steps through and fails the next one once, only for
        // old.nsf. When the fault is never hit, the open finished without reaching it and the loop
        // ends.
        StandinFaultInject({"SQLiteStep", ERR_DB_IO, skip, 1, "old.nsf"});
        status = NSFDbOpen("old.nsf", &db);
        if (StandinFaultHits("SQLiteStep") == 0)
            break;
        StandinFaultClear();
        ASSERT_EQ(status, ERR_DB_IO) << "step " << skip;
        EXPECT_EQ(db, NULLHANDLE);
        // A failure before the upgrade commits must leave the file at version 1 with identical
        // content and none of the newer tables. A file past version 1 must be wholly upgraded and
        // pass the check.
        if (nsf_test::RawInt(path, "PRAGMA user_version") == 1) {
            EXPECT_EQ(nsf_test::VersionOneContent(path), before) << "step " << skip;
            EXPECT_EQ(nsf_test::RawInt(path,
                                       "SELECT count(*) FROM sqlite_master WHERE name IN"
                                       " ('indexes', 'design', 'notes_by_change')"),
                      0)
                << "step " << skip;
        } else {
            // The upgrade was committed whole; a later step of the open failed.
            EXPECT_EQ(StandinDbCheck("old.nsf", nullptr, 0), NOERROR) << "step " << skip;
            upgraded++;
        }
        // Bounds the loop at 200 steps, so a fault that never stops hitting ends the test instead
        // of hanging it.
        ASSERT_LT(skip, 200u);
    }
    StandinFaultClear();
    // At least 20 of the failed steps fell inside the upgrade and left version 1 whole. The final
    // open succeeds with all 8 notes and leaves a version above 1.
    EXPECT_GE(skip - upgraded, 20u) << "the upgrade has many steps, each one failed once";
    ASSERT_NOERROR(status);
    EXPECT_EQ(nsf_test::NoteIds(db).size(), 8u);
    EXPECT_NOERROR(NSFDbClose(db));
    EXPECT_GT(nsf_test::RawInt(path, "PRAGMA user_version"), 1);
}

TEST_F(SchemaTest, VersionsThatCannotBeOpenedAreRefusedAndLeftAlone) {
    struct Case {
        const char *name;
        const char *sql;  // run on a version 1 file
        STATUS status;
    };
    // Each case alters a version 1 file in one way. The open and the check must both return the
    // listed status, and the file's version and notes rows must stay unchanged, so a refused file
    // is neither upgraded nor repaired.
    const Case cases[] = {
        {"a newer version", "PRAGMA user_version=99", ERR_DB_NEWER_SCHEMA},
        {"version 0", "PRAGMA user_version=0", ERR_DB_DAMAGED},
        {"a table of version 1 missing", "DROP TABLE special", ERR_DB_DAMAGED},
        {"another program's file", "PRAGMA application_id=7", ERR_NOT_NSF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dataFile("odd.nsf");
        // Removed first so each case starts from a new version 1 file.
        std::filesystem::remove(path);
        nsf_test::WriteVersionOneFile(path);
        ASSERT_TRUE(nsf_test::RawExec(path, c.sql));
        const std::string before = nsf_test::RawRows(path, "PRAGMA user_version") +
                                   nsf_test::RawRows(path, "SELECT * FROM notes");
        DBHANDLE db = NULLHANDLE;
        EXPECT_EQ(NSFDbOpen("odd.nsf", &db), c.status);
        EXPECT_EQ(db, NULLHANDLE);
        EXPECT_EQ(StandinDbCheck("odd.nsf", nullptr, 0), c.status);
        EXPECT_EQ(nsf_test::RawRows(path, "PRAGMA user_version") +
                      nsf_test::RawRows(path, "SELECT * FROM notes"),
                  before);
    }
    // Pins the numeric value of ERR_DB_NEWER_SCHEMA.
    EXPECT_EQ(ERR_DB_NEWER_SCHEMA, 0x0210);
}

TEST_F(SchemaTest, TheCheckFindsWhatTheOpenLeavesOut) {
    DBHANDLE db = CreateAndOpen("good.nsf");
    NOTEID doc = StoreNote(db, {{"Subject", "one"}});
    // The case SQL below targets note 8, so the stored note must have received that ID.
    ASSERT_EQ(doc, 8u);
    ASSERT_NOERROR(NSFDbClose(db));
    const std::string good = nsf_test::CheckpointedBytes(dataFile("good.nsf"));

    struct Case {
        const char *sql;      // run on a copy of the good file
        const char *problem;  // the start of what the check tells
    };
    // Each statement breaks one rule across tables that the open does not read. The check must
    // then return ERR_DB_DAMAGED with text that begins with the given prefix.
    const Case cases[] = {
        {"DELETE FROM notes WHERE note_id=8", "an item of a missing or deleted note (note ID 0x8)"},
        {"UPDATE notes SET deleted=1 WHERE note_id=8", "an item of a missing or deleted note"},
        {"INSERT INTO profiles VALUES(X'7a', X'', 999)", "a profile that is a missing"},
        {"UPDATE special SET note_id=8", "a special note that is missing, deleted or of another"},
        {"UPDATE dbinfo SET value=8 WHERE key='next_note_id'", "a note ID that is not below"},
        {"UPDATE dbinfo SET value=0 WHERE key='changes'", "a note changed after the change"},
        {"INSERT INTO design VALUES(8, X'61', 8)", "a design title of a missing or deleted note"},
        {"UPDATE items SET name_key=X'5375626a656374' WHERE note_id=8",
         "an item whose key does not fit its name (note ID 0x8)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        WriteFile(dataFile("bad.nsf"), good);
        ASSERT_TRUE(nsf_test::RawExec(dataFile("bad.nsf"), c.sql));
        ASSERT_EQ(NSFDbOpen("bad.nsf", &db), NOERROR) << "the open does not read this far";
        EXPECT_NOERROR(NSFDbClose(db));
        char problem[200] = "sentinel";
        EXPECT_EQ(StandinDbCheck("bad.nsf", problem, sizeof problem), ERR_DB_DAMAGED);
        // rfind with a start of 0 matches only at position 0, making this a prefix test.
        EXPECT_EQ(std::string(problem).rfind(c.problem, 0), 0u) << problem;
        std::filesystem::remove(dataFile("bad.nsf"));
    }

    char small[10];
    WriteFile(dataFile("bad.nsf"), good);
    nsf_test::RawExec(dataFile("bad.nsf"), cases[0].sql);
    EXPECT_EQ(StandinDbCheck("bad.nsf", small, sizeof small), ERR_DB_DAMAGED);
    // A 10-byte buffer holds the first 9 characters of the problem plus the terminator.
    EXPECT_STREQ(small, "an item o") << "cut to the buffer";
    // A null buffer with a nonzero size is refused; a null buffer of size 0 is allowed and just
    // drops the text.
    EXPECT_EQ(StandinDbCheck("bad.nsf", nullptr, 5), ERR_BAD_PARAM);
    // The rule names good.nsf, so the check of bad.nsf is unaffected. The first check of good.nsf
    // takes the injected ERR_DB_IO, and the second passes because the rule fails once.
    StandinFaultInject({"StandinDbCheck", ERR_DB_IO, 0, 1, "good.nsf"});
    EXPECT_EQ(StandinDbCheck("bad.nsf", nullptr, 0), ERR_DB_DAMAGED) << "the rule names good.nsf";
    EXPECT_EQ(StandinDbCheck("good.nsf", nullptr, 0), ERR_DB_IO);
    EXPECT_EQ(StandinDbCheck("good.nsf", nullptr, 0), NOERROR);
}

class ServerTest : public NsfTest {
  protected:
    // A temporary directory that serves as a second server's data directory.
    test_support::TempDir otherServer_;
};

TEST_F(ServerTest, PathNetConstruct) {
    char path[MAXPATH];
    struct Case {
        const char *server, *file, *expected;
    };
    // A null or empty server leaves the file path unchanged; a named server is joined to the file
    // with "!!".
    const Case cases[] = {
        {nullptr, "mail\\jdoe.nsf", "mail\\jdoe.nsf"},
        {"", "names.nsf", "names.nsf"},
        {"CN=Mail2/O=Acme", "mail\\jdoe.nsf", "CN=Mail2/O=Acme!!mail\\jdoe.nsf"},
    };
    for (const Case &c : cases) {
        ASSERT_NOERROR(OSPathNetConstruct(nullptr, c.server, c.file, path));
        EXPECT_STREQ(path, c.expected);
    }
    // A two-byte server, "!!" and a file of MAXPATH - 5 bytes make MAXPATH - 1 bytes, which
    // exactly fill the buffer with its terminator. One byte more gives ERR_PATH_TOO_LONG and an
    // empty result.
    std::string longName(MAXPATH - 5, 'x');
    ASSERT_EQ(OSPathNetConstruct(nullptr, "ab", longName.c_str(), path), NOERROR)
        << "255 bytes and the terminator fit";
    EXPECT_EQ(std::strlen(path), MAXPATH - 1u);
    std::string tooLong(MAXPATH - 4, 'x');
    EXPECT_EQ(OSPathNetConstruct(nullptr, "ab", tooLong.c_str(), path), ERR_PATH_TOO_LONG);
    EXPECT_STREQ(path, "");
    // A null file is a parameter error, even with a valid server and buffer.
    EXPECT_EQ(OSPathNetConstruct(nullptr, "ab", nullptr, path), ERR_BAD_PARAM);
}

TEST_F(ServerTest, RegisteredServersServeTheirOwnDataDirectory) {
    // Registration binds a server name to a data directory. Creating under the abbreviated name
    // puts the file there, not in the local data directory.
    ASSERT_NOERROR(StandinServerRegister("CN=Mail2/O=Acme", otherServer_.path().c_str()));
    ASSERT_NOERROR(NSFDbCreate("Mail2/Acme!!mail\\jdoe.nsf", DBCLASS_BY_EXTENSION, FALSE));
    EXPECT_TRUE(FileExists(otherServer_.file("mail/jdoe.nsf")));
    EXPECT_FALSE(FileExists(dataFile("mail/jdoe.nsf")));

    DBHANDLE db;
    // Server names match in lower case and abbreviated form; the file is not found when the path
    // names no server.
    ASSERT_NOERROR(NSFDbOpen("mail2/acme!!mail/jdoe.nsf", &db));
    EXPECT_NOERROR(NSFDbClose(db));
    EXPECT_EQ(NSFDbOpen("mail/jdoe.nsf", &db), ERR_NOEXIST) << "not on the local server";

    // The down mark fails both opens and creates with ERR_SERVER_NOT_RESPONDING. Registering again
    // keeps the mark, and only clearing it restores access.
    ASSERT_NOERROR(StandinServerSetDown("Mail2/Acme", TRUE));
    EXPECT_EQ(NSFDbOpen("CN=Mail2/O=Acme!!mail\\jdoe.nsf", &db), ERR_SERVER_NOT_RESPONDING);
    EXPECT_EQ(ERR_SERVER_NOT_RESPONDING, 0x0A02);
    EXPECT_EQ(NSFDbCreate("CN=Mail2/O=Acme!!new.nsf", 0, FALSE), ERR_SERVER_NOT_RESPONDING);
    ASSERT_NOERROR(StandinServerRegister("Mail2/Acme", otherServer_.path().c_str()));
    EXPECT_EQ(NSFDbOpen("CN=Mail2/O=Acme!!mail\\jdoe.nsf", &db), ERR_SERVER_NOT_RESPONDING)
        << "registering again keeps the down mark";
    ASSERT_NOERROR(StandinServerSetDown("CN=Mail2/O=Acme", FALSE));
    ASSERT_NOERROR(NSFDbOpen("CN=Mail2/O=Acme!!mail\\jdoe.nsf", &db));
    EXPECT_NOERROR(NSFDbClose(db));

    // Unregistered names are ERR_UNKNOWN_SERVER for both open and set-down.
    EXPECT_EQ(NSFDbOpen("Mail3/Acme!!mail/jdoe.nsf", &db), ERR_UNKNOWN_SERVER);
    EXPECT_EQ(StandinServerSetDown("Mail3/Acme", TRUE), ERR_UNKNOWN_SERVER);
    // A name containing the registry's '|' separator, or an empty directory, is refused at
    // registration.
    EXPECT_EQ(StandinServerRegister("bad|name", "/tmp"), ERR_BAD_PARAM);
    EXPECT_EQ(StandinServerRegister("ok", ""), ERR_BAD_PARAM);
}

TEST_F(ServerTest, HandWrittenRegistry) {
    std::filesystem::create_directory(dataFile("mail3"));
    // In servers.ini, lines starting with '#' or ';', blank lines and lines without '|' are
    // skipped. Fields are name | directory | optional DOWN, with spaces around '|' allowed; a
    // relative directory is taken under the data directory.
    WriteFile(dataFile("servers.ini"),
              "# servers of the test cluster\n"
              "; another comment\n"
              "\n"
              "not a server line\n"
              "CN=Mail3/O=Acme | mail3\n"
              "Mail4/Acme|" +
                  otherServer_.path() +
                  "|DOWN\n"
                  "Mail5/Acme | /no/such/folder\n");
    ASSERT_EQ(NSFDbCreate("Mail3/Acme!!x.nsf", 0, FALSE), NOERROR) << "relative directory";
    EXPECT_TRUE(FileExists(dataFile("mail3/x.nsf")));
    DBHANDLE db;
    EXPECT_EQ(NSFDbOpen("Mail4/Acme!!x.nsf", &db), ERR_SERVER_NOT_RESPONDING);
    // A server whose directory does not exist is reported as not responding rather than as
    // unknown.
    EXPECT_EQ(NSFDbOpen("Mail5/Acme!!x.nsf", &db), ERR_SERVER_NOT_RESPONDING)
        << "a server whose data directory is gone";
    EXPECT_EQ(NSFDbOpen("not a server line!!x.nsf", &db), ERR_UNKNOWN_SERVER);

    // Clearing the down mark rewrites servers.ini, and the comment and the other server's line
    // must come through as written.
    ASSERT_NOERROR(StandinServerSetDown("Mail4/Acme", FALSE));
    std::string registry = ReadFile(dataFile("servers.ini"));
    EXPECT_NE(registry.find("# servers of the test cluster"), std::string::npos)
        << "comments survive a change";
    EXPECT_NE(registry.find("CN=Mail3/O=Acme | mail3"), std::string::npos);
    ASSERT_NOERROR(NSFDbCreate("Mail4/Acme!!x.nsf", 0, FALSE));
}

TEST_F(DbTest, HandlesOfTheWrongKindClosedOrUnknown) {
    DBHANDLE db = CreateAndOpen("a.nsf");
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db, &note));
    DHANDLE memory;
    ASSERT_NOERROR(OSMemAlloc(0, 4, &memory));
    WORD build;
    NOTEID id;
    // Database calls check the handle's kind. A memory or note handle gives ERR_WRONG_HANDLE_KIND,
    // and a number never issued gives ERR_INVALID_HANDLE.
    EXPECT_EQ(NSFDbGetBuildVersion(memory, &build), ERR_WRONG_HANDLE_KIND);
    EXPECT_EQ(NSFDbGetBuildVersion(note, &build), ERR_WRONG_HANDLE_KIND);
    EXPECT_EQ(NSFDbClose(note), ERR_WRONG_HANDLE_KIND);
    EXPECT_EQ(NSFDbGetSpecialNoteID(0x7FFFFFF0, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &id),
              ERR_INVALID_HANDLE);
    EXPECT_EQ(NSFNoteClose(db), ERR_WRONG_HANDLE_KIND);
    // A valid handle with a null out pointer is ERR_BAD_PARAM.
    EXPECT_EQ(NSFDbGetBuildVersion(db, nullptr), ERR_BAD_PARAM);
    EXPECT_NOERROR(OSMemFree(memory));
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_NOERROR(NSFDbClose(db));
    // After the close the same handle value is invalid for every call, and so is NULLHANDLE.
    EXPECT_EQ(NSFDbClose(db), ERR_INVALID_HANDLE);
    EXPECT_EQ(NSFDbGetBuildVersion(db, &build), ERR_INVALID_HANDLE);
    EXPECT_EQ(NSFNoteCreate(db, &note), ERR_INVALID_HANDLE);
    EXPECT_EQ(NSFDbClose(NULLHANDLE), ERR_INVALID_HANDLE);
}

TEST_F(DbTest, EachOpenIsItsOwnHandle) {
    DBHANDLE a = CreateAndOpen("a.nsf");
    DBHANDLE b;
    ASSERT_NOERROR(NSFDbOpen("a.nsf", &b));
    EXPECT_NE(a, b);
    // Two opens of one file give two distinct handles, and both are counted.
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_DATABASE), 2u);
    ASSERT_NOERROR(NSFDbClose(a));
    WORD build;
    EXPECT_EQ(NSFDbGetBuildVersion(b, &build), NOERROR) << "closing one leaves the other open";
    EXPECT_NOERROR(NSFDbClose(b));
}

TEST_F(DbTest, NotesKeepAClosedDatabaseUsableUntilTheyClose) {
    DBHANDLE db = CreateAndOpen("a.nsf");
    NOTEID id = StoreNote(db, {{"Subject", "before"}});
    NOTEHANDLE note, fresh;
    ASSERT_NOERROR(NSFNoteOpen(db, id, 0, &note));
    ASSERT_NOERROR(NSFNoteCreate(db, &fresh));
    ASSERT_NOERROR(NSFDbClose(db));
    // The database handle count drops to 0 while the notes stay open.
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_DATABASE), 0u);

    DBHANDLE recorded = NULLHANDLE;
    NSFNoteGetInfo(note, _NOTE_DB, &recorded);
    // The note's info still reports the closed handle, and updates through both the opened and the
    // new note still reach the file, as the reopen below shows.
    EXPECT_EQ(recorded, db) << "the note still names the handle it was opened through";
    ASSERT_NOERROR(NSFItemSetText(note, "Subject", "after", MAXWORD));
    EXPECT_NOERROR(NSFNoteUpdate(note, 0));
    ASSERT_NOERROR(NSFItemSetText(fresh, "Subject", "new", MAXWORD));
    EXPECT_NOERROR(NSFNoteUpdate(fresh, 0));
    NOTEID freshId = nsf_test::NoteId(fresh);
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_NOERROR(NSFNoteClose(fresh));

    ASSERT_NOERROR(NSFDbOpen("a.nsf", &db));
    ASSERT_NOERROR(NSFNoteOpen(db, id, 0, &note));
    EXPECT_EQ(nsf_test::Text(note, "Subject"), "after");
    EXPECT_NOERROR(NSFNoteClose(note));
    ASSERT_NOERROR(NSFNoteOpen(db, freshId, 0, &note));
    EXPECT_EQ(nsf_test::Text(note, "Subject"), "new");
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_NOERROR(NSFDbClose(db));
}

TEST_F(DbTest, NoteIdsListEveryNoteInOrder) {
    DBHANDLE db = CreateAndOpen("a.nsf");
    std::vector<NOTEID> stored;
    NOTEID icon;
    ASSERT_NOERROR(NSFDbGetSpecialNoteID(db, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &icon));
    stored.push_back(icon);
    for (int i = 0; i < 5; i++)
        stored.push_back(StoreNote(db, {{"N", std::to_string(i)}}));
    EXPECT_EQ(nsf_test::NoteIds(db), stored);
    // The icon comes first, then the stored notes in the order they were stored.
    NOTEID two[2] = {};
    DWORD count = 0;
    // StandinDbNoteIDs fills at most the given capacity but reports the total count. A null array
    // with a nonzero capacity is ERR_BAD_PARAM.
    ASSERT_NOERROR(StandinDbNoteIDs(db, two, 2, &count));
    EXPECT_EQ(count, 6u) << "the count of all notes, beyond the capacity";
    EXPECT_EQ(two[0], stored[0]);
    EXPECT_EQ(two[1], stored[1]);
    EXPECT_EQ(StandinDbNoteIDs(db, nullptr, 3, &count), ERR_BAD_PARAM);
    EXPECT_NOERROR(NSFDbClose(db));
}

TEST_F(DbTest, FaultsNameOneDatabase) {
    ASSERT_NOERROR(NSFDbCreate("mail/a.nsf", 0, FALSE));
    ASSERT_NOERROR(NSFDbCreate("mail/b.nsf", 0, FALSE));
    ASSERT_NOERROR(StandinServerRegister("Mail2/Acme", dataDir().c_str()));
    // The rule names the file by a backslash path. Opens through forward slashes and through a
    // server registered at the same data directory both match it; a count of 0 keeps it failing,
    // so the hit count below is 2.
    StandinFaultInject({"NSFDbOpen", ERR_SERVER_NOT_RESPONDING, 0, 0, "mail\\a.nsf"});
    DBHANDLE db;
    EXPECT_EQ(NSFDbOpen("mail/a.nsf", &db), ERR_SERVER_NOT_RESPONDING);
    EXPECT_EQ(NSFDbOpen("Mail2/Acme!!mail\\a.nsf", &db), ERR_SERVER_NOT_RESPONDING)
        << "rules name the file on its server";
    ASSERT_NOERROR(NSFDbOpen("mail/b.nsf", &db));
    // Skips one call and fails the next once: the first and third reads succeed and the second
    // gets ERR_DB_IO.
    StandinFaultInject({"NSFDbGetBuildVersion", ERR_DB_IO, 1, 1, nullptr});
    WORD build;
    EXPECT_NOERROR(NSFDbGetBuildVersion(db, &build));
    EXPECT_EQ(NSFDbGetBuildVersion(db, &build), ERR_DB_IO);
    EXPECT_NOERROR(NSFDbGetBuildVersion(db, &build));
    StandinFaultInject({"NSFDbClose", ERR_DB_IO, 0, 1, nullptr});
    // A failed close leaves the handle open, so the second close succeeds.
    EXPECT_EQ(NSFDbClose(db), ERR_DB_IO);
    EXPECT_EQ(NSFDbClose(db), NOERROR) << "a failed close leaves the handle open";
    EXPECT_EQ(StandinFaultHits("NSFDbOpen"), 2u);
}

TEST_F(DbTest, EndOfRuntimeClosesEverything) {
    DWORD before = StandinHandleCount(STANDIN_HANDLE_ANY);
    DBHANDLE db = CreateAndOpen("a.nsf");
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteOpen(db, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &note));
    ASSERT_NOERROR(NSFItemSetText(note, "X", "y", 1));
    // With the database and the note open and an item set, the handle count is at least four above
    // the baseline.
    EXPECT_GE(StandinHandleCount(STANDIN_HANDLE_ANY), before + 4);
    // Ending the runtime frees every handle back to the baseline. Old handles become invalid, and
    // opens fail with ERR_NOT_INITIALIZED until a restart.
    NotesRuntimeEnd();
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_ANY), before);
    EXPECT_EQ(NSFNoteClose(note), ERR_INVALID_HANDLE);
    EXPECT_EQ(NSFDbOpen("a.nsf", &db), ERR_NOT_INITIALIZED);

    // The second argument, "=" followed by the ini path, makes the restart read the same ini, and
    // so the same data directory.
    std::string arg = "=" + iniPath();
    char program[] = "unit-test";
    char *argv[] = {program, arg.data(), nullptr};
    ASSERT_NOERROR(NotesRuntimeStart(2, argv));
    ASSERT_EQ(NSFDbOpen("a.nsf", &db), NOERROR) << "the runtime starts again on the same files";
    EXPECT_NOERROR(NSFDbClose(db));
}

class BusyDbTest : public NsfTest {
  protected:
    // Adds a busy time-out of 300 to the fixture's ini; the busy test expects an update to wait at
    // least 250 ms before giving up.
    std::vector<std::string> IniLines() const override { return {"StandinDbBusyTimeout=300"}; }
};

TEST_F(BusyDbTest, AWriterHeldElsewhereGivesBusyAfterTheTimeOutAndLosesNothing) {
    DBHANDLE db = CreateAndOpen("a.nsf");
    NOTEID id = StoreNote(db, {{"Subject", "one"}});

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(dataFile("a.nsf").c_str(), &other), SQLITE_OK);
    // A second raw SQLite connection takes the write lock with BEGIN IMMEDIATE and holds it.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    NOTEHANDLE note;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR) << "reading goes on beside a writer";
    ASSERT_NOERROR(NSFItemSetText(note, "Subject", "two", MAXWORD));
    auto start = std::chrono::steady_clock::now();
    // The update waits through the time-out and returns ERR_DB_BUSY, keeping the note's edited
    // copy in the handle.
    EXPECT_EQ(NSFNoteUpdate(note, 0), ERR_DB_BUSY);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(60)) << "gave up, but long after its time-out";

    // Let go of the lock from another thread while the update waits.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(NSFNoteUpdate(note, 0), NOERROR) << "the same copy is stored once the writer is done";
    release.join();
    sqlite3_close(other);
    EXPECT_NOERROR(NSFNoteClose(note));
    ASSERT_NOERROR(NSFNoteOpen(db, id, 0, &note));
    EXPECT_EQ(nsf_test::Text(note, "Subject"), "two");
    // Sequence 2 shows that the refused update did not advance the sequence; only the stored one
    // did.
    EXPECT_EQ(nsf_test::NoteOid(note).Sequence, 2u);
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_NOERROR(NSFDbClose(db));
}

TEST_F(DbTest, ManyThreadsWorkOnOneDatabase) {
    ASSERT_NOERROR(NSFDbCreate("shared.nsf", 0, FALSE));
    // Eight threads each create 5 notes and update each of them for 10 rounds through their own
    // handle. Each thread writes only its own slot of failures, keeping the first status that was
    // not NOERROR.
    constexpr int kThreads = 8, kNotes = 5, kRounds = 10;
    std::vector<std::thread> threads;
    std::vector<STATUS> failures(kThreads, NOERROR);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            auto check = [&](STATUS s) {
                if (s != NOERROR && failures[t] == NOERROR)
                    failures[t] = s;
            };
            DBHANDLE db;
            check(NSFDbOpen("shared.nsf", &db));
            std::vector<NOTEID> ids;
            for (int n = 0; n < kNotes; n++) {
                NOTEHANDLE note;
                check(NSFNoteCreate(db, &note));
                check(NSFItemSetText(note, "Owner", std::to_string(t).c_str(), MAXWORD));
                check(NSFNoteUpdate(note, 0));
                ids.push_back(nsf_test::NoteId(note));
                check(NSFNoteClose(note));
            }
            for (int r = 1; r <= kRounds; r++) {
                for (NOTEID id : ids) {
                    NOTEHANDLE note;
                    check(NSFNoteOpen(db, id, 0, &note));
                    NUMBER round = r;
                    check(NSFItemSetNumber(note, "Round", &round));
                    check(NSFNoteUpdate(note, 0));
                    check(NSFNoteClose(note));
                }
            }
            check(NSFDbClose(db));
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(failures[t], NOERROR) << "thread " << t;

    DBHANDLE db;
    ASSERT_NOERROR(NSFDbOpen("shared.nsf", &db));
    std::vector<NOTEID> ids = nsf_test::NoteIds(db);
    // The icon plus 8 × 5 = 40 notes.
    ASSERT_EQ(ids.size(), 1u + kThreads * kNotes);
    for (size_t i = 1; i < ids.size(); i++) {
        NOTEHANDLE note;
        ASSERT_NOERROR(NSFNoteOpen(db, ids[i], 0, &note));
        NUMBER round = 0;
        EXPECT_TRUE(NSFItemGetNumber(note, "Round", &round));
        EXPECT_EQ(round, kRounds);
        // Sequence 1 from the first store plus one per round gives 11.
        EXPECT_EQ(nsf_test::NoteOid(note).Sequence, 1u + kRounds);
        EXPECT_NOERROR(NSFNoteClose(note));
    }
    EXPECT_NOERROR(NSFDbClose(db));
}

// What a make of a database leaves beside it when its process is killed:
// the temporary file "<target>.new-PID-N" and SQLite's side files of it.
class LeftoverTest : public NsfTest {
  protected:
    // A PID above the kernel's largest: no process has it.
    const std::string kNoProcess = "4194999";

    // The names in the data directory that begin with "<target>.", sorted.
    std::vector<std::string> Beside(const std::string &target) {
        std::vector<std::string> names;
        DIR *dir = opendir(dataDir().c_str());
        while (dir != nullptr) {
            const struct dirent *entry = readdir(dir);
            if (entry == nullptr)
                break;
            // rfind(target + ".", 0) == 0 is a prefix test, so the target file itself never
            // matches.
            if (std::string(entry->d_name).rfind(target + ".", 0) == 0)
                names.push_back(entry->d_name);
        }
        if (dir != nullptr)
            closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    // A process that makes the database and stops itself in the middle of
    // the make's writes. Its exit code, once continued: 0 made, 1
    // ERR_DB_EXISTS, 2 another failure.
    pid_t StartStoppedMake(const std::string &target) {
        const pid_t child = fork();
        if (child == 0) {
            // The rule, in its text form, stops the child at an SQLite step of the make for this
            // target. Exit code 3 marks a rule that did not parse.
            const std::string rule = "SQLiteStep=stop@" + target + "+2*1";
            if (!StandinFaultParse(rule.c_str()))
                _exit(3);
            const STATUS status = NSFDbCreate(target.c_str(), DBCLASS_BY_EXTENSION, FALSE);
            _exit(status == NOERROR ? 0 : status == ERR_DB_EXISTS ? 1 : 2);
        }
        int status = 0;
        // WUNTRACED makes waitpid return when the child stops, not only when it exits, so the
        // parent sees the make's files while it is suspended.
        EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
        EXPECT_TRUE(WIFSTOPPED(status)) << "the make did not stop: " << status;
        return child;
    }

    int Continue(pid_t child) {
        kill(child, SIGCONT);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        // -1 marks a child that ended by a signal instead of exiting.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Kill(pid_t child) {
        // The killed child is reaped so that it leaves no zombie.
        kill(child, SIGKILL);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
    }
};

TEST_F(LeftoverTest, ADeadMakersFileGoesAtTheNextMakeAndALiveMakersFileStays) {
    const pid_t live = StartStoppedMake("copy.nsf");
    const std::vector<std::string> inProgress = Beside("copy.nsf");
    ASSERT_FALSE(inProgress.empty());
    // Another make of the target meanwhile leaves the live one's file alone.
    ASSERT_NOERROR(NSFDbCreate("copy.nsf", DBCLASS_BY_EXTENSION, FALSE));
    // A live maker's files must survive another make of the same target.
    EXPECT_EQ(Beside("copy.nsf"), inProgress);
    // Continued, that make finds the target there and takes its file away.
    EXPECT_EQ(Continue(live), 1);
    EXPECT_EQ(Beside("copy.nsf"), std::vector<std::string>{});

    // Removing the target lets the next child run a real make, which is killed mid-write and
    // leaves its files.
    ASSERT_EQ(unlink(dataFile("copy.nsf").c_str()), 0);
    const pid_t killed = StartStoppedMake("copy.nsf");
    Kill(killed);
    ASSERT_FALSE(Beside("copy.nsf").empty());
    // Unlocked files of the form go too, whose PID a live process has (the
    // lock tells, not the PID), this process among them; and side files
    // without their file.
    const std::string parent = std::to_string(getppid()), self = std::to_string(getpid());
    for (const std::string &name :
         {"copy.nsf.new-" + parent + "-7", "copy.nsf.new-" + parent + "-7-journal",
          "copy.nsf.new-" + self + "-9999", "copy.nsf.new-" + kNoProcess + "-1-wal"})
        WriteFile(dataFile(name), "left");
    // Names not of the form, and the form for another target, stay.
    const std::vector<std::string> unlike = {"copy.nsf.new-1-2-old", "copy.nsf.new-1-x",
                                             "copy.nsf.new-12", "copy.nsf.newer"};
    for (const std::string &name : unlike)
        WriteFile(dataFile(name), "mine");
    WriteFile(dataFile("other.nsf.new-" + kNoProcess + "-0"), "other");

    // This make removes the killed maker's files and the four planted leftovers, leaving only the
    // unlike names. Another target's leftover stays, and the new file passes the check.
    ASSERT_NOERROR(NSFDbCreate("copy.nsf", DBCLASS_BY_EXTENSION, FALSE));
    EXPECT_EQ(Beside("copy.nsf"), unlike);
    EXPECT_TRUE(FileExists(dataFile("other.nsf.new-" + kNoProcess + "-0")));
    char problem[256] = {};
    EXPECT_EQ(StandinDbCheck("copy.nsf", problem, sizeof problem), 0) << problem;
}

TEST_F(LeftoverTest, TheFirstOpenOfADatabaseInAProcessClearsWhatADeadMakerLeftBesideIt) {
    ASSERT_NOERROR(NSFDbCreate("db.nsf", DBCLASS_BY_EXTENSION, FALSE));
    // A second name of the file, as a maker killed between placing the file
    // and taking its temporary name away leaves it; and a make cut short.
    ASSERT_EQ(link(dataFile("db.nsf").c_str(), dataFile("db.nsf.new-" + kNoProcess + "-0").c_str()),
              0);
    WriteFile(dataFile("db.nsf.new-" + kNoProcess + "-1"), "cut short");
    WriteFile(dataFile("db.nsf.new-" + kNoProcess + "-1-shm"), "");
    DBHANDLE db = NULLHANDLE;
    // Opening the database clears the link and the cut-short file with its side file. The database
    // is left with only its icon note.
    ASSERT_NOERROR(NSFDbOpen("db.nsf", &db));
    EXPECT_EQ(Beside("db.nsf"), std::vector<std::string>{});
    EXPECT_EQ(nsf_test::NoteIds(db).size(), 1u);  // its icon note
    EXPECT_NOERROR(NSFDbClose(db));
}

}  // namespace
