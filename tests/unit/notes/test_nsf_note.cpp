/*
 * Exercises the note and item calls against a database file that the NoteTest fixture creates and
 * opens for each test. Tests create, update, reopen and delete notes, then read items back by
 * name, by block ID and by list position. Helpers from nsf_test (StoreNote, Text, ItemNames,
 * NoteOid, ValueBytes) build and inspect notes, and raw SQL reads of the file check the stored
 * rows directly. Fault injection fails single SQLite steps to show that updates, deletes and opens
 * undo themselves whole. Forked children, paced through pipes, interleave updates from two
 * processes, and CrashTest kills a writer mid-update to check that stored notes stay whole.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "nsf_raw_sqlite.h"
#include "nsf_test_util.h"
#include "os_error.h"
#include "standin/fault.h"

namespace {

using nsf_test::ItemNames;
using nsf_test::NoteId;
using nsf_test::NoteOid;
using nsf_test::Text;
using nsf_test::TextList;
using nsf_test::ValueBytes;

// Fixture giving each test an open database in db_; TearDown closes db_ before the base teardown,
// so a test that closes db_ itself must reopen it into db_ before it ends.
class NoteTest : public nsf_test::NsfTest {
  protected:
    void SetUp() override {
        NsfTest::SetUp();
        // CreateAndOpen comes from the base fixture; every test body starts with this file freshly
        // created.
        db_ = CreateAndOpen("mail/jdoe.nsf");
    }
    void TearDown() override {
        EXPECT_NOERROR(NSFDbClose(db_));
        NsfTest::TearDown();
    }
    // Opens a stored note with no open flags; a failure records a non-fatal expectation, so the
    // test goes on with whatever handle NSFNoteOpen left.
    NOTEHANDLE Open(NOTEID id) {
        NOTEHANDLE note = NULLHANDLE;
        EXPECT_NOERROR(NSFNoteOpen(db_, id, 0, &note));
        return note;
    }
    DBHANDLE db_ = NULLHANDLE;
};

// A new note has note ID 0 and sequence 0 until its first update gives it an ID, a UNID, sequence
// 1 and a sequence time.
TEST_F(NoteTest, NewNoteGetsItsIdentityOnFirstUpdateAndItemsSurviveAsWritten) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    EXPECT_EQ(NoteId(note), 0u);
    WORD noteClass = 0;
    NSFNoteGetInfo(note, _NOTE_CLASS, &noteClass);
    EXPECT_EQ(noteClass, NOTE_CLASS_DOCUMENT);
    EXPECT_EQ(NoteOid(note).Sequence, 0u);

    auto list = TextList({"LocalDomainServers", "[SysAdmin]"});
    ASSERT_NOERROR(NSFItemSetText(note, "Form", "FServerLicense", MAXWORD));
    // The 9 passed as the name length is strlen("DocAuthor"); names are passed with explicit
    // lengths, not read up to a terminator.
    ASSERT_NOERROR(NSFItemAppend(note, ITEM_SUMMARY | ITEM_READWRITERS | ITEM_NAMES, "DocAuthor", 9,
                                 TYPE_TEXT_LIST, list.data(), list.size()));
    NUMBER number = 2.5;
    ASSERT_NOERROR(NSFItemSetNumber(note, "Count", &number));
    TIMEDATE when{{123456, 2460000}};
    ASSERT_NOERROR(NSFItemSetTime(note, "When", &when));
    auto second = TextList({"CN=Jane Roe/O=Acme"});
    // A second DocAuthor is appended, not merged: the note then holds two items of the same name,
    // and this one carries the raw flag word 0x0064, checked again after reopening.
    ASSERT_NOERROR(
        NSFItemAppend(note, 0x0064, "DocAuthor", 9, TYPE_TEXT_LIST, second.data(), second.size()));
    // Bytes of an opaque type, read back later unchanged to show that values of unknown types are
    // stored as given.
    const unsigned char raw[] = {1, 0, 2, 0, 0xFF};
    ASSERT_NOERROR(
        NSFItemAppend(note, ITEM_SIGN, "$AssistInfo", 11, TYPE_ASSISTANT_INFO, raw, sizeof raw));

    // Saved so the test can show that the update wrote a new sequence time, not just a new
    // sequence number.
    TIMEDATE before = nsf_test::NoteOid(note).SequenceTime;
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    NOTEID id = NoteId(note);
    EXPECT_NE(id, 0u);
    OID oid = NoteOid(note);
    EXPECT_EQ(oid.Sequence, 1u);
    // Only the high word of the time is compared; the message is printed if the two are equal.
    EXPECT_NE(oid.SequenceTime.Innards[1], before.Innards[1]) << "sequence time set";
    // A UNID counts as assigned if any of its four words is nonzero.
    EXPECT_TRUE(oid.File.Innards[0] | oid.File.Innards[1] | oid.Note.Innards[0] |
                oid.Note.Innards[1])
        << "a UNID";
    TIMEDATE modified{};
    NSFNoteGetInfo(note, _NOTE_MODIFIED, &modified);
    // The modified time of the note is the same value as the sequence time in its OID.
    EXPECT_EQ(modified.Innards[0], oid.SequenceTime.Innards[0]);
    EXPECT_EQ(modified.Innards[1], oid.SequenceTime.Innards[1]);
    ASSERT_NOERROR(NSFNoteClose(note));

    note = Open(id);
    // Items come back in the order they were added, and both DocAuthor items stay separate.
    EXPECT_EQ(ItemNames(note), (std::vector<std::string>{"Form", "DocAuthor", "Count", "When",
                                                         "DocAuthor", "$AssistInfo"}));
    EXPECT_EQ(NoteOid(note).Sequence, 1u);
    OID reread = NoteOid(note);
    // The whole OID, UNID, sequence and time, survives the round trip byte for byte.
    EXPECT_EQ(std::memcmp(&reread, &oid, sizeof oid), 0) << "the stored OID";
    EXPECT_EQ(Text(note, "form"), "FServerLicense") << "names without regard to case";
    NUMBER count = 0;
    // Name lookups ignore case, so "COUNT" finds the item stored as "Count".
    EXPECT_TRUE(NSFItemGetNumber(note, "COUNT", &count));
    EXPECT_EQ(count, 2.5);
    TIMEDATE got{};
    EXPECT_TRUE(NSFItemGetTime(note, "When", &got));
    EXPECT_EQ(got.Innards[0], when.Innards[0]);
    EXPECT_EQ(got.Innards[1], when.Innards[1]);
    WORD type = 0;
    EXPECT_EQ(ValueBytes(note, "$AssistInfo", &type),
              std::string(reinterpret_cast<const char *>(raw), sizeof raw));
    EXPECT_EQ(type, TYPE_ASSISTANT_INFO);

    // The second item of a shared name, found with a named walk.
    BLOCKID first, next, value;
    WORD flags = 0;
    // NSFItemInfo gives the block of the first item named DocAuthor; only the item block is asked
    // for here.
    ASSERT_NOERROR(NSFItemInfo(note, "DocAuthor", 9, &first, nullptr, nullptr, nullptr));
    // Given a starting item and a name, NSFItemInfoNext moves to the next item of that name, again
    // ignoring case, and fills in its type and value block.
    ASSERT_NOERROR(NSFItemInfoNext(note, first, "docauthor", 9, &next, &type, &value, nullptr));
    NSFItemQuery(note, next, nullptr, 0, nullptr, &flags, nullptr, nullptr, nullptr);
    EXPECT_EQ(flags, 0x0064);
    EXPECT_EQ(type, TYPE_TEXT_LIST);
    BLOCKID after;
    // There are only two DocAuthor items, so a walk on from the second one ends with
    // ERR_ITEM_NOT_FOUND.
    EXPECT_EQ(NSFItemInfoNext(note, next, "DocAuthor", 9, &after, nullptr, nullptr, nullptr),
              ERR_ITEM_NOT_FOUND);
    EXPECT_NOERROR(NSFNoteClose(note));
}

// StoreNote leaves the note at sequence 1, and every update raises the sequence by one even when
// nothing changed.
TEST_F(NoteTest, EveryUpdateRaisesTheSequence) {
    NOTEID id = StoreNote(db_, {{"Subject", "v1"}});
    OID first{};
    for (DWORD round = 0; round < 2; round++) {
        NOTEHANDLE note = Open(id);
        if (round == 0)
            first = NoteOid(note);
        ASSERT_NOERROR(NSFNoteUpdate(note, 0));  // without changes
        // Round 0 expects 2 then 3, round 1 expects 4 then 5; a handle that has just updated can
        // update again without a conflict.
        EXPECT_EQ(NoteOid(note).Sequence, 2 + 2 * round);
        ASSERT_NOERROR(NSFNoteUpdate(note, 0));  // the same copy once more
        EXPECT_EQ(NoteOid(note).Sequence, 3 + 2 * round);
        EXPECT_NOERROR(NSFNoteClose(note));
    }
    NOTEHANDLE note = Open(id);
    OID last = NoteOid(note);
    EXPECT_EQ(last.Sequence, 5u);
    // Compares sizeof(UNID) bytes starting at the File field of each OID.
    EXPECT_EQ(std::memcmp(&last.File, &first.File, sizeof(UNID)), 0) << "the UNID never changes";
    // Each time is joined into one 64-bit number with Innards[1] as the high word, so the last
    // sequence time must not be earlier than the first.
    EXPECT_GE((uint64_t{last.SequenceTime.Innards[1]} << 32) | last.SequenceTime.Innards[0],
              (uint64_t{first.SequenceTime.Innards[1]} << 32) | first.SequenceTime.Innards[0]);
    EXPECT_NOERROR(NSFNoteClose(note));
}

// An item value block holds a two-byte type word followed by the value bytes, and its length
// counts both parts.
TEST_F(NoteTest, ValueBlocksLockAsTypeWordThenBytes) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    ASSERT_NOERROR(NSFItemSetText(note, "Subject", "Hello", 5));
    BLOCKID item, value;
    WORD type = 0;
    DWORD length = 0;
    ASSERT_NOERROR(NSFItemInfo(note, "Subject", 7, &item, &type, &value, &length));
    EXPECT_EQ(type, TYPE_TEXT);
    // 7 = 2 bytes of type word + 5 bytes of "Hello".
    EXPECT_EQ(length, 7u) << "the type word counts";
    const unsigned char *p = OSLockBlock(unsigned char, value);
    ASSERT_NE(p, nullptr);
    WORD stored;
    std::memcpy(&stored, p, 2);
    EXPECT_EQ(stored, TYPE_TEXT);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p) + 2, 5), "Hello");
    OSUnlockBlock(value);

    // The pool of an item value belongs to the note, so freeing or resizing it through the general
    // memory calls is refused with ERR_BAD_PARAM.
    EXPECT_EQ(OSMemFree(value.pool), ERR_BAD_PARAM) << "an item value dies with its note";
    EXPECT_EQ(OSMemRealloc(value.pool, 100), ERR_BAD_PARAM);

    // A change made in place through the block is what the next update stores.
    char *w = OSLockBlock(char, value);
    // Offset 2 is the first text byte after the type word, so "Hello" becomes "Jello"; the update
    // then stores the edited bytes.
    w[2] = 'J';
    OSUnlockBlock(value);
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    NOTEID id = NoteId(note);
    EXPECT_NOERROR(NSFNoteClose(note));
    // Once the note is closed, its value pool can no longer be locked.
    EXPECT_EQ(OSLockObject(value.pool), nullptr) << "freed with the note";
    note = Open(id);
    EXPECT_EQ(Text(note, "Subject"), "Jello");
    EXPECT_NOERROR(NSFNoteClose(note));
}

// Text may hold NUL bytes, because its length is stored rather than found by scanning; reads into
// a small buffer are cut short and always terminated.
TEST_F(NoteTest, TextWithNulBytesAndBoundedBuffers) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    const char message[] = "line one\0line two\0";
    // sizeof message is 19 (18 bytes + the literal's terminator), so the item holds 18 bytes, both
    // embedded NULs included.
    ASSERT_NOERROR(NSFItemSetText(note, "Body", message, sizeof message - 1));
    ASSERT_NOERROR(NSFItemSetText(note, "Empty", nullptr, 0));
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    NOTEID id = NoteId(note);
    EXPECT_NOERROR(NSFNoteClose(note));
    note = Open(id);
    EXPECT_EQ(Text(note, "Body"), std::string(message, sizeof message - 1));

    struct Case {
        WORD size;
        size_t copied;
    };
    // Each pair is buffer size and expected count: a read copies min(size − 1, 18) bytes, e.g.
    // size 10 copies 9, size 19 and size 100 both copy all 18.
    const Case cases[] = {{1, 0}, {2, 1}, {10, 9}, {18, 17}, {19, 18}, {100, 18}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[128];
        std::memset(buffer, '#', sizeof buffer);
        WORD got = NSFItemGetText(note, "Body", buffer, c.size);
        EXPECT_EQ(got, c.copied);
        EXPECT_EQ(buffer[c.copied], '\0') << "always terminated";
        EXPECT_EQ(std::memcmp(buffer, message, c.copied), 0);
        // Every byte from c.size up must still be '#'; for size 100 the call writes only 19 bytes,
        // so the check covers indexes 100–127.
        for (size_t i = c.size; i < sizeof buffer; i++)
            ASSERT_EQ(buffer[i], '#') << "written past the buffer at " << i;
    }
    char untouched = '#';
    // A zero-size buffer gets nothing written, not even a terminator.
    EXPECT_EQ(NSFItemGetText(note, "Body", &untouched, 0), 0);
    EXPECT_EQ(untouched, '#');

    char buffer[16] = "garbage";
    // An empty item, a missing item and an item of another type each read as 0 bytes with the
    // buffer set to an empty string.
    EXPECT_EQ(NSFItemGetText(note, "Empty", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    std::strcpy(buffer, "garbage");
    EXPECT_EQ(NSFItemGetText(note, "Missing", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    NUMBER n = 1;
    ASSERT_NOERROR(NSFItemSetNumber(note, "Number", &n));
    std::strcpy(buffer, "garbage");
    EXPECT_EQ(NSFItemGetText(note, "Number", buffer, sizeof buffer), 0) << "not a text";
    EXPECT_STREQ(buffer, "");
    // The typed getters return FALSE for a mismatched type as well as for a missing item.
    EXPECT_FALSE(NSFItemGetNumber(note, "Body", &n));
    TIMEDATE t;
    EXPECT_FALSE(NSFItemGetTime(note, "Number", &t));
    EXPECT_FALSE(NSFItemGetTime(note, "Missing", &t));
    EXPECT_NOERROR(NSFNoteClose(note));
}

// A text item may use the full 16-bit length; a NUL in the middle must not shorten the stored or
// returned value.
TEST_F(NoteTest, LongTextsUseTheWholeSixteenBitLength) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    std::string big(65534, 'x');
    big[30000] = '\0';
    ASSERT_NOERROR(NSFItemSetText(note, "Big", big.data(), static_cast<WORD>(big.size())));
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    NOTEID id = NoteId(note);
    EXPECT_NOERROR(NSFNoteClose(note));
    note = Open(id);
    std::vector<char> buffer(70000);
    // The buffer holds 70000 bytes, but the WORD size 65535 bounds the read, leaving room for
    // 65534 bytes + terminator.
    EXPECT_EQ(NSFItemGetText(note, "Big", buffer.data(), 65535), 65534);
    EXPECT_EQ(std::string(buffer.data(), 65534), big);
    EXPECT_NOERROR(NSFNoteClose(note));
}

// A text list counts its entries, a single text counts as one entry, and an empty or missing item
// counts as zero.
TEST_F(NoteTest, TextListEntries) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    auto list = TextList({"Alpha", "", "Gamma Delta"});
    ASSERT_NOERROR(
        NSFItemAppend(note, ITEM_SUMMARY, "List", 4, TYPE_TEXT_LIST, list.data(), list.size()));
    ASSERT_NOERROR(NSFItemSetText(note, "Single", "One", MAXWORD));
    auto empty = TextList({});
    ASSERT_NOERROR(NSFItemAppend(note, 0, "None", 4, TYPE_TEXT_LIST, empty.data(), empty.size()));

    EXPECT_EQ(NSFItemGetTextListEntries(note, "List"), 3);
    EXPECT_EQ(NSFItemGetTextListEntries(note, "Single"), 1) << "a text is one entry";
    EXPECT_EQ(NSFItemGetTextListEntries(note, "None"), 0);
    EXPECT_EQ(NSFItemGetTextListEntries(note, "Missing"), 0);
    struct Case {
        const char *item;
        WORD position;
        const char *text;
    };
    // Reads past the last entry, or of an empty or missing item, return 0 and overwrite "garbage"
    // with an empty string.
    const Case cases[] = {{"List", 0, "Alpha"}, {"List", 1, ""},      {"List", 2, "Gamma Delta"},
                          {"List", 3, ""},      {"Single", 0, "One"}, {"Single", 1, ""},
                          {"None", 0, ""},      {"Missing", 0, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.item) + " " + std::to_string(c.position));
        char buffer[64] = "garbage";
        WORD length = NSFItemGetTextListEntry(note, c.item, c.position, buffer, sizeof buffer);
        EXPECT_EQ(length, std::strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
    }
    char small[6];
    // A 6-byte buffer takes 5 bytes of "Gamma Delta" plus the terminator, and the call returns the
    // 5 it copied.
    EXPECT_EQ(NSFItemGetTextListEntry(note, "List", 2, small, sizeof small), 5);
    EXPECT_STREQ(small, "Gamma");
    EXPECT_EQ(Text(note, "List"), "Alpha") << "the text of a list is its first entry";

    // Lists that do not hold what they say are refused, and nothing is added.
    std::vector<unsigned char> bad = TextList({"abc", "def"});
    // Dropping the last byte leaves the entry lengths claiming one more byte than the value holds.
    bad.pop_back();
    EXPECT_EQ(NSFItemAppend(note, 0, "Bad", 3, TYPE_TEXT_LIST, bad.data(), bad.size()),
              ERR_BAD_PARAM);
    // A single byte cannot even hold the entry count.
    const unsigned char noCount[] = {5};
    EXPECT_EQ(NSFItemAppend(note, 0, "Bad", 3, TYPE_TEXT_LIST, noCount, 1), ERR_BAD_PARAM);
    // Three bytes are too short for a number or a time value, so both appends fail.
    const unsigned char shortNumber[] = {1, 2, 3};
    EXPECT_EQ(NSFItemAppend(note, 0, "Bad", 3, TYPE_NUMBER, shortNumber, 3), ERR_BAD_PARAM);
    EXPECT_EQ(NSFItemAppend(note, 0, "Bad", 3, TYPE_TIME, shortNumber, 3), ERR_BAD_PARAM);
    EXPECT_EQ(ValueBytes(note, "Bad"), "<missing>");
    EXPECT_NOERROR(NSFNoteClose(note));
}

// After the caller damages the list through its block, the count and entry reads stop at the
// value's end rather than read past it.
TEST_F(NoteTest, ADamagedListInMemoryReadsShortNeverPastItsEnd) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    auto list = TextList({"abc", "defgh"});
    ASSERT_NOERROR(NSFItemAppend(note, 0, "List", 4, TYPE_TEXT_LIST, list.data(), list.size()));
    BLOCKID value;
    ASSERT_NOERROR(NSFItemInfo(note, "List", 4, nullptr, nullptr, &value, nullptr));
    // The caller overwrites the second length through the block.
    unsigned char *p = OSLockBlock(unsigned char, value);
    WORD huge = 60000;
    // Offset 6 = type word (2) + entry count (2) + first entry length (2), so this overwrites the
    // length of "defgh" with 60000, far beyond the block.
    std::memcpy(p + 2 + 2 + 2, &huge, 2);
    OSUnlockBlock(value);
    // Only the first entry still fits inside the block, so the count drops from 2 to 1 and entry 1
    // reads as empty.
    EXPECT_EQ(NSFItemGetTextListEntries(note, "List"), 1);
    char buffer[16];
    EXPECT_EQ(NSFItemGetTextListEntry(note, "List", 0, buffer, sizeof buffer), 3);
    EXPECT_EQ(NSFItemGetTextListEntry(note, "List", 1, buffer, sizeof buffer), 0);
    EXPECT_NOERROR(NSFNoteClose(note));
}

// NSFItemDelete removes only the first item with the name, while the set calls remove every item
// with the name and append the new one at the end.
TEST_F(NoteTest, SetCallsReplaceEveryItemOfTheNameDeleteRemovesTheFirst) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    ASSERT_NOERROR(NSFItemSetText(note, "A", "1", MAXWORD));
    ASSERT_NOERROR(NSFItemAppend(note, 0, "Dup", 3, TYPE_TEXT, "x", 1));
    ASSERT_NOERROR(NSFItemSetText(note, "B", "2", MAXWORD));
    ASSERT_NOERROR(NSFItemAppend(note, 0, "DUP", 3, TYPE_TEXT, "y", 1));
    ASSERT_NOERROR(NSFItemAppend(note, 0, "dup", 3, TYPE_TEXT, "z", 1));
    EXPECT_EQ(ItemNames(note), (std::vector<std::string>{"A", "Dup", "B", "DUP", "dup"}));

    // "dUp" matches regardless of case, so only the first of the three, "Dup", goes.
    ASSERT_NOERROR(NSFItemDelete(note, "dUp", 3));
    EXPECT_EQ(ItemNames(note), (std::vector<std::string>{"A", "B", "DUP", "dup"}));
    // With "Dup" gone, a lookup of "Dup" finds the next match, "DUP" with value "y".
    EXPECT_EQ(Text(note, "Dup"), "y");

    NUMBER n = 7;
    // SetNumber removes both remaining duplicates and appends one item, spelled the way this call
    // gives it.
    ASSERT_NOERROR(NSFItemSetNumber(note, "Dup", &n));
    EXPECT_EQ(ItemNames(note), (std::vector<std::string>{"A", "B", "Dup"}))
        << "every older item of the name goes; the new one comes last";
    // Replacing "A" moves it from the front to the end: B, Dup, A.
    ASSERT_NOERROR(NSFItemSetText(note, "A", "new", MAXWORD));
    EXPECT_EQ(ItemNames(note), (std::vector<std::string>{"B", "Dup", "A"}));
    WORD flags = 0;
    BLOCKID item;
    ASSERT_NOERROR(NSFItemInfo(note, "A", 1, &item, nullptr, nullptr, nullptr));
    NSFItemQuery(note, item, nullptr, 0, nullptr, &flags, nullptr, nullptr, nullptr);
    // Items written by the set calls carry ITEM_SUMMARY and no other flag.
    EXPECT_EQ(flags, ITEM_SUMMARY);

    EXPECT_EQ(NSFItemDelete(note, "Missing", 7), ERR_ITEM_NOT_FOUND);
    // A zero name length and a null name are both rejected as bad item names before any lookup.
    EXPECT_EQ(NSFItemDelete(note, "A", 0), ERR_BAD_ITEM_NAME);
    EXPECT_EQ(NSFItemDelete(note, nullptr, 3), ERR_BAD_ITEM_NAME);
    EXPECT_NOERROR(NSFNoteClose(note));
}

// Item names are 1 to 255 bytes; a failing set or append leaves the note unchanged.
TEST_F(NoteTest, ItemNamesUpTo255Bytes) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    std::string longest(255, 'n'), tooLong(256, 'n');
    EXPECT_NOERROR(NSFItemSetText(note, longest.c_str(), "v", 1));
    EXPECT_EQ(NSFItemSetText(note, tooLong.c_str(), "v", 1), ERR_BAD_ITEM_NAME);
    EXPECT_EQ(NSFItemSetText(note, "", "v", 1), ERR_BAD_ITEM_NAME);
    EXPECT_EQ(NSFItemSetText(note, nullptr, "v", 1), ERR_BAD_ITEM_NAME);
    NUMBER n = 0;
    EXPECT_EQ(NSFItemSetNumber(note, tooLong.c_str(), &n), ERR_BAD_ITEM_NAME);
    EXPECT_EQ(NSFItemAppend(note, 0, tooLong.c_str(), 256, TYPE_TEXT, "v", 1), ERR_BAD_ITEM_NAME);
    EXPECT_EQ(NSFItemAppend(note, 0, "x", 0, TYPE_TEXT, "v", 1), ERR_BAD_ITEM_NAME);
    // A null value with a nonzero length, or a null number or time pointer, gives ERR_BAD_PARAM
    // rather than ERR_BAD_ITEM_NAME.
    EXPECT_EQ(NSFItemAppend(note, 0, "x", 1, TYPE_TEXT, nullptr, 1), ERR_BAD_PARAM);
    EXPECT_EQ(NSFItemSetText(note, "x", nullptr, 3), ERR_BAD_PARAM);
    EXPECT_EQ(NSFItemSetNumber(note, "x", nullptr), ERR_BAD_PARAM);
    EXPECT_EQ(NSFItemSetTime(note, "x", nullptr), ERR_BAD_PARAM);
    // Of all the calls above, only the 255-byte name was stored.
    EXPECT_EQ(ItemNames(note), std::vector<std::string>{longest});

    char name[300];
    WORD length = 0;
    BLOCKID item;
    // A null name with length 0 gives the first item of the note.
    ASSERT_NOERROR(NSFItemInfo(note, nullptr, 0, &item, nullptr, nullptr, nullptr));
    // An 11-byte buffer takes 10 name bytes and a terminator, and the reported length is the 10
    // copied, not the full 255.
    NSFItemQuery(note, item, name, 11, &length, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(length, 10) << "cut to the buffer";
    EXPECT_EQ(std::string(name), std::string(10, 'n'));
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    NOTEID id = NoteId(note);
    EXPECT_NOERROR(NSFNoteClose(note));
    note = Open(id);
    EXPECT_EQ(Text(note, longest.c_str()), "v");
    EXPECT_NOERROR(NSFNoteClose(note));
}

// Walks every item and deletes the ones whose names start with "Notified_", ignoring case, while
// the walk goes on.
TEST_F(NoteTest, DeletingByBlockIdWhileWalking) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    for (const char *name :
         {"Notified_jdoe", "Form", "NOTIFIED_x", "Notified", "NotifiedX", "notified_", "Other"})
        ASSERT_NOERROR(NSFItemSetText(note, name, "v", 1));
    BLOCKID item;
    ASSERT_NOERROR(NSFItemInfo(note, nullptr, 0, &item, nullptr, nullptr, nullptr));
    int removed = 0;
    for (;;) {
        char name[256];
        WORD length = 0;
        NSFItemQuery(note, item, name, sizeof name, &length, nullptr, nullptr, nullptr, nullptr);
        BLOCKID next;
        // The next block is fetched before any delete, because a walk cannot go on from a deleted
        // item.
        bool more =
            NSFItemInfoNext(note, item, nullptr, 0, &next, nullptr, nullptr, nullptr) == NOERROR;
        // The 9-byte prefix matches Notified_jdoe, NOTIFIED_x and notified_ (3 items), but not
        // Notified (8 bytes) or NotifiedX.
        if (length >= 9 && strncasecmp(name, "Notified_", 9) == 0) {
            ASSERT_NOERROR(NSFItemDeleteByBLOCKID(note, item));
            removed++;
            EXPECT_EQ(NSFItemDeleteByBLOCKID(note, item), ERR_ITEM_NOT_FOUND) << "gone already";
            BLOCKID after;
            EXPECT_EQ(NSFItemInfoNext(note, item, nullptr, 0, &after, nullptr, nullptr, nullptr),
                      ERR_ITEM_NOT_FOUND);
            // The deleted item's block can no longer be locked.
            EXPECT_EQ(OSLockBlock(char, item), nullptr) << "its value block is freed";
        }
        if (!more)
            break;
        item = next;
    }
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(ItemNames(note),
              (std::vector<std::string>{"Form", "Notified", "NotifiedX", "Other"}));
    EXPECT_NOERROR(NSFNoteClose(note));
}

// Block IDs from another note, bad offsets and closed handles give error statuses or empty results
// instead of touching memory.
TEST_F(NoteTest, BlockIdsOfAnotherOrAClosedNoteGiveStatuses) {
    NOTEHANDLE a, b;
    ASSERT_NOERROR(NSFNoteCreate(db_, &a));
    ASSERT_NOERROR(NSFNoteCreate(db_, &b));
    ASSERT_NOERROR(NSFItemSetText(a, "X", "1", 1));
    ASSERT_NOERROR(NSFItemSetText(b, "Y", "2", 1));
    BLOCKID ofA, ofB;
    ASSERT_NOERROR(NSFItemInfo(a, "X", 1, &ofA, nullptr, nullptr, nullptr));
    ASSERT_NOERROR(NSFItemInfo(b, "Y", 1, &ofB, nullptr, nullptr, nullptr));
    EXPECT_EQ(NSFItemDeleteByBLOCKID(a, ofB), ERR_ITEM_NOT_FOUND);
    BLOCKID next;
    EXPECT_EQ(NSFItemInfoNext(a, ofB, nullptr, 0, &next, nullptr, nullptr, nullptr),
              ERR_ITEM_NOT_FOUND);
    char name[16] = "garbage";
    WORD length = 9;
    // A query for a foreign block writes an empty name and a zero length over the old buffer
    // contents.
    NSFItemQuery(a, ofB, name, sizeof name, &length, nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(length, 0);
    // Offset 4 of a's own pool does not start an item, so the lookup fails.
    EXPECT_EQ(NSFItemDeleteByBLOCKID(a, BLOCKID{ofA.pool, 4}), ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(NSFItemDeleteByBLOCKID(a, BLOCKID{NULLHANDLE, 0}), ERR_ITEM_NOT_FOUND);

    ASSERT_NOERROR(NSFNoteClose(a));
    // Once the handle is closed, calls that return a status give ERR_INVALID_HANDLE, even a second
    // close.
    EXPECT_EQ(NSFItemDeleteByBLOCKID(a, ofA), ERR_INVALID_HANDLE);
    EXPECT_EQ(NSFItemInfoNext(a, ofA, nullptr, 0, &next, nullptr, nullptr, nullptr),
              ERR_INVALID_HANDLE);
    EXPECT_EQ(NSFItemSetText(a, "X", "1", 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(NSFNoteUpdate(a, 0), ERR_INVALID_HANDLE);
    EXPECT_EQ(NSFNoteClose(a), ERR_INVALID_HANDLE);
    // Getters that return counts or lengths report zero for a closed handle.
    EXPECT_EQ(NSFItemGetTextListEntries(a, "X"), 0);
    NSFItemQuery(a, ofA, name, sizeof name, &length, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(OSLockObject(ofA.pool), nullptr);
    // A database handle where a note handle is due gives ERR_WRONG_HANDLE_KIND.
    EXPECT_EQ(NSFItemDeleteByBLOCKID(db_, ofB), ERR_WRONG_HANDLE_KIND);
    EXPECT_NOERROR(NSFItemDeleteByBLOCKID(b, ofB));
    EXPECT_NOERROR(NSFNoteClose(b));
}

TEST_F(NoteTest, OpenErrorsAndTheIconNote) {
    // Starts at 77 to show that a failed open writes NULLHANDLE to the output.
    NOTEHANDLE note = 77;
    EXPECT_EQ(NSFNoteOpen(db_, 0, 0, &note), ERR_INVALID_NOTE);
    EXPECT_EQ(note, NULLHANDLE);
    EXPECT_EQ(NSFNoteOpen(db_, 0x12340, 0, &note), ERR_INVALID_NOTE);
    // NOTE_ID_SPECIAL combined with a class asks for the special note of that class; this database
    // has no ACL note, so the open gives ERR_SPECIAL_ID.
    EXPECT_EQ(NSFNoteOpen(db_, NOTE_ID_SPECIAL | NOTE_CLASS_ACL, 0, &note), ERR_SPECIAL_ID);
    EXPECT_EQ(NSFNoteOpen(db_, 4, 0, nullptr), ERR_BAD_PARAM);

    // The icon note, changed and stored with a forced update.
    NOTEHANDLE icon;
    // The icon note, opened through its special ID, is edited and stored with UPDATE_FORCE, then
    // reopened to check the change.
    ASSERT_NOERROR(NSFNoteOpen(db_, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &icon));
    ASSERT_NOERROR(NSFItemSetText(icon, "$Flags", "O", MAXWORD));
    NUMBER seq = 6;
    ASSERT_NOERROR(NSFItemSetNumber(icon, "$OOOProfSeqNum", &seq));
    ASSERT_NOERROR(NSFNoteUpdate(icon, UPDATE_FORCE));
    EXPECT_NOERROR(NSFNoteClose(icon));
    ASSERT_NOERROR(NSFNoteOpen(db_, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &icon));
    EXPECT_EQ(Text(icon, "$Flags"), "O");
    EXPECT_EQ(Text(icon, "$TITLE"), "jdoe");
    WORD noteClass = 0;
    NSFNoteGetInfo(icon, _NOTE_CLASS, &noteClass);
    EXPECT_EQ(noteClass, NOTE_CLASS_ICON);
    EXPECT_NOERROR(NSFNoteClose(icon));
}

// Class and flags set on a new note are stored by the update and read back after reopening.
TEST_F(NoteTest, ClassAndFlagsAreStored) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    WORD noteClass = NOTE_CLASS_FILTER, flags = 0x0200;
    NSFNoteSetInfo(note, _NOTE_CLASS, &noteClass);
    NSFNoteSetInfo(note, _NOTE_FLAGS, &flags);
    ASSERT_NOERROR(NSFItemSetText(note, "$TITLE", "OutOfOffice", MAXWORD));
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    NOTEID id = NoteId(note);
    EXPECT_NOERROR(NSFNoteClose(note));
    note = Open(id);
    WORD gotClass = 0, gotFlags = 0;
    NSFNoteGetInfo(note, _NOTE_CLASS, &gotClass);
    NSFNoteGetInfo(note, _NOTE_FLAGS, &gotFlags);
    EXPECT_EQ(gotClass, NOTE_CLASS_FILTER);
    EXPECT_EQ(gotFlags, 0x0200);
    EXPECT_NOERROR(NSFNoteClose(note));

    // Info of a closed handle reads as zero rather than as stale memory.
    WORD closedClass = 0xFFFF;
    // GetInfo on a closed handle writes zero instead of leaving 0xFFFF.
    NSFNoteGetInfo(note, _NOTE_CLASS, &closedClass);
    EXPECT_EQ(closedClass, 0);
}

// A UNID set before the first update is kept, and a second note cannot take a UNID already in use.
TEST_F(NoteTest, AGivenUnidIsKeptAndMustBeUnused) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    OID oid{};
    oid.File.Innards[0] = 0x11111111;
    oid.Note.Innards[1] = 0x22222222;
    NSFNoteSetInfo(note, _NOTE_OID, &oid);
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    OID stored = NoteOid(note);
    EXPECT_EQ(stored.File.Innards[0], 0x11111111u);
    EXPECT_EQ(stored.Note.Innards[1], 0x22222222u);
    EXPECT_NOERROR(NSFNoteClose(note));

    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    NSFNoteSetInfo(note, _NOTE_OID, &oid);
    // The failed note stays unsaved, so its note ID remains 0.
    EXPECT_EQ(NSFNoteUpdate(note, 0), ERR_CONFLICT) << "two notes cannot share a UNID";
    EXPECT_EQ(NoteId(note), 0u);
    EXPECT_NOERROR(NSFNoteClose(note));
}

// Two handles on one note: each update must start from the sequence already stored unless it is
// forced.
TEST_F(NoteTest, ConflictingUpdatesOfOneNote) {
    NOTEID id = StoreNote(db_, {{"Subject", "base"}});
    NOTEHANDLE a = Open(id), b = Open(id);
    ASSERT_NOERROR(NSFItemSetText(a, "Subject", "from a", MAXWORD));
    ASSERT_NOERROR(NSFItemSetText(b, "Subject", "from b", MAXWORD));
    ASSERT_NOERROR(NSFNoteUpdate(a, 0));
    // Both copies were opened at sequence 1, and a's update stored sequence 2, so b's plain update
    // conflicts.
    EXPECT_EQ(NSFNoteUpdate(b, 0), ERR_CONFLICT);
    EXPECT_EQ(NoteOid(b).Sequence, 1u) << "the failed copy keeps what it had";
    EXPECT_EQ(Text(b, "Subject"), "from b");
    NOTEHANDLE check = Open(id);
    EXPECT_EQ(Text(check, "Subject"), "from a");
    EXPECT_NOERROR(NSFNoteClose(check));

    // A forced update overwrites the stored copy and takes the sequence one above it: 2 + 1 = 3.
    ASSERT_NOERROR(NSFNoteUpdate(b, UPDATE_FORCE));
    EXPECT_EQ(NoteOid(b).Sequence, 3u) << "above the sequence it overwrote";
    ASSERT_NOERROR(NSFItemSetText(a, "Subject", "a again", MAXWORD));
    // a now holds sequence 2 against the stored 3, so it conflicts in turn.
    EXPECT_EQ(NSFNoteUpdate(a, 0), ERR_CONFLICT);
    // b last stored sequence 3 itself, so its plain update succeeds and stores 4.
    ASSERT_EQ(NSFNoteUpdate(b, 0), NOERROR) << "its own updates do not conflict";
    EXPECT_NOERROR(NSFNoteClose(a));
    EXPECT_NOERROR(NSFNoteClose(b));
    check = Open(id);
    EXPECT_EQ(Text(check, "Subject"), "from b");
    EXPECT_EQ(NoteOid(check).Sequence, 4u);
    EXPECT_NOERROR(NSFNoteClose(check));
}

// A second process updating a note this process has open is also a conflict, settled the same way
// with a forced update.
TEST_F(NoteTest, AnUpdateFromAnotherProcessIsAConflict) {
    NOTEID id = StoreNote(db_, {{"Subject", "base"}});
    // No connection of this process may be open on the file across fork.
    ASSERT_NOERROR(NSFDbClose(db_));
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    // Order of events: child opens the note and writes 'o'; parent updates to sequence 2 and
    // writes 'u'; child's plain update must conflict and its forced update store sequence 3.
    pid_t child = fork();
    // Each failing step in the child exits with its own code from 1 to 6; _exit skips atexit
    // handlers and static destructors in the forked copy.
    if (child == 0) {
        // Opens its copy, lets the parent update the note, then updates its own.
        char byte;
        DBHANDLE db;
        NOTEHANDLE note;
        if (NSFDbOpen("mail/jdoe.nsf", &db) != NOERROR)
            _exit(1);
        if (NSFNoteOpen(db, id, 0, &note) != NOERROR)
            _exit(2);
        if (write(toParent[1], "o", 1) != 1 || read(toChild[0], &byte, 1) != 1)
            _exit(3);
        if (NSFItemSetText(note, "Subject", "child", MAXWORD) != NOERROR)
            _exit(4);
        if (NSFNoteUpdate(note, 0) != ERR_CONFLICT)
            _exit(5);
        if (NSFNoteUpdate(note, UPDATE_FORCE) != NOERROR)
            _exit(6);
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    ASSERT_NOERROR(NSFDbOpen("mail/jdoe.nsf", &db_));
    NOTEHANDLE mine = Open(id);
    ASSERT_NOERROR(NSFItemSetText(mine, "Subject", "parent", MAXWORD));
    ASSERT_NOERROR(NSFNoteUpdate(mine, 0));
    EXPECT_NOERROR(NSFNoteClose(mine));
    ASSERT_EQ(write(toChild[1], "u", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit status 0 means the child saw the conflict and its forced update succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
    NOTEHANDLE check = Open(id);
    EXPECT_EQ(Text(check, "Subject"), "child") << "its forced update came last";
    // Sequence 3 is the child's forced update after the parent's 2.
    EXPECT_EQ(NoteOid(check).Sequence, 3u);
    EXPECT_NOERROR(NSFNoteClose(check));
}

// Fails each SQLite step of one update in turn and checks that every failure leaves the stored
// note exactly as before.
TEST_F(NoteTest, AFailedStepRollsTheWholeUpdateBack) {
    NOTEID id = StoreNote(db_, {{"A", "a1"}, {"B", "b1"}, {"C", "c1"}});
    NOTEHANDLE note = Open(id);
    ASSERT_NOERROR(NSFItemSetText(note, "A", "a2", MAXWORD));
    ASSERT_NOERROR(NSFItemDelete(note, "B", 1));
    ASSERT_NOERROR(NSFItemSetText(note, "D", "d2", MAXWORD));

    // Fail each step of the update in turn, until the update gets through.
    unsigned skip = 0;
    STATUS status;
    // Pass n lets n steps run and fails the next one; once the update finishes before the fault
    // fires, the hit count stays 0 and the loop ends.
    for (;; skip++) {
        StandinFaultClear();
        StandinFaultInject({"SQLiteStep", ERR_DB_IO, skip, 1, "mail/jdoe.nsf"});
        status = NSFNoteUpdate(note, 0);
        if (StandinFaultHits("SQLiteStep") == 0)
            break;
        EXPECT_EQ(status, ERR_DB_IO) << "step " << skip;
        StandinFaultClear();
        NOTEHANDLE stored = Open(id);
        // After each failure the stored note still has A, B and C, A's old value and sequence 1.
        EXPECT_EQ(ItemNames(stored), (std::vector<std::string>{"A", "B", "C"})) << "step " << skip;
        EXPECT_EQ(Text(stored, "A"), "a1");
        EXPECT_EQ(NoteOid(stored).Sequence, 1u);
        EXPECT_NOERROR(NSFNoteClose(stored));
        // Stops the test if the update seems to never finish.
        ASSERT_LT(skip, 50u);
    }
    StandinFaultClear();
    EXPECT_GE(skip, 5u) << "the update has several steps, each one failed once";
    EXPECT_NOERROR(status);
    EXPECT_EQ(NoteOid(note).Sequence, 2u);
    EXPECT_NOERROR(NSFNoteClose(note));
    note = Open(id);
    // Final order C, A, D: B deleted, A replaced and so moved to the end, D appended after it.
    EXPECT_EQ(ItemNames(note), (std::vector<std::string>{"C", "A", "D"}));
    EXPECT_NOERROR(NSFNoteClose(note));

    // A fault on the update call itself fails one call only; the same handle then succeeds.
    StandinFaultInject({"NSFNoteUpdate", ERR_DB_IO, 0, 1, "mail/jdoe.nsf"});
    note = Open(id);
    EXPECT_EQ(NSFNoteUpdate(note, 0), ERR_DB_IO);
    EXPECT_NOERROR(NSFNoteUpdate(note, 0));
    EXPECT_NOERROR(NSFNoteClose(note));
}

// Deleting a note keeps a stub with the same note ID; every open or update of it gives
// ERR_NOTE_DELETED.
TEST_F(NoteTest, DeletingLeavesAStubThatNoCallReadsAsANote) {
    NOTEID id = StoreNote(db_, {{"Subject", "doomed"}, {"Body", "text"}});
    NOTEID other = StoreNote(db_, {{"Subject", "stays"}});
    NOTEHANDLE copy = Open(id);
    ASSERT_NOERROR(NSFNoteDelete(db_, id, 0));

    NOTEHANDLE note = 77;
    EXPECT_EQ(NSFNoteOpen(db_, id, 0, &note), ERR_NOTE_DELETED);
    EXPECT_EQ(note, NULLHANDLE);
    // The one note handle still counted is the copy opened before the delete; the failed open made
    // none.
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_NOTE), 1u) << "only the copy";
    // Note 4 was already in the new database, and the stub stays listed among the note IDs.
    EXPECT_EQ(nsf_test::NoteIds(db_), (std::vector<NOTEID>{4, id, other}))
        << "the stub keeps its note ID";
    const std::string path = dataFile("mail/jdoe.nsf");
    // Raw row columns: sequence raised from 1 to 2, deleted flag 1, class unchanged.
    EXPECT_EQ(nsf_test::RawRows(path, "SELECT seq, deleted, note_class FROM notes WHERE note_id=" +
                                          std::to_string(id)),
              "2|1|1\n")
        << "the stub's sequence is raised, its class kept";
    EXPECT_EQ(
        nsf_test::RawInt(path, "SELECT count(*) FROM items WHERE note_id=" + std::to_string(id)), 0)
        << "its items are gone";

    // A handle opened before the delete cannot store the note back, even with UPDATE_FORCE, but
    // its items stay readable.
    EXPECT_EQ(NSFNoteUpdate(copy, 0), ERR_NOTE_DELETED) << "a copy opened before";
    EXPECT_EQ(NSFNoteUpdate(copy, UPDATE_FORCE), ERR_NOTE_DELETED) << "forced too";
    EXPECT_EQ(Text(copy, "Subject"), "doomed") << "the copy keeps what it had";
    EXPECT_NOERROR(NSFNoteClose(copy));

    EXPECT_EQ(NSFNoteDelete(db_, id, 0), ERR_NOTE_DELETED) << "a stub already";
    EXPECT_EQ(NSFNoteDelete(db_, 0, 0), ERR_INVALID_NOTE);
    // 0x7FFF0 names no note, so it is rejected like 0.
    EXPECT_EQ(NSFNoteDelete(db_, 0x7FFF0, 0), ERR_INVALID_NOTE);
    EXPECT_EQ(NSFNoteDelete(NULLHANDLE, other, 0), ERR_INVALID_HANDLE);
    note = Open(other);
    EXPECT_EQ(Text(note, "Subject"), "stays");
    // A note handle where a database handle is due gives ERR_WRONG_HANDLE_KIND.
    EXPECT_EQ(NSFNoteDelete(note, other, 0), ERR_WRONG_HANDLE_KIND);
    EXPECT_NOERROR(NSFNoteClose(note));

    // The injected fault fails one delete; the retry succeeds and leaves a stub.
    StandinFaultInject({"NSFNoteDelete", ERR_DB_IO, 0, 1, "mail/jdoe.nsf"});
    EXPECT_EQ(NSFNoteDelete(db_, other, 0), ERR_DB_IO);
    EXPECT_EQ(StandinFaultHits("NSFNoteDelete"), 1u);
    EXPECT_NOERROR(NSFNoteDelete(db_, other, 0));
    EXPECT_EQ(NSFNoteOpen(db_, other, 0, &note), ERR_NOTE_DELETED);
}

// The busy-time entry is found again by its UNID: a note that the UNID
// names, a stub of one, and one that no note has each read their own way.
TEST_F(NoteTest, OpenByUnidFindsTheNoteAndTellsAStubFromAnUnknownUnid) {
    // Two stored notes: the first is opened later by its UNID, the second is deleted to leave a
    // stub.
    const NOTEID id = StoreNote(db_, {{"Form", "Appointment"}});
    const NOTEID doomed = StoreNote(db_, {{"Form", "Appointment"}});
    NOTEHANDLE note = Open(id);
    const OID oid = NoteOid(note);
    EXPECT_NOERROR(NSFNoteClose(note));
    note = Open(doomed);
    const OID doomedOid = NoteOid(note);
    EXPECT_NOERROR(NSFNoteClose(note));
    ASSERT_NOERROR(NSFNoteDelete(db_, doomed, 0));

    // A UNID is the File and Note parts of the OID, without sequence or time.
    const UNID unid{oid.File, oid.Note};
    ASSERT_NOERROR(NSFNoteOpenByUNID(db_, &unid, 0, &note));
    EXPECT_EQ(NoteId(note), id);
    EXPECT_EQ(Text(note, "Form"), "Appointment");
    EXPECT_NOERROR(NSFNoteClose(note));

    const UNID stub{doomedOid.File, doomedOid.Note};
    UNID unknown = unid;
    // Flipping the low bit gives a UNID that no note has.
    unknown.Note.Innards[0] ^= 1;
    const struct {
        const char *what;
        const UNID *unid;
        STATUS expected;
    } cases[] = {
        {"a stub", &stub, ERR_NOTE_DELETED},
        {"an unknown UNID", &unknown, ERR_UNID_NOT_FOUND},
        {"no UNID", nullptr, ERR_BAD_PARAM},
    };
    for (const auto &c : cases) {
        // Reset to 77 on each pass so every failing case must write NULLHANDLE itself.
        note = 77;
        EXPECT_EQ(NSFNoteOpenByUNID(db_, c.unid, 0, &note), c.expected) << c.what;
        EXPECT_EQ(note, NULLHANDLE) << c.what;
    }
    EXPECT_EQ(NSFNoteOpenByUNID(db_, &unid, 0, nullptr), ERR_BAD_PARAM);
    EXPECT_EQ(NSFNoteOpenByUNID(NULLHANDLE, &unid, 0, &note), ERR_INVALID_HANDLE);
    // With the fault set, the open fails even for a UNID that exists.
    StandinFaultInject({"NSFNoteOpenByUNID", ERR_DB_IO, 0, 1, "mail/jdoe.nsf"});
    EXPECT_EQ(NSFNoteOpenByUNID(db_, &unid, 0, &note), ERR_DB_IO);
    StandinFaultClear();
}

// The agent's items carry the flags the worker gives them, whatever they
// are; contracting a note changes nothing, as notes are always whole.
TEST_F(NoteTest, AppendedItemsKeepTheirFlagsAndContractingChangesNothing) {
    // Items appended with any flag combination keep exactly those flags through update and reopen.
    NOTEHANDLE note = NULLHANDLE;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    const struct {
        const char *name;
        WORD flags;
    } items[] = {{"$MachineName", ITEM_SIGN | ITEM_SUMMARY},
                 {"$UpdatedBy", ITEM_SUMMARY},
                 {"$AssistInfo", ITEM_SIGN},
                 {"Plain", 0}};
    for (const auto &item : items)
        ASSERT_NOERROR(NSFItemAppend(note, item.flags, item.name,
                                     static_cast<WORD>(std::strlen(item.name)), TYPE_TEXT, "v", 1));
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    const NOTEID id = NoteId(note);
    EXPECT_NOERROR(NSFNoteClose(note));
    note = NULLHANDLE;
    // OPEN_EXPAND then NSFNoteContract must leave the items and their order as they were.
    ASSERT_NOERROR(NSFNoteOpen(db_, id, OPEN_EXPAND, &note));
    const std::vector<std::string> names = ItemNames(note);
    EXPECT_NOERROR(NSFNoteContract(note));
    EXPECT_EQ(ItemNames(note), names);
    for (const auto &item : items) {
        BLOCKID bid{};
        // Starts at 0xFFFF so a query that wrote nothing would show.
        WORD flags = 0xFFFF;
        ASSERT_NOERROR(NSFItemInfo(note, item.name, static_cast<WORD>(std::strlen(item.name)), &bid,
                                   nullptr, nullptr, nullptr));
        NSFItemQuery(note, bid, nullptr, 0, nullptr, &flags, nullptr, nullptr, nullptr);
        EXPECT_EQ(flags, item.flags) << item.name;
    }
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_EQ(NSFNoteContract(note), ERR_INVALID_HANDLE);
    StandinFaultInject({"NSFNoteContract", ERR_FAULT_INJECTED, 0, 1, nullptr});
    // The injected fault is returned ahead of the handle check, so a closed handle still gets
    // ERR_FAULT_INJECTED.
    EXPECT_EQ(NSFNoteContract(note), ERR_FAULT_INJECTED);
    StandinFaultClear();
}

// Same step-by-step fault loop as the update test, applied to NSFNoteDelete.
TEST_F(NoteTest, AFailedDeleteChangesNothing) {
    NOTEID id = StoreNote(db_, {{"A", "a1"}, {"B", "b1"}});
    unsigned skip = 0;
    STATUS status;
    for (;; skip++) {
        StandinFaultClear();
        StandinFaultInject({"SQLiteStep", ERR_DB_IO, skip, 1, "mail/jdoe.nsf"});
        status = NSFNoteDelete(db_, id, 0);
        if (StandinFaultHits("SQLiteStep") == 0)
            break;
        EXPECT_EQ(status, ERR_DB_IO) << "step " << skip;
        StandinFaultClear();
        NOTEHANDLE stored = Open(id);
        // After each failed delete the note is still whole and still at sequence 1.
        EXPECT_EQ(ItemNames(stored), (std::vector<std::string>{"A", "B"})) << "step " << skip;
        EXPECT_EQ(NoteOid(stored).Sequence, 1u);
        EXPECT_NOERROR(NSFNoteClose(stored));
        ASSERT_LT(skip, 50u);
    }
    StandinFaultClear();
    EXPECT_GE(skip, 4u) << "the deletion has several steps, each one failed once";
    EXPECT_NOERROR(status);
    NOTEHANDLE note;
    // The successful delete leaves a stub.
    EXPECT_EQ(NSFNoteOpen(db_, id, 0, &note), ERR_NOTE_DELETED);
}

// The special ID of a class names the first live note of that class; deleting it, or changing its
// class, hands the place to the next such note or to none.
TEST_F(NoteTest, ADeletedSpecialNoteGivesItsPlaceToTheNextOfItsClass) {
    NOTEID icon = 0;
    ASSERT_NOERROR(NSFDbGetSpecialNoteID(db_, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &icon));
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    WORD iconClass = NOTE_CLASS_ICON;
    // A second note of the icon class; the first one keeps the special ID until it is gone.
    NSFNoteSetInfo(note, _NOTE_CLASS, &iconClass);
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    NOTEID second = NoteId(note);
    EXPECT_NOERROR(NSFNoteClose(note));

    NOTEID found = 0;
    ASSERT_NOERROR(NSFDbGetSpecialNoteID(db_, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &found));
    EXPECT_EQ(found, icon) << "the first of its class";
    ASSERT_NOERROR(NSFNoteDelete(db_, icon, 0));
    ASSERT_NOERROR(NSFDbGetSpecialNoteID(db_, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &found));
    EXPECT_EQ(found, second);

    // A special note that changes its class leaves the place too.
    note = Open(second);
    WORD documentClass = NOTE_CLASS_DOCUMENT;
    NSFNoteSetInfo(note, _NOTE_CLASS, &documentClass);
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    EXPECT_NOERROR(NSFNoteClose(note));
    // With no note of the icon class left, both the lookup and the special open give
    // ERR_SPECIAL_ID.
    EXPECT_EQ(NSFDbGetSpecialNoteID(db_, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &found),
              ERR_SPECIAL_ID);
    EXPECT_EQ(NSFNoteOpen(db_, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &note), ERR_SPECIAL_ID);
}

// Name matching folds case for ASCII letters and for single-byte code page 850 capital/small
// pairs, and compares every other byte exactly.
TEST_F(NoteTest, ItemNamesMatchThroughTheLmbcsCollation) {
    struct Case {
        const char *name, *stored, *asked;
        bool found;
    };
    // Each case stores an item under one spelling, asks for it under another, and says whether the
    // lookup should find it.
    const Case cases[] = {
        {"ASCII letters", "Subject", "sUBJECT", true},
        {"code page 850 capitals", "\x8Enderung", "\x84NDERUNG", true},  // Ä / ä
        {"several pairs", "\x90t\xA5\x99", "\x82T\xA4\x94", true},       // ÉtÑÖ / étñö
        {"no case: sharp s",
         "Stra\xE1"
         "e",
         "STRASSE", false},
        {"a double-byte character is not folded", "\x10\x41\x42", "\x10\x61\x62", false},
        {"a group-prefixed letter is not folded", "\x01\x8E", "\x01\x84", false},
        {"other bytes exactly", "A-1", "a_1", false},
    };
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    for (const Case &c : cases)
        ASSERT_NOERROR(NSFItemSetText(note, c.stored, c.name, MAXWORD));
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    NOTEID id = NoteId(note);
    // Pass 0 checks the note in memory, pass 1 the note reopened from the file; both must match
    // the same way.
    for (int pass = 0; pass < 2; pass++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pass ? " (stored)" : " (in memory)"));
            // Text returns "" when no item matches the asked name.
            EXPECT_EQ(Text(note, c.asked), c.found ? c.name : "");
            EXPECT_EQ(Text(note, c.stored), c.name);
        }
        EXPECT_NOERROR(NSFNoteClose(note));
        note = Open(id);
    }
    // A replacing set finds the item under its other case.
    ASSERT_NOERROR(NSFItemSetText(note, "\x84NDERUNG", "new", MAXWORD));
    EXPECT_EQ(ItemNames(note).back(), "\x84NDERUNG");
    // Still 7 items, one per case.
    EXPECT_EQ(ItemNames(note).size(), sizeof cases / sizeof *cases) << "replaced, not added";
    EXPECT_NOERROR(NSFNoteClose(note));
}

// Each item holds one memory handle; replacing, deleting, closing and a failed open must leave the
// count where it should be.
TEST_F(NoteTest, ItemHandlesAreFreedOnEveryPath) {
    DWORD before = StandinHandleCount(STANDIN_HANDLE_MEMORY);
    NOTEID id = StoreNote(db_, {{"A", "1"}, {"B", "2"}});
    NOTEHANDLE note = Open(id);
    // Two items → two more memory handles.
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_MEMORY), before + 2);
    ASSERT_NOERROR(NSFItemSetText(note, "A", "3", 1));
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_MEMORY), before + 2) << "replaced, not added";
    ASSERT_NOERROR(NSFItemDelete(note, "B", 1));
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_MEMORY), before + 1);
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_MEMORY), before);
    // With skip 2 and no file given, the third SQLite step fails partway through the open's reads.
    StandinFaultInject({"SQLiteStep", ERR_DB_IO, 2, 1, nullptr});
    EXPECT_EQ(NSFNoteOpen(db_, id, 0, &note), ERR_DB_IO) << "a read failing half way";
    // The failed open releases the item handles it had made and leaves no note handle.
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_MEMORY), before);
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_NOTE), 0u);
}

// Four threads set, read and force-update one shared handle; the note must end with every name,
// and the same set must be stored.
TEST_F(NoteTest, ThreadsSharingOneNoteHandle) {
    NOTEHANDLE note;
    ASSERT_NOERROR(NSFNoteCreate(db_, &note));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([note, t] {
            for (int i = 0; i < 300; i++) {
                // i % 10 gives each thread 10 names, T0_0 … T3_9, so 4 × 10 = 40 distinct items.
                std::string name = "T" + std::to_string(t) + "_" + std::to_string(i % 10);
                NSFItemSetText(note, name.c_str(), "v", 1);
                char buffer[8];
                NSFItemGetText(note, name.c_str(), buffer, sizeof buffer);
                // Forced so that a thread's store never fails on another's sequence; return values
                // go unchecked, only the final counts matter.
                if (i % 50 == 0)
                    NSFNoteUpdate(note, UPDATE_FORCE);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(ItemNames(note).size(), 40u);
    ASSERT_NOERROR(NSFNoteUpdate(note, UPDATE_FORCE));
    NOTEID id = NoteId(note);
    EXPECT_NOERROR(NSFNoteClose(note));
    note = Open(id);
    EXPECT_EQ(ItemNames(note).size(), 40u);
    EXPECT_NOERROR(NSFNoteClose(note));
}

// A process killed in the middle of its updates loses at most the update it
// was making: every stored note stays whole.
class CrashTest : public nsf_test::NsfTest {};

// Number of text items the writer puts in each note besides "Round".
constexpr int kCrashItems = 8;

// The text depends on both round and item, so a note mixing items of two rounds fails the check;
// e.g. round 3 item 2 gives "round 3 item 2" followed by 700 'c'.
std::string CrashText(long round, int item) {
    return "round " + std::to_string(round) + " item " + std::to_string(item) +
           std::string(700, static_cast<char>('a' + item));
}

// Writer run in the child until killed: each round fills one note with a Round number and
// kCrashItems texts from that round, then stores it.
int UpdateForever(int ready) {
    DBHANDLE db;
    if (NSFDbOpen("crash.nsf", &db) != NOERROR)
        return 1;
    std::vector<NOTEID> ids;
    for (long round = 1; round < 1000000; round++) {
        NOTEHANDLE note;
        // The first four rounds, and every ninth round after, create a new note; the rest reopen
        // ids[round % ids.size()].
        bool fresh = ids.size() < 4 || round % 9 == 0;
        STATUS s =
            fresh ? NSFNoteCreate(db, &note) : NSFNoteOpen(db, ids[round % ids.size()], 0, &note);
        // Return codes 1 to 5 name the failing step and become the child's exit status.
        if (s != NOERROR)
            return 2;
        NUMBER number = static_cast<NUMBER>(round);
        if (NSFItemSetNumber(note, "Round", &number) != NOERROR)
            return 3;
        for (int i = 0; i < kCrashItems; i++) {
            std::string name = "Item" + std::to_string(i);
            std::string text = CrashText(round, i);
            if (NSFItemSetText(note, name.c_str(), text.data(), static_cast<WORD>(text.size())) !=
                NOERROR)
                return 4;
        }
        if (NSFNoteUpdate(note, 0) != NOERROR)
            return 5;
        if (fresh)
            ids.push_back(nsf_test::NoteId(note));
        NSFNoteClose(note);
        // After 20 stored rounds the parent is told to start its timer; (void)! discards the
        // write's result.
        if (round == 20)
            (void)!write(ready, "r", 1);
    }
    return 0;
}

// Kills the writer at three different moments and checks that every stored note holds one round's
// values in full.
TEST_F(CrashTest, KilledWriterLeavesEveryStoredNoteWhole) {
    ASSERT_NOERROR(NSFDbCreate("crash.nsf", 0, FALSE));
    for (int attempt = 0; attempt < 3; attempt++) {
        SCOPED_TRACE(attempt);
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            // The child never returns into the test framework; _exit ends it with the writer's
            // code.
            _exit(UpdateForever(pipeFds[1]));
        }
        close(pipeFds[1]);
        char byte;
        ASSERT_EQ(read(pipeFds[0], &byte, 1), 1) << "the child did not get going";
        close(pipeFds[0]);
        // Waits 30, 70, then 110 ms, so the kill lands at different points of the writer's work.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 40 * attempt));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // If the child exited on its own, the writer failed rather than being killed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

        DBHANDLE db;
        ASSERT_NOERROR(NSFDbOpen("crash.nsf", &db));
        std::vector<NOTEID> ids = nsf_test::NoteIds(db);
        // Twenty rounds leave at least six writer notes (4 fresh + rounds 9 and 18), so more than
        // 4 IDs must be listed.
        ASSERT_GT(ids.size(), 4u);
        // Starts at index 1, passing over the first listed note.
        for (size_t n = 1; n < ids.size(); n++) {
            NOTEHANDLE note;
            ASSERT_NOERROR(NSFNoteOpen(db, ids[n], 0, &note));
            NUMBER round = 0;
            ASSERT_TRUE(NSFItemGetNumber(note, "Round", &round)) << "note " << ids[n];
            EXPECT_EQ(nsf_test::ItemNames(note).size(), 1u + kCrashItems);
            for (int i = 0; i < kCrashItems; i++) {
                std::string name = "Item" + std::to_string(i);
                // Every item must be the text of the same round as the note's stored Round number.
                ASSERT_EQ(Text(note, name.c_str()), CrashText(static_cast<long>(round), i))
                    << "note " << ids[n] << " " << name;
            }
            EXPECT_NOERROR(NSFNoteClose(note));
        }
        EXPECT_NOERROR(NSFDbClose(db));
    }
}

// An update of a stored note writes only the rows that changed: whatever
// the edit, the stored rows are then exactly the note's items, in order.
TEST_F(NoteTest, AnUpdateLeavesExactlyTheNotesItemsStoredWhateverChanged) {
    using Items = std::vector<std::pair<std::string, std::string>>;
    // Builds items I{from}…I{to−1} with values v{from}…; e.g. numbered(0, 3) gives I0=v0, I1=v1,
    // I2=v2.
    auto numbered = [](int from, int to) {
        Items items;
        for (int i = from; i < to; i++)
            items.emplace_back("I" + std::to_string(i), "v" + std::to_string(i));
        return items;
    };
    struct Case {
        const char *name;
        Items before;
        std::function<void(NOTEHANDLE)> edit;
        const char *rawSql;  // run on the stored rows before the edit, when given
    };
    // Returns an edit that replaces one item by SetText, which moves it to the end.
    auto set = [](const char *name, const char *value) {
        return [=](NOTEHANDLE note) { ASSERT_NOERROR(NSFItemSetText(note, name, value, MAXWORD)); };
    };
    auto drop = [](const char *name) {
        return [=](NOTEHANDLE note) {
            // Masks the name length into a WORD for the delete call.
            ASSERT_NOERROR(NSFItemDelete(note, name, 0xFFFF & std::strlen(name)));
        };
    };
    // Each case stores a note, edits it and checks the stored rows against what the edited note
    // holds.
    const Case cases[] = {
        {"nothing", numbered(0, 40), [](NOTEHANDLE) {}, nullptr},
        {"one value", numbered(0, 40), set("I7", "seven"), nullptr},
        {"one in the middle removed", numbered(0, 40), drop("I3"), nullptr},
        {"many appended", numbered(0, 5),
         [](NOTEHANDLE note) {
             // Adds I5 to I74, 70 new items after the 5 stored ones.
             for (int i = 5; i < 75; i++)
                 ASSERT_NOERROR(NSFItemSetText(note, ("I" + std::to_string(i)).c_str(),
                                               ("v" + std::to_string(i)).c_str(), MAXWORD));
         },
         nullptr},
        {"all but the first removed", numbered(0, 45),
         [](NOTEHANDLE note) {
             // Removes I1 to I44, leaving only I0.
             for (int i = 1; i < 45; i++)
                 ASSERT_NOERROR(NSFItemDelete(note, ("I" + std::to_string(i)).c_str(),
                                              static_cast<WORD>(("I" + std::to_string(i)).size())));
         },
         nullptr},
        {"stored positions with a gap", numbered(0, 6), set("I1", "one"),
         "UPDATE items SET pos=pos+10 WHERE pos>=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NOTEID id = StoreNote(db_, c.before);
        // The note_id filter is appended, so rawSql must end in a WHERE clause, and only this
        // note's rows are touched.
        if (c.rawSql != nullptr) {
            ASSERT_TRUE(
                nsf_test::RawExec(dataFile("mail/jdoe.nsf"),
                                  std::string(c.rawSql) + " AND note_id=" + std::to_string(id)));
        }
        NOTEHANDLE note = Open(id);
        c.edit(note);
        // Expected names and values come from the note in memory before its update.
        Items expected;
        for (const std::string &name : ItemNames(note))
            expected.emplace_back(name, Text(note, name.c_str()));
        ASSERT_NOERROR(NSFNoteUpdate(note, 0));
        ASSERT_NOERROR(NSFNoteClose(note));

        note = Open(id);
        Items stored;
        for (const std::string &name : ItemNames(note))
            stored.emplace_back(name, Text(note, name.c_str()));
        EXPECT_EQ(stored, expected);
        ASSERT_NOERROR(NSFNoteClose(note));
        std::string rows;
        // Positions must run 0, 1, 2 … in item order with no gaps, e.g. "0|I0\n1|I2\n" after I1 is
        // removed from three items.
        for (size_t pos = 0; pos < expected.size(); pos++)
            rows += std::to_string(pos) + "|" + expected[pos].first + "\n";
        EXPECT_EQ(nsf_test::RawRows(dataFile("mail/jdoe.nsf"),
                                    "SELECT pos, CAST(name AS TEXT) FROM items WHERE note_id=" +
                                        std::to_string(id) + " ORDER BY pos"),
                  rows);
    }
}

}  // namespace
