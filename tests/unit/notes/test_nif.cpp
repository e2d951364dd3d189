/*
 * Tests the view-index calls against databases that the fixture creates. These calls cover
 * design-note lookup, collection open, close and update, find by name and entry reads. Each test
 * stores views and documents with the directory_test helpers and opens a collection on a view. It
 * then compares the places, counts and note IDs it gets with those that the stored keys imply.
 * Some tests edit the file directly with raw SQL, fork a second process, or inject failures at
 * named calls, to check rebuilds, damage checks and recovery. The fixture holds one open database
 * handle, and its teardown expects every collection to be closed.
 */
#include "nif.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory_test_util.h"
#include "nsf_profile.h"
#include "nsf_raw_sqlite.h"
#include "os_error.h"
#include "os_mem.h"
#include "os_runtime.h"
#include "standin/fault.h"
#include "standin/nsf.h"
#include "standin/runtime.h"
#include "standin/status.h"

namespace {

using directory_test::ItemSpec;
using directory_test::StoreDocument;
using directory_test::StoreView;

// Gives each test an open database in db_ and helpers that open a collection, read it whole, find
// keys and report places. A test that closes db_ itself must set it to NULLHANDLE so that teardown
// skips the close.
class NifTest : public nsf_test::NsfTest {
  protected:
    void SetUp() override {
        nsf_test::NsfTest::SetUp();
        // Fault rules, raw SQL paths and the whole-file check in the tests all refer to the
        // database by this file name.
        db_ = CreateAndOpen("views.nsf");
    }
    void TearDown() override {
        // Runs before the database close, so a collection that a test left open is reported here
        // whatever the close would do with it.
        EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_COLLECTION), 0u) << "collections left open";
        // A test that closed db_ for a fork, a raw edit or the end of the runtime has set it to
        // NULLHANDLE, and this skips a second close.
        if (db_ != NULLHANDLE)
            EXPECT_NOERROR(NSFDbClose(db_));
        nsf_test::NsfTest::TearDown();
    }

    HCOLLECTION Open(NOTEID view) {
        // Starts at NULLHANDLE, so a failed open returns NULLHANDLE. Entries tests for that before
        // it reads.
        HCOLLECTION collection = NULLHANDLE;
        // One handle serves as both the view's database and the data database. The view note, UNID
        // and the two lists are not asked for.
        EXPECT_NOERROR(NIFOpenCollection(db_, db_, view, 0, NULLHANDLE, &collection, nullptr,
                                         nullptr, nullptr, nullptr));
        return collection;
    }

    // Every entry of an open collection from the start, as note IDs, read
    // in as many calls as the buffers need.
    static std::vector<NOTEID> ReadAll(HCOLLECTION collection) {
        // The zeroed position lies before the first entry. Each call skips one entry forward and
        // returns as many entries as the buffer holds, leaving the position on the last entry
        // returned, so the next call's skip of one lands on the entry after it. With 16400
        // entries, the first call stops at a full buffer and signals more, and the loop goes on
        // from there.
        std::vector<NOTEID> ids;
        COLLECTIONPOSITION position{};
        for (;;) {
            DHANDLE buffer = NULLHANDLE;
            WORD length = 0, signal = 0;
            DWORD returned = 0;
            EXPECT_NOERROR(NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT,
                                          MAXDWORD, READ_MASK_NOTEID, &buffer, &length, nullptr,
                                          &returned, &signal));
            // Every read here asks only for note IDs, so the byte length is exactly the count
            // times the size of one ID.
            EXPECT_EQ(length, returned * sizeof(NOTEID));
            // A read that returns nothing gives no buffer, so only a returned buffer is copied and
            // freed.
            if (buffer != NULLHANDLE) {
                const auto *p = static_cast<const NOTEID *>(OSLockObject(buffer));
                ids.insert(ids.end(), p, p + returned);
                OSUnlockObject(buffer);
                EXPECT_NOERROR(OSMemFree(buffer));
            }
            // The zero-count test also ends the loop if a call signals more but returns nothing;
            // otherwise the loop would repeat at the same position forever.
            if (!(signal & SIGNAL_MORE_TO_DO) || returned == 0)
                return ids;
        }
    }

    std::vector<NOTEID> Entries(NOTEID view) {
        HCOLLECTION collection = Open(view);
        // Open has already reported the failure; the empty list then also fails the caller's
        // comparison.
        if (collection == NULLHANDLE)
            return {};
        std::vector<NOTEID> ids = ReadAll(collection);
        EXPECT_NOERROR(NIFCloseCollection(collection));
        return ids;
    }

    // The documents of the entries that match, as GetServerAdministrators
    // reads them: the find, then the matches from its position.
    STATUS Find(HCOLLECTION collection, const char *key, WORD flags, std::vector<NOTEID> *ids) {
        // Cleared first, so an early return on a failed find leaves no IDs from an earlier call.
        ids->clear();
        COLLECTIONPOSITION position{};
        DWORD matches = 0;
        // Gives the place of the first match and the number of matches. For an absent key,
        // ERR_NIF_KEY_NOT_FOUND goes back to the caller unchanged.
        if (STATUS status = NIFFindByName(collection, key, flags, &position, &matches))
            return status;
        DHANDLE buffer = NULLHANDLE;
        DWORD returned = 0;
        // A CURRENT skip with a count of zero stays on the found entry, so the read starts at the
        // first match and the match count stops it at the last match. For example, "alice" found
        // at place 2 with 3 matches returns places 2, 3 and 4.
        if (STATUS status =
                NIFReadEntries(collection, &position, NAVIGATE_CURRENT, 0, NAVIGATE_NEXT, matches,
                               READ_MASK_NOTEID, &buffer, nullptr, nullptr, &returned, nullptr))
            return status;
        // Every match must come back in this one read, because no follow-on call is made.
        EXPECT_EQ(returned, matches);
        if (buffer != NULLHANDLE) {
            const auto *p = static_cast<const NOTEID *>(OSLockObject(buffer));
            ids->assign(p, p + returned);
            OSUnlockObject(buffer);
            EXPECT_NOERROR(OSMemFree(buffer));
        }
        return NOERROR;
    }

    // A key that matches nothing is an expected outcome and gives an empty list; any other failing
    // status is reported by name.
    std::vector<NOTEID> FindIn(NOTEID view, const char *key, WORD flags = FIND_CASE_INSENSITIVE) {
        HCOLLECTION collection = Open(view);
        std::vector<NOTEID> ids;
        STATUS status = Find(collection, key, flags, &ids);
        EXPECT_TRUE(status == NOERROR || status == ERR_NIF_KEY_NOT_FOUND) << StatusName(status);
        EXPECT_NOERROR(NIFCloseCollection(collection));
        return ids;
    }

    // Where a find puts a key: the place of its first (or last) match and
    // their number; {0, 0} when nothing matches.
    static std::pair<DWORD, DWORD> Place(HCOLLECTION collection, const std::string &key,
                                         WORD flags = 0) {
        // These views have a single level, so the first tumbler slot holds the one-based place.
        // Callers add FIND_LAST_EQUAL or FIND_PARTIAL through flags.
        COLLECTIONPOSITION position{};
        DWORD matches = 0;
        STATUS status = NIFFindByName(collection, key.c_str(), flags, &position, &matches);
        EXPECT_TRUE(status == NOERROR || status == ERR_NIF_KEY_NOT_FOUND) << StatusName(status);
        return {position.Tumbler[0], matches};
    }

    // The note ID at a place, read on its own.
    static NOTEID At(HCOLLECTION collection, DWORD place) {
        COLLECTIONPOSITION position{};
        // The place is set directly. A skip of zero and a CURRENT return navigator then read only
        // that entry, as the "current returns one" case shows.
        position.Tumbler[0] = place;
        DHANDLE buffer = NULLHANDLE;
        EXPECT_NOERROR(NIFReadEntries(collection, &position, NAVIGATE_CURRENT, 0, NAVIGATE_CURRENT,
                                      1, READ_MASK_NOTEID, &buffer, nullptr, nullptr, nullptr,
                                      nullptr));
        // Stays 0 when the read gives no buffer.
        NOTEID id = 0;
        if (buffer != NULLHANDLE) {
            std::memcpy(&id, OSLockObject(buffer), sizeof id);
            OSUnlockObject(buffer);
            EXPECT_NOERROR(OSMemFree(buffer));
        }
        return id;
    }

    // Stores the note with its "Keys" item replaced by a text list.
    void SetKeys(NOTEID id, const std::vector<std::string> &keys) {
        NOTEHANDLE note = NULLHANDLE;
        // An ASSERT in a void helper returns only from the helper, and the calling test carries
        // on.
        ASSERT_NOERROR(NSFNoteOpen(db_, id, 0, &note));
        // Its status is not checked, so a note without a "Keys" item goes on the same way. 4 is
        // the length of the item name.
        NSFItemDelete(note, "Keys", 4);
        EXPECT_NOERROR(agents_test::AppendItem(note, ItemSpec::L("Keys", keys)));
        // The save is what the index follows; in PlacesAndCountsStayRightThroughManyChanges each
        // call replaces the document's entries.
        EXPECT_NOERROR(NSFNoteUpdate(note, 0));
        EXPECT_NOERROR(NSFNoteClose(note));
    }

    static std::string StatusName(STATUS status) {
        const char *name = StandinStatusName(status);
        // Statuses that have no name print as their number.
        return name ? name : std::to_string(status);
    }

    // SetUp opens it. Tests that close it reset it here, so that TearDown and the helpers see that
    // state.
    DBHANDLE db_ = NULLHANDLE;
};

// The design lookup: name or alias through the collation, the class, and
// the pattern over "$Flags".
TEST_F(NifTest, FindDesignNoteExtMatchesNameClassAndFlagPattern) {
    // The last argument of StoreView gives the flags that the pattern is matched against. This
    // title carries "(Setup Doc)" and the alias "SetupDoc".
    const NOTEID plain = StoreView(db_, "(Setup Doc) | SetupDoc", nullptr, "Server");
    // Two views share the title "Servers" and differ only in flags: hidden carries G, and visible
    // carries x and y, so the pattern alone chooses between them.
    const NOTEID hidden = StoreView(db_, "Servers", nullptr, "Server", "G");
    const NOTEID visible = StoreView(db_, "Servers", nullptr, "Server", "xy");
    const NOTEID form =
        agents_test::StoreDesignNote(db_, NOTE_CLASS_FORM, {ItemSpec::T("$TITLE", "Only a form")});
    StoreDocument(db_, {ItemSpec::T("$TITLE", "A document")});
    // Stored and then deleted, so the lookup must not return a deleted design note.
    const NOTEID gone = StoreView(db_, "Gone", nullptr, "Server");
    ASSERT_NOERROR(NSFNoteDelete(db_, gone, 0));

    struct Case {
        const char *name;
        WORD noteClass;
        const char *pattern;
        NOTEID expected;  // 0: ERR_DESIGN_NOT_FOUND
    } cases[] = {
        {"(Setup Doc)", NOTE_CLASS_VIEW, "-G40n^", plain},
        {"(setup doc)", NOTE_CLASS_VIEW, "-G40n^", plain},
        {"  SETUPDOC ", NOTE_CLASS_VIEW, nullptr, plain},
        {"(Setup", NOTE_CLASS_VIEW, "", 0},
        {"Servers", NOTE_CLASS_VIEW, "", hidden},
        {"Servers", NOTE_CLASS_VIEW, "-G40n^", visible},
        {"Servers", NOTE_CLASS_VIEW, "-Gx", 0},
        {"Servers", NOTE_CLASS_VIEW, "+xG", hidden},
        {"Servers", NOTE_CLASS_VIEW, "+y", visible},
        {"Servers", NOTE_CLASS_VIEW, "yx", visible},
        {"Servers", NOTE_CLASS_VIEW, "xG", 0},
        {"Servers", NOTE_CLASS_VIEW | NOTE_CLASS_DEFAULT, "-G", visible},
        {"Only a form", NOTE_CLASS_VIEW, "", 0},
        {"Only a form", NOTE_CLASS_FORM, "-G40n^", form},
        {"A document", NOTE_CLASS_DOCUMENT, "", 0},
        {"Gone", NOTE_CLASS_VIEW, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + (c.pattern ? c.pattern : "(null)"));
        // Preset, so that the check of 0 shows that a failed lookup writes 0 into the output.
        NOTEID id = 0xDEAD;
        // The table expects the name to match a title or alias without case and with surrounding
        // spaces ignored ("  SETUPDOC "), but a prefix such as "(Setup" does not match. A leading
        // "-" rejects a note whose flags hold any listed letter ("-Gx" rejects both views). A
        // leading "+" accepts a note holding any listed letter, and a bare pattern needs every
        // letter ("xG" matches neither). An empty pattern accepts either view and gives hidden.
        STATUS status = NIFFindDesignNoteExt(db_, c.name, c.noteClass, c.pattern, &id, 0);
        if (c.expected == 0) {
            EXPECT_EQ(status, ERR_DESIGN_NOT_FOUND) << StatusName(status);
            EXPECT_EQ(id, 0u);
        } else {
            EXPECT_NOERROR(status);
            EXPECT_EQ(id, c.expected);
        }
    }

    NOTEID id = 0;
    // Each call breaks one argument: no name, no output, a nonzero last argument, or no database.
    // Only the missing database gives ERR_INVALID_HANDLE.
    EXPECT_EQ(NIFFindDesignNoteExt(db_, nullptr, NOTE_CLASS_VIEW, "", &id, 0), ERR_BAD_PARAM);
    EXPECT_EQ(NIFFindDesignNoteExt(db_, "Servers", NOTE_CLASS_VIEW, "", nullptr, 0), ERR_BAD_PARAM);
    EXPECT_EQ(NIFFindDesignNoteExt(db_, "Servers", NOTE_CLASS_VIEW, "", &id, 1), ERR_BAD_PARAM);
    EXPECT_EQ(NIFFindDesignNoteExt(NULLHANDLE, "Servers", NOTE_CLASS_VIEW, "", &id, 0),
              ERR_INVALID_HANDLE);
}

// Which documents a view holds and in which order: every value of a
// multi-value key is an entry, entries sort by key, then note ID, and only
// documents that the selection chooses (no profiles, design notes or
// deleted documents) count.
TEST_F(NifTest, EntriesFollowTheFormulasAndSortByKeyThenNoteId) {
    // The key formula "Names : Nick" gives a document an entry for each value of Names and of
    // Nick. The selection leaves out Form "Other".
    const NOTEID people = StoreView(db_, "People", "SELECT Form = \"Person\"", "Names : Nick");
    const NOTEID all = StoreView(db_, "All", nullptr, "Names");
    const NOTEID bob =
        StoreDocument(db_, {ItemSpec::T("Form", "Person"), ItemSpec::L("Names", {"Bob", "alice"})});
    const NOTEID al =
        StoreDocument(db_, {ItemSpec::T("Form", "Person"), ItemSpec::L("Names", {"Alice"}),
                            ItemSpec::T("Nick", "Al")});
    const NOTEID carl =
        StoreDocument(db_, {ItemSpec::T("Form", "Other"), ItemSpec::L("Names", {"Carl"})});
    // An empty Names list gives this document no key and no entry.
    StoreDocument(db_, {ItemSpec::T("Form", "Person"), ItemSpec::L("Names", {})});
    // Two values that differ only in case give one entry, because the view collates without case,
    // so twice appears once under "alice".
    const NOTEID twice = StoreDocument(
        db_, {ItemSpec::T("Form", "Person"), ItemSpec::L("Names", {"ALICE", "alice"})});
    // A number in Names gives no entry in either view.
    StoreDocument(db_, {ItemSpec::T("Form", "Person"), ItemSpec::N("Names", 7)});
    // A form design note with matching items stays out, because views hold documents only.
    agents_test::StoreDesignNote(db_, NOTE_CLASS_FORM,
                                 {ItemSpec::T("Form", "Person"), ItemSpec::L("Names", {"Zed"})});
    // Deleted after its save, so the view must drop its entry.
    const NOTEID gone =
        StoreDocument(db_, {ItemSpec::T("Form", "Person"), ItemSpec::L("Names", {"Zed"})});
    ASSERT_NOERROR(NSFNoteDelete(db_, gone, 0));
    NOTEHANDLE profile = NULLHANDLE;
    // 5 is the length of the name "Prefs". The profile's items would pass the selection, so its
    // absence shows that profiles stay out.
    ASSERT_NOERROR(NSFProfileOpen(db_, "Prefs", 5, nullptr, 0, TRUE, &profile));
    ASSERT_NOERROR(agents_test::AppendItem(profile, ItemSpec::T("Form", "Person")));
    ASSERT_NOERROR(agents_test::AppendItem(profile, ItemSpec::L("Names", {"Zed"})));
    ASSERT_NOERROR(NSFNoteUpdate(profile, 0));
    ASSERT_NOERROR(NSFNoteClose(profile));

    // "al" (al), "alice" (bob, al, twice), "bob" (bob).
    EXPECT_EQ(Entries(people), (std::vector<NOTEID>{al, bob, al, twice, bob}));
    // The view with no selection also takes carl, and its key is Names alone: "alice" (bob, al,
    // twice), "bob" (bob), "carl" (carl).
    EXPECT_EQ(Entries(all), (std::vector<NOTEID>{bob, al, twice, bob, carl}));

    HCOLLECTION collection = Open(people);
    std::vector<NOTEID> ids;
    // An upper-case key finds the three "alice" entries, places 2 to 4, in note ID order.
    EXPECT_NOERROR(Find(collection, "ALICE", FIND_CASE_INSENSITIVE, &ids));
    EXPECT_EQ(ids, (std::vector<NOTEID>{bob, al, twice}));
    // Without FIND_CASE_INSENSITIVE, all three still match, because the comparison is the view's
    // collation.
    EXPECT_EQ(Find(collection, "alice", FIND_FIRST_EQUAL, &ids), NOERROR) << "the view's collation";
    EXPECT_EQ(ids.size(), 3u);
    // An exact find of "Al" matches only al's Nick entry and not "alice".
    EXPECT_NOERROR(Find(collection, "Al", FIND_CASE_INSENSITIVE, &ids));
    EXPECT_EQ(ids, (std::vector<NOTEID>{al}));
    // A partial find matches every key that starts with "al": "al" at place 1 and "alice" at
    // places 2 to 4, four entries in all.
    EXPECT_NOERROR(Find(collection, "Al", FIND_PARTIAL, &ids));
    EXPECT_EQ(ids, (std::vector<NOTEID>{al, bob, al, twice}));

    COLLECTIONPOSITION position{};
    DWORD matches = 0;
    // The places run al 1, bob 2, al 3, twice 4, so the last "alice" is at 4.
    EXPECT_NOERROR(NIFFindByName(collection, "alice", FIND_LAST_EQUAL, &position, &matches));
    EXPECT_EQ(position.Tumbler[0], 4u);
    EXPECT_EQ(matches, 3u);
    // Each of these misses. "Zed" is only in deleted, design and profile notes, and "Carl" fails
    // the selection. "alic" would need a partial find, "" matches no key exactly, and the trailing
    // space of "alice " takes part in the comparison.
    for (const char *missing : {"Zed", "Carl", "alic", "", "alice "}) {
        SCOPED_TRACE(missing);
        // Preset to 9, so the checks show that a miss clears both outputs.
        position.Tumbler[0] = 9;
        matches = 9;
        EXPECT_EQ(NIFFindByName(collection, missing, FIND_CASE_INSENSITIVE, &position, &matches),
                  ERR_NIF_KEY_NOT_FOUND);
        EXPECT_EQ(position.Tumbler[0], 0u);
        EXPECT_EQ(matches, 0u);
    }
    EXPECT_EQ(NIFFindByName(collection, nullptr, 0, &position, &matches), ERR_BAD_PARAM);
    // 0x0100 is a flag bit that the call rejects.
    EXPECT_EQ(NIFFindByName(collection, "alice", 0x0100, &position, &matches), ERR_BAD_PARAM);
    // A database handle is the wrong kind of handle for a collection call.
    EXPECT_EQ(NIFFindByName(db_, "alice", 0, &position, &matches), ERR_WRONG_HANDLE_KIND);
    EXPECT_NOERROR(NIFCloseCollection(collection));
    // After the close, the handle is refused by every call, and a second close fails in the same
    // way.
    EXPECT_EQ(NIFFindByName(collection, "alice", 0, &position, &matches), ERR_INVALID_HANDLE);
    EXPECT_EQ(NIFCloseCollection(collection), ERR_INVALID_HANDLE);
}

// Saves and deletions keep the index current; an open collection keeps the
// entries it was opened with.
TEST_F(NifTest, SavesAndDeletionsKeepTheIndexAndACollectionKeepsItsOpen) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    const NOTEID first = StoreDocument(db_, {ItemSpec::L("Names", {"alice"})});
    const NOTEID second = StoreDocument(db_, {ItemSpec::L("Names", {"alice", "bob"})});
    // Opened before the changes below. It keeps its three entries: "alice" first, "alice" second,
    // "bob" second.
    HCOLLECTION before = Open(view);

    const NOTEID third = StoreDocument(db_, {ItemSpec::L("Names", {"alice"})});
    // Moves first from "alice" to "eve".
    agents_test::SetStoredText(db_, first, "Names", "eve");
    ASSERT_NOERROR(NSFNoteDelete(db_, second, 0));

    std::vector<NOTEID> ids;
    // Flags of 0 still match through the collation. The old collection sees first and second, not
    // third.
    EXPECT_NOERROR(Find(before, "alice", 0, &ids));
    EXPECT_EQ(ids, (std::vector<NOTEID>{first, second}));
    // second appears twice ("alice" and "bob") although it is deleted.
    EXPECT_EQ(ReadAll(before), (std::vector<NOTEID>{first, second, second}));
    EXPECT_NOERROR(NIFCloseCollection(before));

    // New collections see the index as the saves left it: only third under "alice", first under
    // "eve", and nothing under "bob" because second was deleted.
    EXPECT_EQ(FindIn(view, "alice"), (std::vector<NOTEID>{third}));
    EXPECT_EQ(FindIn(view, "eve"), (std::vector<NOTEID>{first}));
    EXPECT_EQ(FindIn(view, "bob"), (std::vector<NOTEID>{}));

    // A document that becomes a design note leaves the view.
    NOTEHANDLE note = NULLHANDLE;
    ASSERT_NOERROR(NSFNoteOpen(db_, third, 0, &note));
    const WORD form = NOTE_CLASS_FORM;
    // The form class makes the note a design note, and its save removes the note's entry.
    NSFNoteSetInfo(note, _NOTE_CLASS, &form);
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    ASSERT_NOERROR(NSFNoteClose(note));
    EXPECT_EQ(Entries(view), (std::vector<NOTEID>{first}));
    char problem[256];
    // Checks the whole file; problem receives a text naming anything found wrong.
    EXPECT_EQ(StandinDbCheck("views.nsf", problem, sizeof problem), NOERROR) << problem;
}

// A change of the view's design note takes effect at the next open; a
// deleted view cannot be opened.
TEST_F(NifTest, AViewIsRebuiltWhenItsDesignChanges) {
    const NOTEID view = StoreView(db_, "People", "SELECT Form = \"Person\"", "Names");
    const NOTEID person =
        StoreDocument(db_, {ItemSpec::T("Form", "Person"), ItemSpec::L("Names", {"Ann"}),
                            ItemSpec::T("Nick", "annie")});
    const NOTEID other = StoreDocument(
        db_,
        {ItemSpec::T("Form", "Other"), ItemSpec::L("Names", {"Ann"}), ItemSpec::T("Nick", "x")});
    // Only person passes the selection.
    EXPECT_EQ(FindIn(view, "ann"), (std::vector<NOTEID>{person}));

    // The key becomes Nick, and the next open rebuilds the index: "ann" is no longer a key, and
    // "annie" is.
    agents_test::SetStoredText(db_, view, "$KeyFormula", "Nick");
    EXPECT_EQ(FindIn(view, "ann"), (std::vector<NOTEID>{}));
    EXPECT_EQ(FindIn(view, "annie"), (std::vector<NOTEID>{person}));

    NOTEHANDLE note = NULLHANDLE;
    ASSERT_NOERROR(NSFNoteOpen(db_, view, 0, &note));
    // 17 is the length of the item name. Without a selection formula, the view takes every
    // document, so other enters with its Nick "x", which sorts after "annie".
    ASSERT_NOERROR(NSFItemDelete(note, "$SelectionFormula", 17));
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    ASSERT_NOERROR(NSFNoteClose(note));
    EXPECT_EQ(Entries(view), (std::vector<NOTEID>{person, other}));

    ASSERT_NOERROR(NSFNoteDelete(db_, view, 0));
    // Preset, so the check shows that the failed open writes NULLHANDLE.
    HCOLLECTION collection = 0xDEAD;
    EXPECT_EQ(NIFOpenCollection(db_, db_, view, 0, NULLHANDLE, &collection, nullptr, nullptr,
                                nullptr, nullptr),
              ERR_NOTE_DELETED);
    EXPECT_EQ(collection, NULLHANDLE);
}

// An index that missed a write (its record below the change counter) is
// built anew by its next reader; the check of the whole file tells a view
// entry of a deleted note.
TEST_F(NifTest, AnIndexBehindTheChangeCounterIsRebuiltAndDamageIsFound) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    const NOTEID doc = StoreDocument(db_, {ItemSpec::L("Names", {"alice"})});
    EXPECT_EQ(Entries(view), (std::vector<NOTEID>{doc}));
    // The file's path, for raw SQL outside the API.
    const std::string path = dataFile("views.nsf");
    // The index emptied whole: its entries, and its marks but the heads.
    ASSERT_TRUE(nsf_test::RawExec(path,
                                  "DELETE FROM view_entries;"
                                  " DELETE FROM view_marks WHERE note_id<>0;"
                                  " UPDATE view_marks SET span=0"));
    // The views row keeps its record, so the open trusts the emptied index as it stands.
    EXPECT_EQ(Entries(view), (std::vector<NOTEID>{})) << "current by its record";
    // Lowering "built" by one puts the record below the change counter, so the next open builds
    // the index again and doc reappears.
    ASSERT_TRUE(nsf_test::RawExec(path, "UPDATE views SET built=built-1"));
    EXPECT_EQ(Entries(view), (std::vector<NOTEID>{doc}));
    char problem[256];
    EXPECT_EQ(StandinDbCheck("views.nsf", problem, sizeof problem), NOERROR) << problem;

    // Saved and then deleted, which gives a note ID that no longer exists.
    const NOTEID gone = StoreDocument(db_, {ItemSpec::L("Names", {"bob"})});
    ASSERT_NOERROR(NSFNoteDelete(db_, gone, 0));
    // The raw row ties the view to the deleted note; the whole-file check must name it as a "view
    // entry".
    ASSERT_TRUE(nsf_test::RawExec(path, "INSERT INTO view_entries VALUES(" + std::to_string(view) +
                                            ", x'626f62', " + std::to_string(gone) + ")"));
    EXPECT_EQ(StandinDbCheck("views.nsf", problem, sizeof problem), ERR_DB_DAMAGED);
    EXPECT_NE(std::string(problem).find("view entry"), std::string::npos) << problem;
}

// A document saved by another process is in the index it wrote, and found
// here.
TEST_F(NifTest, ADocumentSavedByAnotherProcessIsFound) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    StoreDocument(db_, {ItemSpec::L("Names", {"parent"})});
    EXPECT_EQ(Entries(view).size(), 1u);
    // No connection of this process may be open on the file across fork.
    ASSERT_NOERROR(NSFDbClose(db_));
    db_ = NULLHANDLE;
    // The lambda returns a different code for each failing step and 0 when all succeed.
    // ASSERT_EQ(code, 0) checks the code that InChild reports.
    const int code = nsf_test::InChild([] {
        DBHANDLE db = NULLHANDLE;
        if (NSFDbOpen("views.nsf", &db) != NOERROR)
            return 10;
        NOTEHANDLE note = NULLHANDLE;
        if (NSFNoteCreate(db, &note) != NOERROR)
            return 11;
        // The item is stored as text, so the "Names" key formula gives it one entry.
        if (NSFItemSetText(note, "Names", "child", MAXWORD) != NOERROR ||
            NSFNoteUpdate(note, 0) != NOERROR)
            return 12;
        NSFNoteClose(note);
        NSFDbClose(db);
        return 0;
    });
    ASSERT_EQ(code, 0);
    // Read with raw SQL before this process opens the file again, so the row can only have come
    // from the child's save.
    EXPECT_EQ(nsf_test::RawInt(dataFile("views.nsf"),
                               "SELECT count(*) FROM view_entries WHERE key=x'6368696c64'"),
              1)
        << "the writer keeps the index";
    ASSERT_NOERROR(NSFDbOpen("views.nsf", &db_));
    // A case-insensitive find of the child's key. Entries then counts the parent's document and
    // the child's.
    EXPECT_EQ(FindIn(view, "CHILD").size(), 1u);
    EXPECT_EQ(Entries(view).size(), 2u);
}

// The navigators, counts and places of NIFReadEntries over five entries.
TEST_F(NifTest, ReadEntriesSkipsAndReturnsByNavigator) {
    // Five documents with keys k1 to k5, stored in order, so place n holds docs[n - 1].
    const NOTEID view = StoreView(db_, "Keys", nullptr, "Key");
    std::vector<NOTEID> docs;
    for (int i = 1; i <= 5; i++)
        docs.push_back(StoreDocument(db_, {ItemSpec::T("Key", "k" + std::to_string(i))}));
    HCOLLECTION collection = Open(view);
    // skipped counts the moves that land on an entry. "skip past the end" moves from 4 to 5, which
    // counts 1, then off the end to place 6 without counting. "skip back before the first" goes
    // from 3 to 1 in 2 moves and stops there, and the NEXT return then gives place 1.
    struct Case {
        const char *what;
        DWORD from;
        WORD skipNavigator;
        DWORD skipCount;
        WORD returnNavigator;
        DWORD returnCount;
        DWORD mask;
        std::vector<int> entries;  // 1-based places returned
        DWORD skipped;
        DWORD placeAfter;
        bool more;
    } cases[] = {
        {"all from before the first",
         0,
         NAVIGATE_NEXT,
         1,
         NAVIGATE_NEXT,
         10,
         READ_MASK_NOTEID,
         {1, 2, 3, 4, 5},
         1,
         5,
         false},
        {"a return before the first moves first",
         0,
         NAVIGATE_CURRENT,
         0,
         NAVIGATE_NEXT,
         2,
         READ_MASK_NOTEID,
         {1, 2},
         0,
         2,
         true},
        {"the found place, as the matches are read",
         2,
         NAVIGATE_CURRENT,
         0,
         NAVIGATE_NEXT,
         2,
         READ_MASK_NOTEID,
         {2, 3},
         0,
         3,
         true},
        {"skip one on", 2, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, 1, READ_MASK_NOTEID, {3}, 1, 3, true},
        {"the last", 4, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, 3, READ_MASK_NOTEID, {5}, 1, 5, false},
        {"skip past the end",
         4,
         NAVIGATE_NEXT,
         5,
         NAVIGATE_NEXT,
         1,
         READ_MASK_NOTEID,
         {},
         1,
         6,
         false},
        {"backwards",
         5,
         NAVIGATE_CURRENT,
         0,
         NAVIGATE_PREV,
         3,
         READ_MASK_NOTEID,
         {5, 4, 3},
         0,
         3,
         true},
        {"skip back before the first",
         3,
         NAVIGATE_PREV,
         5,
         NAVIGATE_NEXT,
         1,
         READ_MASK_NOTEID,
         {1},
         2,
         1,
         true},
        {"current returns one",
         3,
         NAVIGATE_CURRENT,
         7,
         NAVIGATE_CURRENT,
         5,
         READ_MASK_NOTEID,
         {3},
         0,
         3,
         false},
        {"a place beyond the end",
         99,
         NAVIGATE_PREV,
         1,
         NAVIGATE_CURRENT,
         1,
         READ_MASK_NOTEID,
         {5},
         1,
         5,
         false},
        {"no count", 2, NAVIGATE_CURRENT, 0, NAVIGATE_NEXT, 0, READ_MASK_NOTEID, {}, 0, 2, false},
        {"no mask counts only", 0, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, 3, 0, {1, 2, 3}, 1, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        COLLECTIONPOSITION position{};
        position.Tumbler[0] = c.from;
        // Every output is preset to an odd value, so each check shows that the call wrote it,
        // NULLHANDLE and 0 included.
        DHANDLE buffer = 0xDEAD;
        WORD length = 7, signal = 7;
        DWORD skipped = 7, returned = 7;
        ASSERT_NOERROR(NIFReadEntries(collection, &position, c.skipNavigator, c.skipCount,
                                      c.returnNavigator, c.returnCount, c.mask, &buffer, &length,
                                      &skipped, &returned, &signal));
        EXPECT_EQ(returned, c.entries.size());
        EXPECT_EQ(skipped, c.skipped);
        // The place after a read is the last entry returned or, when nothing is returned, where
        // the skip left it: "no count" stays at 2.
        EXPECT_EQ(position.Tumbler[0], c.placeAfter);
        // More is signalled when entries remain in the return direction: "backwards" ends at 3
        // with 2 and 1 still before it, while "current returns one" never signals more.
        EXPECT_EQ(signal, c.more ? SIGNAL_MORE_TO_DO : 0);
        // With no mask, the call still counts entries but gives no buffer, as "no mask counts
        // only" returns 3.
        if (c.mask == 0 || c.entries.empty()) {
            EXPECT_EQ(buffer, NULLHANDLE);
            EXPECT_EQ(length, 0u);
            continue;
        }
        ASSERT_NE(buffer, NULLHANDLE);
        EXPECT_EQ(length, c.entries.size() * sizeof(NOTEID));
        const auto *ids = static_cast<const NOTEID *>(OSLockObject(buffer));
        // c.entries holds one-based places, so docs[place - 1] is the document expected there.
        for (size_t i = 0; i < c.entries.size(); i++)
            EXPECT_EQ(ids[i], docs[c.entries[i] - 1]) << "entry " << i;
        OSUnlockObject(buffer);
        EXPECT_NOERROR(OSMemFree(buffer));
    }

    COLLECTIONPOSITION position{};
    // Reads one entry with every output null, and the position carries over from call to call.
    auto read = [&](WORD skip, WORD ret, DWORD mask) {
        return NIFReadEntries(collection, &position, skip, 1, ret, 1, mask, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(read(NAVIGATE_NEXT, NAVIGATE_NEXT, READ_MASK_NOTEID), NOERROR) << "null outputs";
    // Navigator 9 and mask bit 0x80 are values that the call rejects.
    EXPECT_EQ(read(9, NAVIGATE_NEXT, READ_MASK_NOTEID), ERR_BAD_PARAM);
    EXPECT_EQ(read(NAVIGATE_NEXT, 9, READ_MASK_NOTEID), ERR_BAD_PARAM);
    EXPECT_EQ(read(NAVIGATE_NEXT, NAVIGATE_NEXT, 0x80), ERR_BAD_PARAM);
    // Level 1 asks for a level below the top, and this flat view rejects it.
    position.Level = 1;
    EXPECT_EQ(read(NAVIGATE_NEXT, NAVIGATE_NEXT, READ_MASK_NOTEID), ERR_BAD_PARAM);
    EXPECT_NOERROR(NIFCloseCollection(collection));
    // After the close, the handle is refused even with valid arguments.
    EXPECT_EQ(read(NAVIGATE_NEXT, NAVIGATE_NEXT, READ_MASK_NOTEID), ERR_INVALID_HANDLE);
}

// A buffer holds what fits 65535 bytes; the rest comes with the next call.
TEST_F(NifTest, ReadEntriesStopsAtAFullBufferAndGoesOnFromThere) {
    std::string first, second;
    // 16400 keys of the form "k00000 ", joined with spaces and split between two items at 8200.
    // @Explode splits each text at its spaces, which gives 16400 entries of one document.
    for (int i = 0; i < 16400; i++) {
        char key[16];
        std::snprintf(key, sizeof key, "k%05d ", i);
        (i < 8200 ? first : second) += key;
    }
    // Joining the two exploded lists with ":" gives one list of all the keys.
    const NOTEID view = StoreView(db_, "Many", nullptr, "@Explode(A) : @Explode(B)");
    const NOTEID doc = StoreDocument(db_, {ItemSpec::T("A", first), ItemSpec::T("B", second)});
    HCOLLECTION collection = Open(view);
    COLLECTIONPOSITION position{};
    DHANDLE buffer = NULLHANDLE;
    WORD length = 0, signal = 0;
    DWORD returned = 0;
    ASSERT_NOERROR(NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, MAXDWORD,
                                  READ_MASK_NOTEID, &buffer, &length, nullptr, &returned, &signal));
    // The buffer holds whole entries only: 65535 / sizeof(NOTEID) rounded down, and the rest waits
    // for the next call.
    EXPECT_EQ(returned, 65535u / sizeof(NOTEID));
    EXPECT_EQ(length, returned * sizeof(NOTEID));
    EXPECT_EQ(signal, SIGNAL_MORE_TO_DO);
    // The read began at place 1, so the place of the last entry returned equals the count.
    EXPECT_EQ(position.Tumbler[0], returned);
    EXPECT_NOERROR(OSMemFree(buffer));
    // ReadAll starts again from the beginning and reads across several buffers.
    std::vector<NOTEID> all = ReadAll(collection);
    EXPECT_EQ(all.size(), 16400u);
    EXPECT_EQ(std::count(all.begin(), all.end(), doc), 16400);
    std::vector<NOTEID> ids;
    // Flags of 0 and an upper-case "K" still match through the view's collation, and the last key
    // is found.
    EXPECT_NOERROR(Find(collection, "K16399", 0, &ids));
    EXPECT_EQ(ids, (std::vector<NOTEID>{doc}));
    EXPECT_NOERROR(NIFCloseCollection(collection));
}

// What the open gives besides the collection, and what it refuses.
TEST_F(NifTest, OpenCollectionGivesTheViewNoteAndRefusesWhatIsNoView) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    const NOTEID doc = StoreDocument(db_, {ItemSpec::L("Names", {"alice"})});
    HCOLLECTION collection = NULLHANDLE;
    NOTEHANDLE viewNote = NULLHANDLE;
    UNID unid{};
    DHANDLE collapsed = 0xDEAD, selected = 0xDEAD;
    // OPEN_REBUILD_INDEX is accepted. The extra outputs are the view note handle, the view's UNID,
    // and the collapsed and selected lists.
    ASSERT_NOERROR(NIFOpenCollection(db_, db_, view, OPEN_REBUILD_INDEX, NULLHANDLE, &collection,
                                     &viewNote, &unid, &collapsed, &selected));
    EXPECT_NE(collection, NULLHANDLE);
    // Both lists come back as NULLHANDLE although they were preset.
    EXPECT_EQ(collapsed, NULLHANDLE);
    EXPECT_EQ(selected, NULLHANDLE);
    EXPECT_EQ(nsf_test::NoteId(viewNote), view);
    const OID oid = nsf_test::NoteOid(viewNote);
    // The UNID equals the File and Note parts of the view note's OID.
    EXPECT_EQ(std::memcmp(&unid.File, &oid.File, sizeof oid.File), 0);
    EXPECT_EQ(std::memcmp(&unid.Note, &oid.Note, sizeof oid.Note), 0);
    EXPECT_EQ(ReadAll(collection), (std::vector<NOTEID>{doc}));
    // The view note handle belongs to the caller, which closes it here.
    EXPECT_NOERROR(NSFNoteClose(viewNote));
    EXPECT_NOERROR(NIFCloseCollection(collection));

    // second is another handle on views.nsf; other is a separate database.
    DBHANDLE second = NULLHANDLE, other = CreateAndOpen("other.nsf");
    ASSERT_NOERROR(NSFDbOpen("views.nsf", &second));
    // A data handle on the same file is accepted, while other.nsf as data gives
    // ERR_VIEW_OTHER_DATABASE below.
    ASSERT_EQ(NIFOpenCollection(db_, second, view, 0, NULLHANDLE, &collection, nullptr, nullptr,
                                nullptr, nullptr),
              NOERROR)
        << "another handle of the same database";
    EXPECT_NOERROR(NIFCloseCollection(collection));

    // Views whose design the open must refuse with ERR_VIEW_FORMULA: no key formula, a key or a
    // selection that does not compile, a key stored as a list of two texts, and a key stored as a
    // number.
    const NOTEID noKey = StoreView(db_, "No key", nullptr, nullptr);
    const NOTEID badKey = StoreView(db_, "Bad key", nullptr, "Names +");
    const NOTEID badSelection = StoreView(db_, "Bad selection", "SELECT (", "Names");
    const NOTEID listKey = agents_test::StoreDesignNote(
        db_, NOTE_CLASS_VIEW, {ItemSpec::L("$KeyFormula", {"Names", "Nick"})});
    const NOTEID numberKey =
        agents_test::StoreDesignNote(db_, NOTE_CLASS_VIEW, {ItemSpec::N("$KeyFormula", 1)});
    struct Case {
        const char *what;
        DBHANDLE data;
        NOTEID note;
        WORD flags;
        bool out;
        STATUS status;
    } cases[] = {
        {"a document", db_, doc, 0, true, ERR_NOT_A_VIEW},
        {"note ID 0", db_, 0, 0, true, ERR_INVALID_NOTE},
        {"no such note", db_, doc + 400, 0, true, ERR_INVALID_NOTE},
        {"another database", other, view, 0, true, ERR_VIEW_OTHER_DATABASE},
        {"no key formula", db_, noKey, 0, true, ERR_VIEW_FORMULA},
        {"a key formula that does not compile", db_, badKey, 0, true, ERR_VIEW_FORMULA},
        {"a selection that does not compile", db_, badSelection, 0, true, ERR_VIEW_FORMULA},
        {"a key formula of two texts", db_, listKey, 0, true, ERR_VIEW_FORMULA},
        {"a key formula that is no text", db_, numberKey, 0, true, ERR_VIEW_FORMULA},
        {"unknown flags", db_, view, 0x0100, true, ERR_BAD_PARAM},
        {"no collection output", db_, view, 0, false, ERR_BAD_PARAM},
        {"a closed data handle", NULLHANDLE, view, 0, true, ERR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A failing open sets a given collection output to NULLHANDLE and leaves the variable
        // alone when no output is passed. viewNote comes back as NULLHANDLE in every case.
        collection = 0xDEAD;
        viewNote = 0xDEAD;
        EXPECT_EQ(
            NIFOpenCollection(db_, c.data, c.note, c.flags, NULLHANDLE,
                              c.out ? &collection : nullptr, &viewNote, nullptr, nullptr, nullptr),
            c.status);
        EXPECT_EQ(collection, c.out ? NULLHANDLE : 0xDEADu);
        EXPECT_EQ(viewNote, NULLHANDLE);
    }
    EXPECT_NOERROR(NSFDbClose(second));
    EXPECT_NOERROR(NSFDbClose(other));
}

// Each call asks its own fault point with its database's path.
TEST_F(NifTest, FaultPointsFailEachCallForItsDatabase) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    StoreDocument(db_, {ItemSpec::L("Names", {"alice"})});
    DBHANDLE other = CreateAndOpen("other.nsf");
    const NOTEID otherView = StoreView(other, "Names", nullptr, "Names");
    HCOLLECTION collection = Open(view);
    COLLECTIONPOSITION position{};
    NOTEID id = 0;
    HCOLLECTION opened = NULLHANDLE;

    // Every rule names views.nsf, so the calls on other.nsf below pass. Each call here fails with
    // ERR_DB_IO.
    StandinFaultInject({"NIFFindDesignNoteExt", ERR_DB_IO, 0, 0, "views.nsf"});
    StandinFaultInject({"NIFOpenCollection", ERR_DB_IO, 0, 0, "views.nsf"});
    StandinFaultInject({"NIFFindByName", ERR_DB_IO, 0, 0, "views.nsf"});
    StandinFaultInject({"NIFReadEntries", ERR_DB_IO, 0, 0, "views.nsf"});
    StandinFaultInject({"NIFUpdateCollection", ERR_DB_IO, 0, 0, "views.nsf"});
    StandinFaultInject({"NIFCloseCollection", ERR_DB_IO, 0, 1, "views.nsf"});
    EXPECT_EQ(NIFFindDesignNoteExt(db_, "Names", NOTE_CLASS_VIEW, "", &id, 0), ERR_DB_IO);
    EXPECT_EQ(NIFOpenCollection(db_, db_, view, 0, NULLHANDLE, &opened, nullptr, nullptr, nullptr,
                                nullptr),
              ERR_DB_IO);
    // The matches output may be null.
    EXPECT_EQ(NIFFindByName(collection, "alice", 0, &position, nullptr), ERR_DB_IO);
    EXPECT_EQ(NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, 1,
                             READ_MASK_NOTEID, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERR_DB_IO);
    EXPECT_EQ(NIFUpdateCollection(collection), ERR_DB_IO);
    // A failed close keeps the handle: the close at the end of the test succeeds on it, where a
    // released handle would give ERR_INVALID_HANDLE.
    EXPECT_EQ(NIFCloseCollection(collection), ERR_DB_IO);
    // Each call hit its fault point exactly once.
    for (const char *call : {"NIFFindDesignNoteExt", "NIFOpenCollection", "NIFFindByName",
                             "NIFReadEntries", "NIFUpdateCollection", "NIFCloseCollection"})
        EXPECT_EQ(StandinFaultHits(call), 1u) << call;

    // other.nsf has its own path, so no rule applies to it.
    EXPECT_NOERROR(NIFFindDesignNoteExt(other, "Names", NOTE_CLASS_VIEW, "", &id, 0));
    EXPECT_EQ(id, otherView);
    ASSERT_NOERROR(NIFOpenCollection(other, other, otherView, 0, NULLHANDLE, &opened, nullptr,
                                     nullptr, nullptr, nullptr));
    EXPECT_EQ(NIFUpdateCollection(opened), NOERROR) << "the rules are for views.nsf";
    EXPECT_NOERROR(NIFCloseCollection(opened));
    EXPECT_EQ(NIFCloseCollection(collection), NOERROR) << "the rule fired once";
    EXPECT_NOERROR(NSFDbClose(other));
}

// A failure at any step of an open that builds the view leaves the file
// whole, and the next open gives the view's entries.
TEST_F(NifTest, AFailureAtAnyStepOfTheBuildLosesNothing) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    const NOTEID doc = StoreDocument(db_, {ItemSpec::L("Names", {"alice", "bob"})});
    const NOTEID other = StoreDocument(db_, {ItemSpec::L("Names", {"carol"})});
    const std::vector<NOTEID> expected{doc, doc, other};
    // skip is the number of SQLite steps allowed before the one that fails. Round 0 fails the
    // first step, and each round moves the failure one step later until the open completes.
    for (unsigned skip = 0;; skip++) {
        SCOPED_TRACE("failing step " + std::to_string(skip));
        // A change of the view's note drops its index: this open builds it.
        agents_test::SetStoredText(db_, view, "$Flags", std::to_string(skip).c_str());
        // Only SQLiteStep calls on views.nsf are counted.
        StandinFaultInject({"SQLiteStep", ERR_DB_IO, skip, 1, "views.nsf"});
        HCOLLECTION collection = 0xDEAD;
        STATUS status = NIFOpenCollection(db_, db_, view, 0, NULLHANDLE, &collection, nullptr,
                                          nullptr, nullptr, nullptr);
        // Cleared before the checks, so Entries and the file check run without injected failures.
        StandinFaultClear();
        if (status == NOERROR) {
            EXPECT_EQ(ReadAll(collection), expected);
            EXPECT_NOERROR(NIFCloseCollection(collection));
            // A success at a small skip would mean the failure landed after the build.
            EXPECT_GT(skip, 10u) << "the build takes more steps than that";
            break;
        }
        EXPECT_EQ(status, ERR_DB_IO);
        // The failed open writes NULLHANDLE, so no collection is left for TearDown to count.
        EXPECT_EQ(collection, NULLHANDLE);
        // Entries opens with no rule in force, builds the view, and must find every entry.
        EXPECT_EQ(Entries(view), expected);
        char problem[256];
        EXPECT_EQ(StandinDbCheck("views.nsf", problem, sizeof problem), NOERROR) << problem;
        // Bounds the loop if the open never succeeds.
        ASSERT_LT(skip, 200u);
    }
}

// Ending the runtime releases a collection that is still open: the count drops from 1 to 0 and the
// old handle is refused afterward. db_ is closed and cleared first, so TearDown neither closes it
// again nor finds a collection.
TEST_F(NifTest, TheEndOfTheRuntimeClosesOpenCollections) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    HCOLLECTION collection = Open(view);
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_COLLECTION), 1u);
    ASSERT_NOERROR(NSFDbClose(db_));
    db_ = NULLHANDLE;
    NotesRuntimeEnd();
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_COLLECTION), 0u);
    EXPECT_EQ(NIFCloseCollection(collection), ERR_INVALID_HANDLE);
}

// An open collection keeps the entries, places and counts of its open while
// saves and deletions change the view; an update moves it to the view as it
// then stands, and one that fails leaves it as it was.
TEST_F(NifTest, ACollectionKeepsItsPlacesUntilItIsUpdated) {
    const NOTEID view = StoreView(db_, "Keys", nullptr, "Keys");
    // Keys b,c; c; c,e give the entries b(a), c(a), c(b), c(d), e(d), so places 1 to 5 hold a, a,
    // b, d, d.
    const NOTEID a = StoreDocument(db_, {ItemSpec::L("Keys", {"b", "c"})});
    const NOTEID b = StoreDocument(db_, {ItemSpec::L("Keys", {"c"})});
    const NOTEID d = StoreDocument(db_, {ItemSpec::L("Keys", {"c", "e"})});
    HCOLLECTION before = Open(view);
    const std::vector<NOTEID> opened{a, a, b, d, d};
    ASSERT_EQ(ReadAll(before), opened);

    // A key before all others shifts every place; a key moves; a document goes.
    const NOTEID x = StoreDocument(db_, {ItemSpec::L("Keys", {"a"})});
    // Moves b from "c" to "f"; then a is deleted. None of this reaches the old collection.
    SetKeys(b, {"f"});
    ASSERT_NOERROR(NSFNoteDelete(db_, a, 0));

    EXPECT_EQ(ReadAll(before), opened);
    // In the old collection, "c" still spans places 2 to 4. FIND_LAST_EQUAL gives 4, and "C"
    // matches through case folding.
    EXPECT_EQ(Place(before, "c"), std::make_pair(DWORD{2}, DWORD{3}));
    EXPECT_EQ(Place(before, "C", FIND_LAST_EQUAL), std::make_pair(DWORD{4}, DWORD{3}));
    // x's key "a" was saved after the open, so the old collection has no "a".
    EXPECT_EQ(Place(before, "a"), std::make_pair(DWORD{0}, DWORD{0}));
    EXPECT_EQ(At(before, 5), d);
    EXPECT_EQ(At(before, 1), a) << "a deleted document stays in the collection";

    // A fresh open sees x under "a", d under "c" and "e", and b under "f": x, d, d, b.
    HCOLLECTION now = Open(view);
    const std::vector<NOTEID> changed{x, d, d, b};
    EXPECT_EQ(ReadAll(now), changed);
    // The update moves the old collection to the index as it now stands.
    ASSERT_NOERROR(NIFUpdateCollection(before));
    EXPECT_EQ(ReadAll(before), changed);
    for (const char *key : {"a", "b", "c", "e", "f"}) {
        SCOPED_TRACE(key);
        // After the update, every find gives the same place and count in both collections, misses
        // such as "b" included.
        EXPECT_EQ(Place(before, key), Place(now, key));
    }
    // "e" comes after x's "a" and d's "c": place 3, one match.
    EXPECT_EQ(Place(before, "e"), std::make_pair(DWORD{3}, DWORD{1}));

    // A new design drops the index: the update builds it anew.
    agents_test::SetStoredText(db_, view, "$KeyFormula", "@Subset(Keys; 1)");
    // The new key formula keeps only each document's first key: x "a", d "c", b "f".
    ASSERT_NOERROR(NIFUpdateCollection(before));
    EXPECT_EQ(ReadAll(before), (std::vector<NOTEID>{x, d, b}));
    EXPECT_EQ(ReadAll(now), changed) << "an open collection keeps its entries";

    ASSERT_NOERROR(NSFNoteDelete(db_, view, 0));
    // The failed update leaves the collection with its three entries.
    EXPECT_EQ(NIFUpdateCollection(before), ERR_NOTE_DELETED);
    EXPECT_EQ(ReadAll(before), (std::vector<NOTEID>{x, d, b}));
    // db_ is not a collection handle.
    EXPECT_EQ(NIFUpdateCollection(db_), ERR_WRONG_HANDLE_KIND);
    EXPECT_NOERROR(NIFCloseCollection(now));
    EXPECT_NOERROR(NIFCloseCollection(before));
    EXPECT_EQ(NIFUpdateCollection(before), ERR_INVALID_HANDLE);
}

// A collection open in one process keeps its entries while another process
// saves into the view, and sees the save after an update.
TEST_F(NifTest, ACollectionSeesAnotherProcessesSaveAfterAnUpdateOnly) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    const NOTEID parent = StoreDocument(db_, {ItemSpec::L("Names", {"parent"})});
    EXPECT_EQ(Entries(view), (std::vector<NOTEID>{parent}));
    // No connection of a process may be open on the file across fork.
    ASSERT_NOERROR(NSFDbClose(db_));
    db_ = NULLHANDLE;
    // toParent tells the parent that the child has read its collection, and toChild tells the
    // child that the save is done. Each pipe carries one byte.
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports each failed step as an exit code from 10 to 14. It uses _exit so that no
    // atexit handlers or static destructors of the test program run in it.
    if (pid == 0) {
        char byte = 0;
        DBHANDLE db = NULLHANDLE;
        HCOLLECTION collection = NULLHANDLE;
        if (NSFDbOpen("views.nsf", &db) != NOERROR ||
            NIFOpenCollection(db, db, view, 0, NULLHANDLE, &collection, nullptr, nullptr, nullptr,
                              nullptr) != NOERROR)
            _exit(10);
        // Read before the parent is told, so the collection's entries are taken before the save.
        const std::vector<NOTEID> first = ReadAll(collection);
        if (write(toParent[1], "o", 1) != 1 || read(toChild[0], &byte, 1) != 1)
            _exit(11);
        // After the save, the collection still holds only parent's entry.
        if (ReadAll(collection) != first || first != std::vector<NOTEID>{parent})
            _exit(12);
        COLLECTIONPOSITION position{};
        if (NIFFindByName(collection, "child", 0, &position, nullptr) != ERR_NIF_KEY_NOT_FOUND)
            _exit(13);
        // After the update there are 2 entries, and "child" is at place 1 because it sorts before
        // "parent".
        if (NIFUpdateCollection(collection) != NOERROR || ReadAll(collection).size() != 2 ||
            NIFFindByName(collection, "child", 0, &position, nullptr) != NOERROR ||
            position.Tumbler[0] != 1)
            _exit(14);
        NIFCloseCollection(collection);
        NSFDbClose(db);
        _exit(0);
    }
    char byte = 0;
    // Blocks until the child has opened and read, so the save below follows the child's open.
    ASSERT_EQ(read(toParent[0], &byte, 1), 1) << "the child opened its collection";
    // The parent reopens only after the fork, so no connection of this process was open across it.
    ASSERT_NOERROR(NSFDbOpen("views.nsf", &db_));
    StoreDocument(db_, {ItemSpec::L("Names", {"child"})});
    ASSERT_EQ(write(toChild[1], "s", 1), 1);
    int status = 0;
    // Waits for the child to finish its checks, then reads its exit status.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An empty view, then keys beyond ASCII: the order is that of the
// collation keys (code page 850 letters folded, bytes compared), and a
// partial find of a key that ends in bytes 0xFF still stops at its last
// match.
TEST_F(NifTest, EmptyViewsAndKeysBeyondAsciiFindTheirPlaces) {
    const NOTEID view = StoreView(db_, "Keys", nullptr, "Keys");
    HCOLLECTION collection = Open(view);
    // A view with no documents opens with no entries.
    EXPECT_EQ(ReadAll(collection), (std::vector<NOTEID>{}));
    EXPECT_EQ(Place(collection, "a"), std::make_pair(DWORD{0}, DWORD{0}));
    // Even a partial find of the empty key, which matches every entry of a filled view, finds
    // nothing here.
    EXPECT_EQ(Place(collection, "", FIND_PARTIAL), std::make_pair(DWORD{0}, DWORD{0}));
    COLLECTIONPOSITION position{};
    DWORD skipped = 7, returned = 7;
    // A forward skip of 3 and a backward return of 5 over no entries skip and return nothing.
    EXPECT_NOERROR(NIFReadEntries(collection, &position, NAVIGATE_NEXT, 3, NAVIGATE_PREV, 5,
                                  READ_MASK_NOTEID, nullptr, nullptr, &skipped, &returned,
                                  nullptr));
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(position.Tumbler[0], 1u) << "after the last of no entries";

    // Stored after the open, so the collection sees these keys only after its update.
    const NOTEID upper = StoreDocument(db_, {ItemSpec::T("Keys", "A\x8E")});  // "AÄ"
    const NOTEID lower = StoreDocument(db_, {ItemSpec::T("Keys", "a\x84")});  // "aä"
    const NOTEID ff = StoreDocument(db_, {ItemSpec::T("Keys", "a\xFF")});
    const NOTEID ffff = StoreDocument(db_, {ItemSpec::T("Keys", "a\xFF\xFF")});
    const NOTEID b = StoreDocument(db_, {ItemSpec::T("Keys", "b")});
    const NOTEID high = StoreDocument(db_, {ItemSpec::T("Keys", "\xFF")});
    const NOTEID grave = StoreDocument(db_, {ItemSpec::T("Keys", "\xB7")});  // "À", as "à"
    EXPECT_EQ(ReadAll(collection), (std::vector<NOTEID>{})) << "its open had no entries";
    ASSERT_NOERROR(NIFUpdateCollection(collection));
    // "a", 0x84; "a", 0xFF; "a", 0xFF, 0xFF; "b"; 0x85; 0xFF.
    EXPECT_EQ(ReadAll(collection), (std::vector<NOTEID>{upper, lower, ff, ffff, b, grave, high}));
    // "a\x84" with flags 0 matches upper and lower at places 1 and 2, as they share a collation
    // key. A partial "a\xFF" matches ff and ffff at places 3 and 4, and adding FIND_LAST_EQUAL
    // gives 4. A partial "" matches all 7.
    struct Case {
        const char *key;
        WORD flags;
        DWORD place, matches;
    } cases[] = {
        {"a\x84", 0, 1, 2},
        {"A\x8E", FIND_LAST_EQUAL, 2, 2},
        {"a\xFF", 0, 3, 1},
        {"a\xFF", FIND_PARTIAL, 3, 2},
        {"A\xFF", FIND_PARTIAL | FIND_LAST_EQUAL, 4, 2},
        {"a", FIND_PARTIAL, 1, 4},
        {"\xFF", FIND_PARTIAL, 7, 1},
        {"\x85", 0, 6, 1},
        {"", FIND_PARTIAL, 1, 7},
        {"a\x85", FIND_PARTIAL, 0, 0},
        {"\xFF\xFF", FIND_PARTIAL, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.key)) + " flags " +
                     std::to_string(c.flags));
        // Place and count are compared together, so a right place with a wrong count fails.
        EXPECT_EQ(Place(collection, c.key, c.flags), std::make_pair(c.place, c.matches));
    }
    EXPECT_NOERROR(NIFCloseCollection(collection));
}

// Many saves and deletions of documents of many keys, with keys that many
// documents share: after each round the places, counts and entries of a new
// collection are those of the documents, and the index checks whole.
TEST_F(NifTest, PlacesAndCountsStayRightThroughManyChanges) {
    const NOTEID view = StoreView(db_, "Keys", nullptr, "Keys");
    // A fixed seed gives the same sequence on each run, so a failure can be run again.
    std::mt19937 random(16);
    auto someKeys = [&](size_t count) {
        std::vector<std::string> keys;
        for (size_t i = 0; i < count; i++)
            keys.push_back("k" + std::to_string(random() % 300));
        return keys;
    };
    std::map<NOTEID, std::set<std::string>> model;
    auto store = [&]() {
        std::vector<std::string> keys = someKeys(40);
        const NOTEID id = StoreDocument(db_, {ItemSpec::L("Keys", keys)});
        model[id] = std::set<std::string>(keys.begin(), keys.end());
    };
    for (int i = 0; i < 120; i++)
        store();
    // 120 documents of up to 40 distinct keys each must give more than 4096 entries.
    ASSERT_GT(Entries(view).size(), 4096u) << "enough entries for the marks of three levels";
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < 12; i++) {
            // random() % size picks an existing document, and std::next walks the map to it.
            auto it = std::next(model.begin(), static_cast<long>(random() % model.size()));
            // Each change gives the document between 1 and 60 keys.
            std::vector<std::string> keys = someKeys(1 + random() % 60);
            SetKeys(it->first, keys);
            it->second = std::set<std::string>(keys.begin(), keys.end());
        }
        for (int i = 0; i < 5; i++) {
            // Each deletion is followed by a new store, so the model keeps 120 documents.
            auto it = std::next(model.begin(), static_cast<long>(random() % model.size()));
            ASSERT_NOERROR(NSFNoteDelete(db_, it->first, 0));
            model.erase(it);
            store();
        }
        // The model's entries as (key, note ID) pairs. Sorting orders them by key bytes and then
        // by note ID, which is the view's order for these lower-case ASCII keys.
        std::vector<std::pair<std::string, NOTEID>> expected;
        for (const auto &doc : model) {
            for (const std::string &key : doc.second)
                expected.emplace_back(key, doc.first);
        }
        std::sort(expected.begin(), expected.end());
        std::vector<NOTEID> ids;
        for (const auto &entry : expected)
            ids.push_back(entry.second);

        HCOLLECTION collection = Open(view);
        EXPECT_EQ(ReadAll(collection), ids);
        // The list holds keys at both ends and in the middle of the range. "k" partial matches
        // every entry, and "kx" matches none.
        for (const char *key : {"k0", "k1", "k150", "k299", "k3", "k99", "k", "k5", "kx"}) {
            for (WORD flags : {WORD{0}, WORD{FIND_PARTIAL}}) {
                SCOPED_TRACE(std::string(key) + (flags ? " partial" : ""));
                const std::string k = key;
                // The first entry with the key, or with the prefix when partial; its one-based
                // index is the expected place.
                auto first = std::find_if(expected.begin(), expected.end(), [&](const auto &e) {
                    return flags ? e.first.compare(0, k.size(), k) == 0 : e.first == k;
                });
                const auto matches = std::count_if(expected.begin(), expected.end(), [&](auto &e) {
                    return flags ? e.first.compare(0, k.size(), k) == 0 : e.first == k;
                });
                // A first match at index 41 of expected gives place 42; no match gives place 0, as
                // the find reports.
                const DWORD place =
                    matches == 0 ? 0 : static_cast<DWORD>(first - expected.begin() + 1);
                EXPECT_EQ(Place(collection, key, flags),
                          std::make_pair(place, static_cast<DWORD>(matches)));
            }
        }
        // The first, second, middle and last places, each read on its own through At.
        for (DWORD place : {DWORD{1}, DWORD{2}, static_cast<DWORD>(ids.size() / 2),
                            static_cast<DWORD>(ids.size())})
            EXPECT_EQ(At(collection, place), ids[place - 1]) << "place " << place;
        EXPECT_NOERROR(NIFCloseCollection(collection));
        char problem[256];
        // The whole file must check clean after every round.
        EXPECT_EQ(StandinDbCheck("views.nsf", problem, sizeof problem), NOERROR) << problem;
    }
}

// An open, a find and a read of its matches take about as many SQLite steps
// in a view of 5,000 entries as in one of 5: no call reads the entries one
// by one.
TEST_F(NifTest, AFindReadsAboutAsMuchInALargeViewAsInASmallOne) {
    std::string small, large;
    // large holds keys "k0000" to "k4999"; small takes every thousandth, five keys including
    // "k3000".
    for (int i = 0; i < 5000; i++) {
        char key[16];
        std::snprintf(key, sizeof key, "k%04d ", i);
        large += key;
        if (i % 1000 == 0)
            small += key;
    }
    const NOTEID smallView = StoreView(db_, "Small", "SELECT Form = \"S\"", "@Explode(Keys)");
    const NOTEID largeView = StoreView(db_, "Large", "SELECT Form = \"L\"", "@Explode(Keys)");
    StoreDocument(db_, {ItemSpec::T("Form", "S"), ItemSpec::T("Keys", small)});
    StoreDocument(db_, {ItemSpec::T("Form", "L"), ItemSpec::T("Keys", large)});
    // These reads build both indexes, so the counted calls below open indexes that are already
    // built.
    ASSERT_EQ(Entries(smallView).size(), 5u);
    ASSERT_EQ(Entries(largeView).size(), 5000u);

    // Open, find, read the matches, close; returns the first failing status.
    auto findAndRead = [&](NOTEID view, const char *key) {
        HCOLLECTION collection = NULLHANDLE;
        if (STATUS status = NIFOpenCollection(db_, db_, view, 0, NULLHANDLE, &collection, nullptr,
                                              nullptr, nullptr, nullptr))
            return status;
        std::vector<NOTEID> ids;
        STATUS status = Find(collection, key, 0, &ids);
        NIFCloseCollection(collection);
        return status;
    };
    // The fewest steps with which the calls succeed, by a fault on the next.
    auto steps = [&](NOTEID view, const char *key) {
        // A binary search over the fault's skip. A success at mid means the calls need at most mid
        // steps, so high drops to mid; a failure raises low past mid. If the calls take 40 steps,
        // skip 40 succeeds and 39 fails, and the result is 40.
        unsigned low = 0, high = 1u << 16;
        while (low < high) {
            const unsigned mid = (low + high) / 2;
            StandinFaultInject({"SQLiteStep", ERR_DB_IO, mid, 1, "views.nsf"});
            const STATUS status = findAndRead(view, key);
            StandinFaultClear();
            if (status == NOERROR)
                high = mid;
            else
                low = mid + 1;
        }
        return low;
    };
    const unsigned few = steps(smallView, "k3000");
    const unsigned many = steps(largeView, "k3000");
    // A floor that shows the steps are counted at all.
    EXPECT_GT(few, 3u);
    // A lookup that walked the entries would take thousands more steps in the large view.
    EXPECT_LT(many, few + 100) << few << " steps in the small view";
}

// A file of the layout before the marks keeps its documents; its views are
// built anew, marks and all, by their next readers.
TEST_F(NifTest, AViewOfAnOlderLayoutIsBuiltAnewWithItsMarks) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    const NOTEID first = StoreDocument(db_, {ItemSpec::L("Names", {"bob", "alice"})});
    const NOTEID second = StoreDocument(db_, {ItemSpec::L("Names", {"alice"})});
    const std::vector<NOTEID> expected{first, second, first};
    ASSERT_EQ(Entries(view), expected);
    // Closed, so that the raw edit has the file to itself.
    ASSERT_NOERROR(NSFDbClose(db_));
    db_ = NULLHANDLE;
    const std::string path = dataFile("views.nsf");
    // Removes the marks table and lowers the file's SQLite user_version, so that the reopen sees
    // the file as of the layout before the marks.
    ASSERT_TRUE(nsf_test::RawExec(path, "DROP TABLE view_marks; PRAGMA user_version=6"));

    ASSERT_NOERROR(NSFDbOpen("views.nsf", &db_));
    // This read builds the view again, marks included.
    EXPECT_EQ(Entries(view), expected);
    HCOLLECTION collection = Open(view);
    // "bob" comes after the two "alice" entries: place 3, one match, found through the rebuilt
    // index.
    EXPECT_EQ(Place(collection, "bob"), std::make_pair(DWORD{3}, DWORD{1}));
    EXPECT_NOERROR(NIFCloseCollection(collection));
    char problem[256];
    EXPECT_EQ(StandinDbCheck("views.nsf", problem, sizeof problem), NOERROR) << problem;
}

// Marks that do not fit the entries are damage: the check names them, and
// a read that meets them fails with ERR_DB_DAMAGED instead of answering.
TEST_F(NifTest, MarksThatDoNotFitTheEntriesAreDamage) {
    const NOTEID view = StoreView(db_, "Names", nullptr, "Names");
    StoreDocument(db_, {ItemSpec::L("Names", {"alice", "bob"})});
    ASSERT_EQ(Entries(view).size(), 2u);
    const std::string path = dataFile("views.nsf");
    struct Case {
        const char *what;
        const char *sql;
    } cases[] = {
        {"a count too high", "UPDATE view_marks SET span=span+1 WHERE level=2 AND note_id=0"},
        {"a head gone", "DELETE FROM view_marks WHERE level=3"},
        {"entries gone", "DELETE FROM view_entries"},
    };
    // Each case damages an index that the previous case had rebuilt cleanly.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The raw edit leaves the views record untouched.
        ASSERT_TRUE(nsf_test::RawExec(path, c.sql));
        char problem[256];
        EXPECT_EQ(StandinDbCheck("views.nsf", problem, sizeof problem), ERR_DB_DAMAGED);
        EXPECT_NE(std::string(problem).find("view"), std::string::npos) << problem;
        // The index stays current by its record: the open does not mend it.
        HCOLLECTION collection = Open(view);
        COLLECTIONPOSITION position{};
        DWORD returned = 0;
        const STATUS read =
            NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, 10,
                           READ_MASK_NOTEID, nullptr, nullptr, nullptr, &returned, nullptr);
        // A read that does not meet the damaged rows may answer with both entries; one that meets
        // them must fail with ERR_DB_DAMAGED and not give other entries.
        EXPECT_TRUE(read == ERR_DB_DAMAGED || (read == NOERROR && returned == 2))
            << StatusName(read);
        EXPECT_NOERROR(NIFCloseCollection(collection));
        // Puts the record below the change counter, so the next open rebuilds the index, and the
        // check that follows must pass.
        ASSERT_TRUE(nsf_test::RawExec(path, "UPDATE views SET built=built-1"));
        EXPECT_EQ(Entries(view).size(), 2u) << "built anew";
        EXPECT_EQ(StandinDbCheck("views.nsf", problem, sizeof problem), NOERROR) << problem;
    }
}

// One collection used by several threads at once: its calls take turns and
// each gets its own answer.
TEST_F(NifTest, ThreadsShareOneCollection) {
    const NOTEID view = StoreView(db_, "Keys", nullptr, "Keys");
    std::vector<NOTEID> docs;
    // Keys k100 to k139 all have the same length, so they sort in order and docs[i] sits at place
    // i + 1.
    for (int i = 0; i < 40; i++)
        docs.push_back(StoreDocument(db_, {ItemSpec::T("Keys", "k" + std::to_string(100 + i))}));
    HCOLLECTION collection = Open(view);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Each thread starts at its own offset, 13 apart, so the threads ask for different keys at
        // the same time.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                const int which = (t * 13 + i) % 40;
                COLLECTIONPOSITION position{};
                DWORD matches = 0;
                DHANDLE buffer = NULLHANDLE;
                const std::string key = "k" + std::to_string(100 + which);
                // Any break in the chain counts as wrong: a find error, a place other than which +
                // 1, a count other than 1, a read error, or no buffer.
                if (NIFFindByName(collection, key.c_str(), 0, &position, &matches) != NOERROR ||
                    position.Tumbler[0] != static_cast<DWORD>(which + 1) || matches != 1 ||
                    NIFReadEntries(collection, &position, NAVIGATE_CURRENT, 0, NAVIGATE_NEXT, 2,
                                   READ_MASK_NOTEID, &buffer, nullptr, nullptr, nullptr,
                                   nullptr) != NOERROR ||
                    buffer == NULLHANDLE) {
                    wrong++;
                    continue;
                }
                NOTEID id = 0;
                // The first ID returned sits at the found place; for k139 only one entry comes
                // back.
                std::memcpy(&id, OSLockObject(buffer), sizeof id);
                OSUnlockObject(buffer);
                OSMemFree(buffer);
                if (id != docs[which])
                    wrong++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // All 800 finds and reads across the four threads gave their own answers.
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_NOERROR(NIFCloseCollection(collection));
}

}  // namespace
