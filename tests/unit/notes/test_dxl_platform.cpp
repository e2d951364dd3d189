// DXL as the platform writes it: what its exports mean is what is stored,
// and what the stand-in exports reads back with the same meaning. Each test
// imports a text written the way the platform writes it, looks at what was
// stored, and checks that import, export, import, export gives one text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl_test_util.h"
#include "dxl_test_util.h"
#include "notes_api.h"
#include "nsf_test_util.h"
#include "standin/dxl.h"
#include "test_support.h"

namespace {

using namespace dxl_test;
using nsf_test::ValueBytes;

std::string Fixture(const std::string &name) {
    return test_support::ReadFile(std::string(DXL_FIXTURE_DIR) + "/" + name);
}

// The first note of the class, opened; NULLHANDLE when there is none.
NOTEHANDLE OpenFirst(DBHANDLE db, WORD noteClass) {
    NOTEHANDLE note = NULLHANDLE;
    if (NOTEID id = FirstNote(db, noteClass))
        NSFNoteOpen(db, id, 0, &note);
    return note;
}

// The flags of the first item of that name, or 0xFFFF when there is none.
WORD Flags(NOTEHANDLE note, const char *name) {
    WORD flags = 0;
    BLOCKID item{};
    if (NSFItemInfo(note, name, static_cast<WORD>(std::strlen(name)), &item, nullptr, nullptr,
                    nullptr) != NOERROR)
        return 0xFFFF;
    char found[256];
    WORD foundLength = 0, type = 0;
    BLOCKID value{};
    DWORD length = 0;
    NSFItemQuery(note, item, found, sizeof found, &foundLength, &flags, &type, &value, &length);
    return flags;
}

class DxlPlatformTest : public DxlTest {
  protected:
    // A new database that the text was imported into; result_ holds what
    // the import said.
    DBHANDLE Imported(const std::string &text, const char *path) {
        DBHANDLE db = CreateAndOpen(path);
        result_ = StandinDxlResult{};
        EXPECT_EQ(Import(db, text, &result_), NOERROR) << result_.message;
        return db;
    }
    StandinDxlResult result_{};

    // A form whose item stands on line 3 and holds value: the import is
    // refused with that status, its message holds what, at line 3, and
    // nothing is stored.
    void ExpectRefusedValue(DBHANDLE db, const std::string &value, STATUS status,
                            const char *what) {
        const auto before = Snapshot(db);
        StandinDxlResult result{};
        EXPECT_EQ(Import(db,
                         "<database>\n<note class='form'>\n<item name='V'>" + value +
                             "</item></note></database>",
                         &result),
                  status)
            << value;
        EXPECT_NE(std::string(result.message).find(what), std::string::npos)
            << value << ": " << result.message;
        EXPECT_EQ(result.line, 3u) << value;
        EXPECT_EQ(Snapshot(db), before) << value;
    }
};

// The data type of <rawitemdata> is the type word in hexadecimal: "11" is
// the assistant information 0x11 that the agent switching looks for.
TEST_F(DxlPlatformTest, RawItemDataTypesAreHexadecimalBothWays) {
    const std::string info = "AQ" + std::string(84, 'A') + "==";  // 1 and 63 zero bytes
    const std::string text =
        "<database>\n<note class='filter'>\n"
        "<item name='$AssistInfo' sign='true'><rawitemdata type='11'>" +
        info +
        "</rawitemdata></item>\n"
        "<item name='$Names'><rawitemdata type='501'>AgABAAEAYWI=</rawitemdata></item>\n"
        "<item name='Fourteen'><rawitemdata type='e'>AQI=</rawitemdata></item>\n"
        "<item name='Fifteen'><rawitemdata type='F'>AQI=</rawitemdata></item>\n"
        "<item name='Wide'><rawitemdata type='0x7ff0'>AQI=</rawitemdata></item>\n"
        "<item name='$Held' placeholder='true'><rawitemdata type='0'></rawitemdata></item>\n"
        "</note>\n</database>\n";
    DBHANDLE db = Imported(text, "agent.nsf");
    NOTEHANDLE agent = OpenFirst(db, NOTE_CLASS_FILTER);
    ASSERT_NE(agent, NULLHANDLE);
    const struct {
        const char *item;
        WORD type;
        std::string bytes;
    } expected[] = {
        {"$AssistInfo", TYPE_ASSISTANT_INFO, std::string(1, '\1') + std::string(63, '\0')},
        {"$Names", TYPE_TEXT_LIST, std::string("\2\0\1\0\1\0ab", 8)},
        {"Fourteen", 0x0E, "\1\2"},
        {"Fifteen", 0x0F, "\1\2"},
        {"Wide", 0x7FF0, "\1\2"},
        {"$Held", TYPE_INVALID_OR_UNKNOWN, ""},
    };
    for (const auto &e : expected) {
        WORD type = 0xFFFF;
        EXPECT_EQ(ValueBytes(agent, e.item, &type), e.bytes) << e.item;
        EXPECT_EQ(type, e.type) << e.item;
    }
    EXPECT_EQ(Flags(agent, "$Held"), ITEM_PLACEHOLDER);
    NSFNoteClose(agent);
    NSFDbClose(db);

    const std::string exported = RoundTrip(text);
    ExpectWritten(
        exported,
        {"<rawitemdata type='11'>AQAA", "<rawitemdata type='e'>AQI=</rawitemdata>",
         "<rawitemdata type='f'>AQI=</rawitemdata>", "<rawitemdata type='7ff0'>",
         "<item name='$Held' placeholder='true'><rawitemdata type='0'></rawitemdata>",
         "<item name='$Names' summary='true'><textlist><text>a</text><text>b</text></textlist>"});
}

// Every real export writes the icon note as the default note of its class:
// it replaces the database's icon note, however often it is imported, and
// the database takes its title.
TEST_F(DxlPlatformTest, TheDefaultIconNoteReplacesTheDatabasesIconNote) {
    auto icon = [](const std::string &noteinfo, const std::string &title) {
        return "<database>\n<note class='icon' default='true'>" + noteinfo +
               "<item name='$TITLE'><text>" + title +
               "</text></item><item name='$Flags'><text>O</text></item></note>\n</database>\n";
    };
    auto icons = [](DBHANDLE db) {
        size_t count = 0;
        for (const auto &note : Snapshot(db))
            count += (note.second.noteClass & ~NOTE_CLASS_DEFAULT) == NOTE_CLASS_ICON;
        return count;
    };
    auto title = [](DBHANDLE db) {
        char info[NSF_INFO_SIZE] = {}, part[NSF_INFO_SIZE] = {};
        EXPECT_NOERROR(NSFDbInfoGet(db, info));
        EXPECT_NOERROR(NSFDbInfoParse(info, INFOPARSE_TITLE, part, sizeof part));
        return std::string(part);
    };
    DBHANDLE db = CreateAndOpen("mail.nsf");
    for (int i = 1; i <= 3; i++) {
        ASSERT_NOERROR(Import(db, icon("", "Jo Doe " + std::to_string(i))));
        EXPECT_EQ(icons(db), 1u) << i;
        EXPECT_EQ(title(db), "Jo Doe " + std::to_string(i));
    }
    const std::string unid = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
    ASSERT_NOERROR(Import(db, icon("<noteinfo unid='" + unid + "' sequence='4'/>", "Ann Lee")));
    const auto notes = Snapshot(db);
    EXPECT_EQ(icons(db), 1u);
    ASSERT_EQ(notes.count(unid), 1u);
    EXPECT_EQ(notes.at(unid).noteClass, NOTE_CLASS_ICON);
    EXPECT_EQ(title(db), "Ann Lee");
    NOTEHANDLE special = NULLHANDLE;
    ASSERT_NOERROR(NSFNoteOpen(db, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &special));
    EXPECT_EQ(nsf_test::Text(special, "$Flags"), "O");
    NSFNoteClose(special);
    NSFDbClose(db);

    const std::string exported = RoundTrip(icon("", "Jo Doe"));
    EXPECT_NE(exported.find("<note class='icon' default='true'>"), std::string::npos) << exported;
}

// <updatedby> and <revisions> are the note's "$UpdatedBy" (a names list)
// and "$Revisions" (a time list); an export writes them back in that form.
TEST_F(DxlPlatformTest, UpdatersAndRevisionsAreStoredAsTheirItems) {
    const std::string history =
        "<updatedby><name>CN=Jo Doe/O=Demo</name><name>CN=Vanterra/O=Demo</name></updatedby>\n"
        "<revisions><datetime>20130225T144134,03+00</datetime>"
        "<datetime>20130226T090000,00+00</datetime></revisions>\n";
    const std::string text =
        "<database>\n<note class='document'>\n"
        "<noteinfo noteid='8f6' unid='0A1B2C3D4E5F60718293A4B5C6D7E8F9' sequence='3'>"
        "<created><datetime>20130225T144134,03+00</datetime></created></noteinfo>\n" +
        history +
        "<item name='Subject'><text>Hello</text></item>\n</note>\n"
        "<document form='Memo'>\n<noteinfo unid='0A1B2C3D4E5F60718293A4B5C6D7E8FA'/>\n"
        "<updatedby><name>CN=Ann Lee/O=Demo</name></updatedby>\n"
        "<item name='Subject'><text>Memo</text></item>\n</document>\n</database>\n";
    DBHANDLE db = CreateAndOpen("history.nsf");
    ASSERT_NOERROR(Import(db, text));
    const auto notes = Snapshot(db);
    const SeenNote &note = notes.at("0A1B2C3D4E5F60718293A4B5C6D7E8F9");
    ASSERT_EQ(note.items.size(), 3u);
    EXPECT_EQ(note.items[0].name, "$UpdatedBy");
    EXPECT_EQ(note.items[0].type, TYPE_TEXT_LIST);
    EXPECT_EQ(note.items[0].flags, ITEM_SUMMARY | ITEM_NAMES);
    EXPECT_EQ(note.items[0].bytes,
              std::string("\2\0\x10\0\x12\0", 6) + "CN=Jo Doe/O=DemoCN=Vanterra/O=Demo");
    EXPECT_EQ(note.items[1].name, "$Revisions");
    EXPECT_EQ(note.items[1].type, TYPE_TIME_RANGE);
    EXPECT_EQ(note.items[1].flags, ITEM_SUMMARY);
    EXPECT_EQ(note.items[1].bytes.size(), 4u + 2 * 8);
    NOTEHANDLE h = NULLHANDLE;
    ASSERT_NOERROR(NSFNoteOpen(db, NoteIds(db).back(), 0, &h));
    EXPECT_EQ(nsf_test::ItemNames(h), (std::vector<std::string>{"$UpdatedBy", "Form", "Subject"}));
    NSFNoteClose(h);
    NSFDbClose(db);

    const std::string exported = RoundTrip(text);
    EXPECT_NE(exported.find("</noteinfo>\n" + history + "<item name='Subject'"), std::string::npos)
        << exported;
    EXPECT_NE(exported.find("<updatedby><name>CN=Ann Lee/O=Demo</name></updatedby>\n<item "
                            "name='Form' summary='true'><text>Memo</text>"),
              std::string::npos)
        << exported;

    // A "$UpdatedBy" that an import of <updatedby> does not make (a text, as
    // the agent switching writes it) stays an item.
    db = CreateAndOpen("other.nsf");
    StoreWith(db, NOTE_CLASS_FILTER,
              [&](NOTEHANDLE n) { Append(n, "$UpdatedBy", TYPE_TEXT, ITEM_SUMMARY, "CN=Srv"); });
    const std::string other = Export(db);
    EXPECT_EQ(other.find("<updatedby>"), std::string::npos) << other;
    EXPECT_NE(other.find("<item name='$UpdatedBy' summary='true'><text>CN=Srv</text>"),
              std::string::npos)
        << other;
    NSFDbClose(db);
}

// A text, number or time item is a summary item unless it says
// summary='false'; other items are summary items only when they say so.
TEST_F(DxlPlatformTest, TextNumberAndTimeItemsAreSummaryItemsUnlessTheySayNot) {
    const struct {
        const char *item;  // the <item> without its name
        WORD flags;
        const char *exported;  // its attributes and value as exported
    } cases[] = {
        {"><text>a</text>", ITEM_SUMMARY, " summary='true'><text>a</text>"},
        {" summary='false'><text>a</text>", 0, " summary='false'><text>a</text>"},
        {"><textlist><text>a</text></textlist>", ITEM_SUMMARY, " summary='true'><textlist>"},
        {"><number>1</number>", ITEM_SUMMARY, " summary='true'><number>1</number>"},
        {" summary='false'><numberlist><number>1</number></numberlist>", 0,
         " summary='false'><numberlist>"},
        {"><datetime>20130225</datetime>", ITEM_SUMMARY, " summary='true'><datetime>"},
        {"><datetimelist><datetime>20130225</datetime></datetimelist>", ITEM_SUMMARY,
         " summary='true'><datetimelist>"},
        {" readers='true'><textlist><text>[Admin]</text></textlist>",
         ITEM_SUMMARY | ITEM_READERS | ITEM_NAMES, " summary='true' readers='true'><textlist>"},
        {"><rawitemdata type='500'>YQ==</rawitemdata>", ITEM_SUMMARY,
         " summary='true'><text>a</text>"},
        {"><rawitemdata type='11'>AQA=</rawitemdata>", 0, "><rawitemdata type='11'>"},
        {" summary='true'><rawitemdata type='11'>AQA=</rawitemdata>", ITEM_SUMMARY,
         " summary='true'><rawitemdata type='11'>"},
    };
    std::string text = "<database><note class='form'>\n";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        text += "<item name='I" + std::to_string(i) + "'" + cases[i].item + "</item>\n";
    text += "</note></database>\n";
    DBHANDLE db = CreateAndOpen("summary.nsf");
    ASSERT_NOERROR(Import(db, text));
    NOTEHANDLE form = OpenFirst(db, NOTE_CLASS_FORM);
    ASSERT_NE(form, NULLHANDLE);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(Flags(form, ("I" + std::to_string(i)).c_str()), cases[i].flags) << cases[i].item;
    NSFNoteClose(form);
    NSFDbClose(db);

    const std::string exported = RoundTrip(text);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const std::string written = "<item name='I" + std::to_string(i) + "'" + cases[i].exported;
        EXPECT_NE(exported.find(written), std::string::npos) << written << "\n" << exported;
    }
}

// Times in daylight saving: the text is the wall clock at the offset in
// force, and the value keeps the standard zone and the daylight flag, so
// the stand-in's own clock of a time of its zone is the text's. An export
// writes each time back as it was read, whichever zone the process is in.
TEST_F(DxlPlatformTest, TimesInDaylightSavingKeepTheStandardZoneAndComeBackTheSame) {
    const std::string text = Fixture("times.xml");
    const DWORD kDst = 0x80000000u;
    const DWORD jul = 2456475, jan = 2456308;
    const DWORD at0810 = (8 * 3600u + 10 * 60) * 100, at0910 = at0810 + 360000;
    for (const char *zone : {kCentralEurope, kNewYork, "UTC0"}) {
        SCOPED_TRACE(zone);
        test_support::ZoneScope scoped(zone);
        const bool central = zone == kCentralEurope, newYork = zone == kNewYork;
        DBHANDLE db = Imported(text, "times.nsf");
        NOTEHANDLE note = OpenFirst(db, NOTE_CLASS_DOCUMENT);
        ASSERT_NE(note, NULLHANDLE);
        // The hour on the stand-in's clock (TimeGMToLocal) is the text's for
        // the process's own zone and a zone without daylight saving.
        const struct {
            const char *item;
            TIMEDATE value;
            bool wallClock;
            int localHour;
        } expected[] = {
            {"CentralSummer", {{at0810, jul | 0x41000000u | kDst}}, central, 10},
            {"CentralWinter", {{at0910, jan | 0x41000000u | (central ? kDst : 0)}}, true, 10},
            {"NewYorkSummer", {{at0810, jul | 0x05000000u | kDst}}, newYork, 4},
            {"NewYorkWinter", {{at0910, jan | 0x05000000u | (newYork ? kDst : 0)}}, true, 4},
            {"Kolkata", {{at0810, jul | 0x65000000u}}, true, 13},
            {"Greenwich", {{at0810, jul}}, true, 8},
        };
        for (const auto &e : expected) {
            TIMEDATE t{};
            ASSERT_TRUE(NSFItemGetTime(note, e.item, &t)) << e.item;
            EXPECT_EQ(t.Innards[0], e.value.Innards[0]) << e.item;
            EXPECT_EQ(t.Innards[1], e.value.Innards[1]) << e.item;
            TIME local{};
            local.GM = t;
            ASSERT_FALSE(TimeGMToLocal(&local)) << e.item;
            if (e.wallClock) {
                EXPECT_EQ(local.hour, e.localHour) << e.item;
            }
        }
        OID oid = NoteOid(note);
        EXPECT_EQ(oid.SequenceTime.Innards[1], jul | 0x41000000u | kDst);
        NSFNoteClose(note);
        NSFDbClose(db);
        ASSERT_EQ(std::remove(dataFile("times.nsf").c_str()), 0);

        const std::string exported = RoundTrip(text);
        ExpectWritten(
            exported,
            {"'CentralSummer' summary='true'><datetime dst='true'>20130701T101000,00+02<",
             "'CentralWinter' summary='true'><datetime>20130115T101000,00+01<",
             "'NewYorkSummer' summary='true'><datetime dst='true'>20130701T041000,00-04<",
             "'NewYorkWinter' summary='true'><datetime>20130115T041000,00-05<",
             "'Kolkata' summary='true'><datetime>20130701T134000,00+0530<",
             "'Greenwich' summary='true'><datetime>20130701T081000,00+00<",
             "<datetimelist><datetime dst='true'>20130701T101000,00+02</datetime><datetime>"
             "20130115T101000,00+01</datetime></datetimelist>",
             "<revised><datetime dst='true'>20130701T101000,00+02</datetime></revised>"});
    }
}

// An <aclentry> leaves out the rights its level fixes: they are stored as
// the level gives them, and an absent right the level does not fix is off.
// The export writes every right the level does not fix, the replicate
// right as "noreplicate". The ACL's change log is read and not kept;
// rights the stand-in does not keep are told.
TEST_F(DxlPlatformTest, AclEntriesHaveTheRightsTheirLevelFixes) {
    const std::string text = Fixture("acl.xml");
    DBHANDLE db = Imported(text, "ben.nsf");
    EXPECT_TRUE(result_.aclStored);
    EXPECT_EQ(acl_test::DbText(db),
              "roles [Admin]\n"
              "-Default- 0 0x0000\n"
              "CN=Ben Frei/O=Demo 6 0x17BD [Admin]\n"
              "LocalDomainServers 6 0x17DF\n"
              "CN=Ed Itor/O=Demo 4 0x163D\n"
              "Designers 5 0x17F9\n"
              "Authors 3 0x1255\n"
              "Readers 2 0x0210\n"
              "Dropbox 1 0x1401\n");
    EXPECT_STREQ(result_.message,
                 "line 4: the ACL's adminserver \"CN=Vanterra/O=Demo\" is not kept; line 11: the "
                 "rights examplefutureright of the ACL entry \"Authors\" are not kept");
    NSFDbClose(db);

    // The export writes the entries as the file does, but what is not kept.
    std::string entries;
    for (size_t at = text.find("<aclentry"); at != std::string::npos;
         at = text.find("<aclentry", at + 1))
        entries += text.substr(at, text.find('\n', at) + 1 - at);
    entries.replace(entries.find(" examplefutureright='true'"), 26, "");
    const std::string exported = RoundTrip(text);
    const size_t from = exported.find("<aclentry"), to = exported.find("</acl>");
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(exported.substr(from, to - from), entries);

    // An entry without rights has those of its level alone.
    db = CreateAndOpen("bare.nsf");
    ASSERT_NOERROR(Import(db,
                          "<database><acl><aclentry name='-Default-' level='editor'/>"
                          "<aclentry name='M' level='manager'/></acl></database>"));
    EXPECT_EQ(acl_test::DbText(db), "roles\n-Default- 4 0x0601\nM 6 0x1799\n");
    NSFDbClose(db);
}

// A right that contradicts what the entry's level fixes, or the same right
// said twice both ways, refuses the text with the entry's line.
TEST_F(DxlPlatformTest, ARightAgainstTheLevelRefusesTheText) {
    const struct {
        const char *entry;
        const char *message;
    } cases[] = {
        {"<aclentry name='R' level='reader' createdocs='true'/>",
         "the entry \"R\" (line 3) says createdocs='true', but its level reader never has that "
         "right"},
        {"<aclentry name='E' level='editor' writepublicdocs='false'/>",
         "the entry \"E\" (line 3) says writepublicdocs='false', but its level editor always "
         "has that right"},
        {"<aclentry name='M' level='manager' noreplicate='true'/>",
         "says noreplicate='true', but its level manager always has that right"},
        {"<aclentry name='A' level='author' createsharedviews='true'/>",
         "its level author never has that right"},
        {"<aclentry name='D' level='depositor' deletedocs='true'/>",
         "its level depositor never has that right"},
        {"<aclentry name='T' level='author' noreplicate='true' replicateorcopydocs='true'/>",
         "the entry \"T\" (line 3) says replicateorcopydocs='true', against what it says of the "
         "same right before"},
    };
    DBHANDLE db = CreateAndOpen("refused.nsf");
    const std::string before = acl_test::DbText(db);
    for (const auto &c : cases) {
        StandinDxlResult result{};
        EXPECT_EQ(Import(db,
                         std::string("<database>\n<acl>\n") + c.entry +
                             "\n</acl>\n<note class='form'/></database>",
                         &result),
                  ERR_DXL_BAD_ACL)
            << c.entry;
        EXPECT_NE(std::string(result.message).find(c.message), std::string::npos)
            << c.entry << ": " << result.message;
        EXPECT_EQ(result.line, 2u) << c.entry;
        EXPECT_EQ(acl_test::DbText(db), before);
    }
    NSFDbClose(db);
}

// The export of one note has that note as its root, <note> or <document>,
// with the database's version and replica ID on it: it imports as that
// note, and again as the same note. The database's properties that the
// stand-in does not keep are told.
TEST_F(DxlPlatformTest, ExportsOfOneNoteImportAndDatabasePropertiesAreTold) {
    const std::string agent = Fixture("note-agent.xml"), profile = Fixture("document.xml");
    DBHANDLE db = CreateAndOpen("one.nsf");
    for (const std::string *text : {&agent, &profile, &agent}) {
        StandinDxlResult result{};
        ASSERT_EQ(Import(db, *text, &result), NOERROR) << result.message;
        EXPECT_EQ(result.notes, 1u);
    }
    const auto notes = Snapshot(db);
    ASSERT_EQ(notes.count("5A4E0000000000015A4E0000000000A1"), 1u);
    const SeenNote &filter = notes.at("5A4E0000000000015A4E0000000000A1");
    EXPECT_EQ(filter.noteClass, NOTE_CLASS_FILTER);
    EXPECT_EQ(filter.seq, 5u);  // 4, then replaced by the second import
    EXPECT_EQ(filter.items[2].name, "$TITLE");
    NOTEHANDLE note = NULLHANDLE;
    ASSERT_NOERROR(NSFProfileOpen(db, "OutOfOfficeProfile", 18, nullptr, 0, TRUE, &note));
    EXPECT_EQ(nsf_test::ItemNames(note),
              (std::vector<std::string>{"$UpdatedBy", "$Revisions", "Form", "$Name", "$Owner",
                                        "TaskState", "dateFirstDayOut", "dateFirstDayBack",
                                        "GeneralMessage"}));
    EXPECT_EQ(nsf_test::Text(note, "Form"), "OutOfOfficeProfile");
    NSFNoteClose(note);
    NSFDbClose(db);
    RoundTrip(agent);
    RoundTrip(profile);

    db = Imported(Fixture("database-properties.xml"), "properties.nsf");
    EXPECT_STREQ(result_.message,
                 "line 3: the database properties increasemaxfields, "
                 "compressdesign, copyprofiledocswithdesign are not kept");
    NSFDbClose(db);
}

// A line break in a text is <break/> or a line feed, stored alike as the
// NUL byte of a stored text; the export writes <break/>. An empty <text/>
// is an empty entry, an empty <datetime/> no time, and <datetimepair> a
// range of a time list.
TEST_F(DxlPlatformTest, BreaksEmptyValuesAndRangesAreRead) {
    const std::string text = Fixture("values.xml");
    DBHANDLE db = Imported(text, "values.nsf");
    NOTEHANDLE note = OpenFirst(db, NOTE_CLASS_DOCUMENT);
    ASSERT_NE(note, NULLHANDLE);
    auto time = [](DWORD w0, DWORD w1) {
        TIMEDATE t{{w0, w1}};
        return Bytes(&t, sizeof t);
    };
    const DWORD jan15 = 2456308, jul1 = 2456475;
    const struct {
        const char *item;
        WORD type;
        std::string bytes;
    } expected[] = {
        {"Body", TYPE_TEXT, std::string("First line\0second line", 22)},
        {"Literal", TYPE_TEXT, std::string("one\0two", 7)},
        {"Lines", TYPE_TEXT_LIST, std::string("\3\0\3\0\0\0\1\0a\0bc", 12)},
        {"NoTime", TYPE_TIME, time(ALLDAY, ANYDAY)},
        {"Trip", TYPE_TIME_RANGE,
         std::string("\2\0\2\0", 4) + time(3660000, jan15) + time(ALLDAY, ANYDAY) +
             time(ALLDAY, jul1) + time(ALLDAY, jul1 + 13) + time(2880000, ANYDAY) +
             time(6120000, ANYDAY)},
        {"Day", TYPE_TIME, time(ALLDAY, jul1)},
        {"Clock", TYPE_TIME, time(2880000, ANYDAY)},
    };
    for (const auto &e : expected) {
        WORD type = 0;
        EXPECT_EQ(ValueBytes(note, e.item, &type), e.bytes) << e.item;
        EXPECT_EQ(type, e.type) << e.item;
    }
    NSFNoteClose(note);
    NSFDbClose(db);

    const std::string exported = RoundTrip(text);
    ExpectWritten(
        exported,
        {"<text>First line<break/>second line</text>", "<text>one<break/>two</text>",
         "<textlist><text>a<break/>b</text><text/><text>c</text></textlist>",
         "'NoTime' summary='true'><datetime/></item>",
         "<datetimelist><datetime>20130115T101000,00+00</datetime><datetime/><datetimepair>"
         "<datetime>20130701</datetime><datetime>20130714</datetime></datetimepair>"
         "<datetimepair><datetime>T080000,00</datetime><datetime>T170000,00</datetime>"
         "</datetimepair></datetimelist>"});

    const struct {
        const char *item;
        STATUS status;
        const char *message;
    } refused[] = {
        {"<datetimelist><datetimepair><datetime>20130701</datetime></datetimepair>"
         "</datetimelist>",
         ERR_DXL_BAD_VALUE, "a <datetimepair> holds two <datetime>, its ends"},
        {"<text>a<break>b</break></text>", ERR_DXL_UNKNOWN, "text in <break>"},
        {"<number>1<break/></number>", ERR_DXL_UNKNOWN, "unknown element <break> in <number>"},
    };
    db = CreateAndOpen("refused.nsf");
    for (const auto &r : refused)
        ExpectRefusedValue(db, r.item, r.status, r.message);
    NSFDbClose(db);
}

// A <formula> is stored as the formula family stores a compiled formula,
// and one that the stand-in's formula language cannot compile is kept as
// its text and told; a compiled form is kept as its bytes. Neither is
// interpreted by the import, and both come back as they were.
TEST_F(DxlPlatformTest, FormulasAreStoredAsFormulasAndComeBackAsTheyWere) {
    const std::string text = Fixture("note-agent.xml");
    DBHANDLE db = Imported(text, "agent.nsf");
    EXPECT_NE(std::string(result_.message)
                  .find("line 23: the formula of the item \"$Action\" does not compile here ("),
              std::string::npos)
        << result_.message;
    EXPECT_NE(std::string(result_.message)
                  .find("at its line 2, column 1): it is kept as its text and cannot be computed"),
              std::string::npos)
        << result_.message;
    NOTEHANDLE agent = OpenFirst(db, NOTE_CLASS_FILTER);
    ASSERT_NE(agent, NULLHANDLE);
    WORD type = 0;
    // The compiled form of the stand-in: a computation runs it.
    std::string query = ValueBytes(agent, "$Query", &type);
    EXPECT_EQ(type, TYPE_FORMULA);
    HCOMPUTE compute = NULLHANDLE;
    ASSERT_NOERROR(NSFComputeStart(0, query.data(), &compute));
    NSFComputeStop(compute);
    const std::string action = ValueBytes(agent, "$Action", &type);
    EXPECT_EQ(type, TYPE_FORMULA);
    EXPECT_EQ(NSFComputeStart(0, action.data(), &compute), ERR_FORMULA_DAMAGED);
    EXPECT_EQ(ValueBytes(agent, "$Compiled", &type), "\1\2\3\4\5\6\7\x08");
    EXPECT_EQ(type, TYPE_FORMULA);
    EXPECT_EQ(Flags(agent, "$Compiled"), ITEM_SIGN);
    NSFNoteClose(agent);
    NSFDbClose(db);

    const std::string exported = RoundTrip(text);
    ExpectWritten(
        exported,
        {"<item name='$Query' sign='true'><formula>SELECT Form = \"OutOfOfficeProfile\" &amp;\n"
         "  @IsTime(FirstDayOut)</formula></item>",
         "<item name='$Action' sign='true'><formula>FIELD TaskState := \"1\";\n"
         "@SetField(\"BookBusyTime\"; \"1\")</formula></item>",
         "<item name='$Compiled' sign='true'><formula compiled='true'>AQIDBAUGBwg=</formula>"});
}

// An attachment, <object> holding a <file>, is its "$FILE" item with the
// file's bytes, kept exactly so that the export gives them back; the
// note's <textproperties> are read and told, not kept.
TEST_F(DxlPlatformTest, AttachmentsAreKeptWithTheirBytesAndTextPropertiesAreTold) {
    const std::string text = Fixture("attachment.xml");
    DBHANDLE db = Imported(text, "attachment.nsf");
    EXPECT_STREQ(result_.message, "line 6: <textproperties> was read and not kept");
    const SeenNote note = Snapshot(db).at("0A1B2C3D4E5F60718293A4B5C6D7E90E");
    std::vector<std::string> names;
    for (const SeenItem &item : note.items)
        names.push_back(item.name);
    ASSERT_EQ(names, (std::vector<std::string>{"Form", "Subject", "$FILE", "$FILE"}));
    EXPECT_EQ(note.items[2].type, 0x0003);  // the object type
    EXPECT_EQ(note.items[3].type, 0x0003);
    EXPECT_NE(note.items[2].bytes.find("plan.bin"), std::string::npos);
    EXPECT_NE(note.items[3].bytes.find("empty.txt"), std::string::npos);
    EXPECT_EQ(note.items[2].flags, ITEM_SUMMARY | ITEM_SIGN | ITEM_SEAL);
    // The 256 bytes 0 to 255, whole, at the end of the first.
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    EXPECT_EQ(note.items[2].bytes.substr(note.items[2].bytes.size() - 256), all);
    NSFDbClose(db);

    const std::string exported = RoundTrip(text);
    const size_t data = text.find("<filedata>\n") + 11;
    const std::string base64 = text.substr(data, text.find('\n', data) - data);
    ExpectWritten(
        exported,
        {"<item name='$FILE' summary='true' sign='true' seal='true'><object><file "
         "name='plan.bin' size='256'><created><datetime>20130115T091000,00+00</datetime>"
         "</created><modified><datetime>20130116T091000,00+00</datetime></modified><filedata>" +
             base64 + "</filedata></file></object></item>",
         std::string("<item name='$FILE' summary='true'><object><file name='empty.txt' "
                     "size='0'><filedata></filedata></file></object></item>")});

    const struct {
        const char *value;
        STATUS status;
        const char *message;
    } refused[] = {
        {"<object/>", ERR_DXL_BAD_VALUE, "an <object> without a <file> holding its <filedata>"},
        {"<object><file name='a'><filedata>A$</filedata></file></object>", ERR_DXL_BAD_VALUE,
         "the <filedata> is not base64"},
        {"<object><file name='a'><filedata/><filedata/></file></object>", ERR_DXL_UNKNOWN,
         "unknown element <filedata> in <file>"},
        {"<object><file name='a'><filedata/></file><file name='b'/></object>", ERR_DXL_UNKNOWN,
         "unknown element <file> in <object>"},
        {"<formula compiled='true'>A$</formula>", ERR_DXL_BAD_VALUE,
         "the compiled <formula> is not base64"},
    };
    db = CreateAndOpen("refused.nsf");
    for (const auto &r : refused)
        ExpectRefusedValue(db, r.value, r.status, r.message);
    NSFDbClose(db);
}

// Design elements in their own vocabulary are refused, every one of them
// named with its lines, and the message tells that the raw note form of
// the same export is read; nothing of the text is stored.
TEST_F(DxlPlatformTest, DesignElementsInTheirOwnVocabularyAreRefusedAllNamed) {
    DBHANDLE db = CreateAndOpen("design.nsf");
    const auto before = Snapshot(db);
    const struct {
        std::string text;
        unsigned long line;
        const char *named;
    } cases[] = {
        {Fixture("design-elements.xml"), 5,
         "line 5: the text holds design elements in their own vocabulary, which the stand-in "
         "cannot store: <form> (lines 5 and 10), <view> (line 8), <agent> (line 11), "
         "<richtext> in <item> (line 14), <itemdata> in <item> (line 16); the raw note form "
         "of the same export (<note> elements with their <item>s) is read"},
        {"<?xml version='1.0'?>\n<form name='Memo'><body/></form>\n", 2,
         "line 2: the text holds design elements in their own vocabulary, which the stand-in "
         "cannot store: <form> (line 2); the raw"},
        {"<helpaboutdocument>\n<body/></helpaboutdocument>", 1, "<helpaboutdocument> (line 1)"},
    };
    for (const auto &c : cases) {
        StandinDxlResult result{};
        EXPECT_EQ(Import(db, c.text, &result), ERR_DXL_UNKNOWN) << c.named;
        EXPECT_EQ(result.line, c.line) << result.message;
        EXPECT_NE(std::string(result.message).find(c.named), std::string::npos) << result.message;
        EXPECT_EQ(result.notes, 0u);
        EXPECT_EQ(Snapshot(db), before);
    }
    // Many of one kind: the first lines and how many more, so that every
    // kind fits the result.
    std::string many = "<database>\n";
    for (int i = 0; i < 40; i++)
        many += "<view name='v'/>\n";
    many += "<page name='p'/>\n</database>";
    StandinDxlResult result{};
    EXPECT_EQ(Import(db, many, &result), ERR_DXL_UNKNOWN);
    EXPECT_NE(std::string(result.message)
                  .find("<view> (lines 2, 3, 4, 5, 6, ... and 35 more), <page> (line 42)"),
              std::string::npos)
        << result.message;
    NSFDbClose(db);
}

}  // namespace
