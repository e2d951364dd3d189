// The DXL family's own pieces: the text forms of values, the parser fed a
// text cut in two at every offset, and the ACL store's hook inside the
// import's transaction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dxl.h"
#include "dxl_test_util.h"
#include "notes_api.h"
#include "nsf_internal.h"
#include "nsf_test_util.h"
#include "standin/dxl.h"
#include "test_support.h"

namespace {

using namespace notes_internal::dxl;
using dxl_test::kCentralEurope;
using dxl_test::kNewYork;

// A time is written as the wall clock at the offset in force at its
// instant, with dst="true" when that is daylight-saving time: the
// process's own zone by its rules, another zone by its daylight flag.
TEST(DxlValues, TimesAreWrittenAtTheOffsetInForceAndReadBack) {
    const DWORD feb = 2456349;  // 25 February 2013
    const DWORD jul = 2456475;  // 1 July 2013
    const DWORD kDst = 0x80000000u;
    const DWORD east1 = 0x41000000u, west5 = 0x05000000u, india = 0x65000000u;
    const DWORD at0810 = (8 * 3600u + 10 * 60) * 100;
    struct Case {
        const char *zone;  // the process's TZ
        TIMEDATE value;
        const char *text;  // "" when only raw bytes carry the value
        bool dst;
    };
    const std::vector<Case> cases = {
        // The process's own zone: its rules decide.
        {kCentralEurope, {{at0810, jul | east1 | kDst}}, "20130701T101000,00+02", true},
        {kCentralEurope, {{at0810, feb | east1 | kDst}}, "20130225T091000,00+01", false},
        {kNewYork, {{at0810, jul | west5 | kDst}}, "20130701T041000,00-04", true},
        {kNewYork, {{at0810, feb | west5 | kDst}}, "20130225T031000,00-05", false},
        // Another zone: an hour ahead of standard when it has the flag.
        {kCentralEurope, {{at0810, feb | west5 | kDst}}, "20130225T041000,00-04", true},
        {kCentralEurope, {{at0810, jul | west5}}, "20130701T031000,00-05", false},
        {"UTC0", {{at0810, jul | east1 | kDst}}, "20130701T101000,00+02", true},
        {"UTC0", {{123456, feb | india}}, "20130225T055034,56+0530", false},
        {"UTC0", {{8639999, feb | 0x3F000000u}}, "20130225T081459,99-1545", false},
        {"UTC0", {{0, feb}}, "20130225T000000,00+00", false},
        {kCentralEurope, {{0, 1721426}}, "00010101T000000,00+00", false},
        // Dates alone keep their zone; times alone have none.
        {"UTC0", {{ALLDAY, feb}}, "20130225", false},
        {"UTC0", {{ALLDAY, feb | east1 | kDst}}, "20130225+01", true},
        {"UTC0", {{8639999, ANYDAY}}, "T235959,99", false},
        // The process's zone number without its flag would read back as the
        // process's zone in winter; so would zero hours east.
        {kCentralEurope, {{at0810, feb | east1}}, "", false},
        {kCentralEurope, {{at0810, jul | east1}}, "20130701T091000,00+01", false},
        {"UTC0", {{0, feb | 0x40000000u}}, "", false},
        {"UTC0", {{ALLDAY, feb | 0x40000000u}}, "", false},
    };
    for (const Case &c : cases) {
        test_support::ZoneScope zone(c.zone);
        const std::string what = std::string(c.zone) + " " + c.text;
        std::string text;
        bool dst = false;
        const bool written = TimeToXml(c.value, &text, &dst);
        EXPECT_EQ(written, c.text[0] != '\0') << what << ": " << text;
        if (!written)
            continue;
        EXPECT_EQ(text, c.text) << what;
        EXPECT_EQ(dst, c.dst) << what;
        TIMEDATE back{};
        ASSERT_TRUE(TimeFromXml(text, dst, &back)) << what;
        EXPECT_EQ(back.Innards[0], c.value.Innards[0]) << what;
        EXPECT_EQ(back.Innards[1], c.value.Innards[1]) << what;
    }
    // The value of no time is the empty text.
    std::string none = "sentinel";
    bool noneDst = true;
    EXPECT_TRUE(TimeToXml(TIMEDATE{{ALLDAY, ANYDAY}}, &none, &noneDst));
    EXPECT_EQ(none, "");
    EXPECT_FALSE(noneDst);
    // What a text cannot carry is left to raw bytes.
    for (TIMEDATE bad :
         {TIMEDATE{{TICKS_IN_DAY, feb}}, TIMEDATE{{0, 100}}, TIMEDATE{{TICKS_IN_DAY, ANYDAY}}}) {
        std::string text;
        bool dst = false;
        EXPECT_FALSE(TimeToXml(bad, &text, &dst)) << text;
    }
}

// A text at an offset with dst="true" keeps the standard zone, an hour
// behind, and the flag; the process's own zone when its rules give that
// offset at that instant.
TEST(DxlValues, TimesAreReadAsTheStandardZoneAndTheFlag) {
    const DWORD jul = 2456475, jan = 2456308;  // 1 July and 15 January 2013
    const DWORD kDst = 0x80000000u;
    const DWORD at0810 = (8 * 3600u + 10 * 60) * 100, at1510 = (15 * 3600u + 10 * 60) * 100;
    struct Case {
        const char *zone;
        const char *text;
        bool dst;
        TIMEDATE value;
        int localHour;  // TimeGMToLocal's hour of the value
    };
    const std::vector<Case> cases = {
        {kCentralEurope, "20130701T101000,00+02", true, {{at0810, jul | 0x41000000u | kDst}}, 10},
        {"UTC0", "20130701T101000,00+02", true, {{at0810, jul | 0x41000000u | kDst}}, 9},
        {kNewYork, "20130701T041000,00-04", true, {{at0810, jul | 0x05000000u | kDst}}, 4},
        {kNewYork, "20130115T101000,00-05", false, {{at1510, jan | 0x05000000u | kDst}}, 10},
        {kCentralEurope, "20130115T101000,00-05", false, {{at1510, jan | 0x05000000u}}, 10},
        {kCentralEurope, "20130115T151000,00+00", false, {{at1510, jan}}, 15},
        {kCentralEurope, "20130115T151000,00Z", false, {{at1510, jan}}, 15},
        {kCentralEurope, "20130115T151000,00", false, {{at1510, jan}}, 15},
        {kCentralEurope, "20130115T151000,00-00", false, {{at1510, jan}}, 15},
        // GMT in daylight saving: zone 0 with the flag (the stand-in's clock
        // of another zone borrows the process's rules, and UTC has none).
        {"UTC0", "20130115T171000,00+01", true, {{at1510 + 360000, jan | kDst}}, 16},
    };
    for (const Case &c : cases) {
        test_support::ZoneScope zone(c.zone);
        const std::string what = std::string(c.zone) + " " + c.text;
        TIMEDATE t{};
        ASSERT_TRUE(TimeFromXml(c.text, c.dst, &t)) << what;
        EXPECT_EQ(t.Innards[0], c.value.Innards[0]) << what;
        EXPECT_EQ(t.Innards[1], c.value.Innards[1]) << what;
        TIME local{};
        local.GM = t;
        ASSERT_FALSE(TimeGMToLocal(&local)) << what;
        EXPECT_EQ(local.hour, c.localHour) << what;
    }
    // Forms a file may hold, and forms it may not.
    test_support::ZoneScope utc("UTC0");
    TIMEDATE t{};
    ASSERT_TRUE(TimeFromXml(" 20130225T144134 ", false, &t));
    EXPECT_EQ(t.Innards[0], (14 * 3600u + 41 * 60 + 34) * 100);
    ASSERT_TRUE(TimeFromXml("T080000,00+11", false, &t));
    EXPECT_EQ(t.Innards[1], ANYDAY);
    // No text is no time: neither date nor time.
    ASSERT_TRUE(TimeFromXml(" ", false, &t));
    EXPECT_EQ(t.Innards[0], ALLDAY);
    EXPECT_EQ(t.Innards[1], ANYDAY);
    for (const char *bad : {"2013", "20130229", "20131301", "20130225T24", "20130225T240000",
                            "20130225T100000,5", "20130225T100000+16", "20130225T100000+0510",
                            "20130225T100000Z1", "00000101", "20130225x"}) {
        EXPECT_FALSE(TimeFromXml(bad, false, &t)) << bad;
    }
    // dst="true" at an offset with no standard zone an hour behind.
    EXPECT_FALSE(TimeFromXml("20130225T100000-1545", true, &t));
}

TEST(DxlValues, NumbersTextsUnidsClassesAndBase64) {
    for (double d : {0.0, -0.0, 1.0, 0.1, -2.5e300, 4.9e-324, 3.141592653589793}) {
        std::string text;
        ASSERT_TRUE(NumberToXml(d, &text));
        NUMBER back = 0;
        ASSERT_TRUE(NumberFromXml(text, &back)) << text;
        EXPECT_EQ(std::memcmp(&back, &d, 8), 0) << text;
    }
    std::string text;
    EXPECT_FALSE(NumberToXml(std::nan(""), &text));
    EXPECT_FALSE(NumberToXml(INFINITY, &text));
    NUMBER n = 0;
    EXPECT_TRUE(NumberFromXml(" +1.5E3\n", &n));
    EXPECT_EQ(n, 1500);
    for (const char *bad : {"", "1,5", "inf", "nan", "1e999", "0x10", "--1", "1 2"})
        EXPECT_FALSE(NumberFromXml(bad, &n)) << bad;

    // A NUL byte is a line break; a line-feed byte or a control character
    // does not come back the same.
    std::string utf8;
    EXPECT_TRUE(TextToXml(std::string("a\0b", 3), &utf8));
    EXPECT_EQ(utf8, "a\nb");
    EXPECT_FALSE(TextToXml("a\nb", &utf8));
    EXPECT_FALSE(TextToXml("\x0F\x07", &utf8));
    std::string lmbcs;
    EXPECT_TRUE(TextFromXml("Zoë\n日本", &lmbcs));
    EXPECT_TRUE(TextToXml(lmbcs, &utf8));
    EXPECT_EQ(utf8, "Zoë\n日本");
    EXPECT_FALSE(TextFromXml("\xC3", &lmbcs));
    EXPECT_FALSE(TextFromXml("a\x01", &lmbcs));
    // Texts longer than one translation piece, cut between whole characters.
    std::string longText;
    for (int i = 0; i < 30000; i++)
        longText += i % 3 ? "日" : "x";
    ASSERT_TRUE(TextFromXml(longText, &lmbcs));
    ASSERT_TRUE(TextToXml(lmbcs, &utf8));
    EXPECT_EQ(utf8, longText);

    UNID unid{};
    ASSERT_TRUE(UnidFromText("0a1b2c3d4e5f60718293A4B5C6D7E8F9", &unid));
    EXPECT_EQ(unid.File.Innards[1], 0x0A1B2C3Du);
    EXPECT_EQ(unid.Note.Innards[0], 0xC6D7E8F9u);
    EXPECT_EQ(UnidToText(unid), "0A1B2C3D4E5F60718293A4B5C6D7E8F9");
    EXPECT_FALSE(UnidFromText("0A1B2C3D4E5F60718293A4B5C6D7E8F", &unid));
    EXPECT_FALSE(UnidFromText("0A1B2C3D4E5F60718293A4B5C6D7E8FG", &unid));

    struct ClassCase {
        WORD value;
        const char *text;
        bool isDefault;
    };
    // The platform's names, the special notes as default notes, and the
    // stand-in's own names where the platform has none.
    for (const ClassCase &c :
         std::vector<ClassCase>{{NOTE_CLASS_DOCUMENT, "document", false},
                                {NOTE_CLASS_INFO, "helpaboutdocument", true},
                                {NOTE_CLASS_ICON, "icon", true},
                                {NOTE_CLASS_HELP_INDEX, "helpindex", true},
                                {NOTE_CLASS_HELP, "helpusingdocument", true},
                                {NOTE_CLASS_FILTER, "filter", false},
                                {NOTE_CLASS_FIELD, "sharedfield", false},
                                {NOTE_CLASS_REPLFORMULA, "replicationformula", true},
                                {NOTE_CLASS_DESIGN, "design", true},
                                {NOTE_CLASS_ACL, "acl", true},
                                {NOTE_CLASS_FORM | NOTE_CLASS_DEFAULT, "form", true},
                                {NOTE_CLASS_VIEW | NOTE_CLASS_PRIVATE, "view private", false},
                                {0x2008, "0x2008", false},
                                {0, "0x0000", false}}) {
        bool isDefault = false;
        EXPECT_EQ(ClassToXml(c.value, &isDefault), c.text);
        EXPECT_EQ(isDefault, c.isDefault) << c.text;
        WORD back = 0;
        ASSERT_TRUE(ClassFromXml(c.text, c.value & NOTE_CLASS_DEFAULT, &back)) << c.text;
        EXPECT_EQ(back, c.value) << c.text;
    }
    // The stand-in's older names are read.
    WORD c = 0;
    for (const ClassCase &old :
         std::vector<ClassCase>{{NOTE_CLASS_INFO, "info", false},
                                {NOTE_CLASS_HELP, "help", false},
                                {NOTE_CLASS_FILTER, "agent", false},
                                {NOTE_CLASS_FIELD, "field", false},
                                {NOTE_CLASS_REPLFORMULA, "replformula", false}}) {
        EXPECT_TRUE(ClassFromXml(old.text, false, &c)) << old.text;
        EXPECT_EQ(c, old.value) << old.text;
    }
    for (const char *bad : {"", " ", "memo", "0x10000", "65536", "0xZZ"})
        EXPECT_FALSE(ClassFromXml(bad, false, &c)) << bad;

    for (const std::string &bytes : {std::string(), std::string("a"), std::string("ab"),
                                     std::string("abc"), std::string("\x00\xFF\x10\x80", 4)}) {
        std::string back;
        ASSERT_TRUE(Base64Decode(Base64Encode(bytes), &back));
        EXPECT_EQ(back, bytes);
    }
    std::string bytes;
    EXPECT_TRUE(Base64Decode(" QU\nJD ", &bytes));
    EXPECT_EQ(bytes, "ABC");
    for (const char *bad : {"QUJ", "QU=D", "QR==", "Q===", "QUJD$", "QUJD="})
        EXPECT_FALSE(Base64Decode(bad, &bytes)) << bad;

    std::string name, user;
    ASSERT_TRUE(ParseProfileName("$Profile_003Abc_CN=Jo Doe/O=Demo", &name, &user));
    EXPECT_EQ(name, "Abc");
    EXPECT_EQ(user, "CN=Jo Doe/O=Demo");
    EXPECT_EQ(MakeProfileName("outofofficeprofile", ""), "$profile_018outofofficeprofile_");
    for (const char *bad : {"$profile_", "$profile_003ab", "$profile_003abcd", "$profile_000_",
                            "$profile_x03abc_", "$prof_003abc_"})
        EXPECT_FALSE(ParseProfileName(bad, &name, &user)) << bad;
}

// What a sink sees, in a form that compares.
class Recorder : public Sink {
  public:
    STATUS OnNote(Note &note, Problem *) override {
        std::string line = std::to_string(note.noteClass) + " " + UnidToText(note.unid) + " " +
                           std::to_string(note.seq);
        for (const Item &item : note.items) {
            line += "|" + item.name + ":" + std::to_string(item.type) + ":" +
                    std::to_string(item.flags) + ":" + Base64Encode(item.value);
        }
        seen.push_back(line);
        return NOERROR;
    }
    STATUS OnAcl(Acl &acl, Problem *) override {
        std::string line = "acl";
        for (const std::string &role : acl.roles)
            line += " " + role;
        for (const AclEntry &e : acl.entries)
            line += " " + e.name + "/" + std::to_string(e.level) + "/" + std::to_string(e.type);
        seen.push_back(line);
        return NOERROR;
    }
    std::vector<std::string> seen;
};

// A text cut in two at every offset, inside tags, entity references and
// characters of several bytes alike, reads the same.
TEST(DxlReader, ATextCutInTwoAtEveryOffsetReadsTheSame) {
    const std::string text =
        "<?xml version='1.0' encoding='utf-8'?>\n<!DOCTYPE database SYSTEM 'x.dtd'>\n"
        "<database xmlns='urn:example:dxl'><acl><role>[Admin]</role>"
        "<aclentry name='Zoë/Demo' level='editor' type='person'><role>[Admin]</role></aclentry>"
        "</acl><note class='form' default='true'><noteinfo unid='0A1B2C3D4E5F60718293A4B5C6D7E8F9' "
        "sequence='3'><revised><datetime dst='true'>20130225T144134,03+11</datetime></revised>"
        "</noteinfo><item name='Grüße' summary='true'><text>日本 &amp; &#x1F642;\nzwei</text>"
        "</item><item name='L'><textlist><text>a</text><text/></textlist></item>"
        "<item name='N'><numberlist><number>1.5</number></numberlist></item>"
        "<item name='R' sign='true'><rawitemdata type='11'>AQA=</rawitemdata></item></note>"
        "</database>";
    auto parse = [&](size_t cut, std::vector<std::string> *seen) {
        Recorder recorder;
        size_t pos = 0;
        Problem problem;
        STATUS status = Parse(
            [&](char *buffer, size_t capacity, size_t *got) {
                size_t end = pos < cut ? cut : text.size();
                size_t n = std::min(capacity, end - pos);
                std::memcpy(buffer, text.data() + pos, n);
                pos += n;
                *got = n;
                return static_cast<STATUS>(NOERROR);
            },
            recorder, &problem);
        *seen = recorder.seen;
        return status;
    };
    std::vector<std::string> whole;
    ASSERT_EQ(parse(text.size(), &whole), NOERROR);
    ASSERT_EQ(whole.size(), 2u);
    for (size_t cut = 0; cut <= text.size(); cut++) {
        std::vector<std::string> seen;
        ASSERT_EQ(parse(cut, &seen), NOERROR) << "cut at " << cut;
        ASSERT_EQ(seen, whole) << "cut at " << cut;
    }
}

// The ACL family's store is the hook until a test sets its own; it comes
// back after each test.
class DxlAclHook : public nsf_test::NsfTest {
  protected:
    void SetUp() override {
        nsf_test::NsfTest::SetUp();
        store_ = SetAclHook(nullptr);
        SetAclHook(store_);
    }
    void TearDown() override {
        SetAclHook(store_);
        nsf_test::NsfTest::TearDown();
    }
    AclHook store_;
};

STATUS LNCALLBACK ReadString(void *context, char *buffer, DWORD length, DWORD *retLength) {
    auto *text = static_cast<std::string *>(context);
    size_t n = std::min<size_t>(length, text->size());
    std::memcpy(buffer, text->data(), n);
    text->erase(0, n);
    *retLength = static_cast<DWORD>(n);
    return NOERROR;
}

// An ACL store, once there is one, runs in the import's transaction: what
// it refuses refuses the whole text.
TEST_F(DxlAclHook, TheAclStoreGetsTheAclInTheImportsTransaction) {
    const std::string text =
        "<database><note class='form'/><acl><role>[Admin]</role>"
        "<aclentry name='-Default-' level='noaccess' default='true'/>"
        "<aclentry name='CN=Jo Doe/O=Demo' level='manager' deletedocs='false'>"
        "<role>[Admin]</role></aclentry></acl></database>";
    DBHANDLE db = CreateAndOpen("acl.nsf");
    const size_t before = nsf_test::NoteIds(db).size();
    Acl seen;
    SetAclHook([&](notes_internal::nsf::TxnContext &, const Acl &acl, std::string *) {
        seen = acl;
        return static_cast<STATUS>(NOERROR);
    });
    std::string input = text;
    StandinDxlResult result{};
    ASSERT_EQ(StandinDxlImport(db, ReadString, &input, &result), NOERROR) << result.message;
    EXPECT_TRUE(result.aclStored);
    EXPECT_STREQ(result.message, "");
    ASSERT_EQ(seen.entries.size(), 2u);
    EXPECT_TRUE(seen.entries[0].isDefault);
    EXPECT_EQ(seen.entries[1].level, 6);
    EXPECT_EQ(seen.entries[1].roles, std::vector<std::string>{"[Admin]"});
    ASSERT_EQ(seen.entries[1].options.size(), 1u);
    EXPECT_EQ(seen.entries[1].options[0].first, "deletedocs");
    EXPECT_FALSE(seen.entries[1].options[0].second);
    EXPECT_EQ(nsf_test::NoteIds(db).size(), before + 1);

    SetAclHook([](notes_internal::nsf::TxnContext &, const Acl &, std::string *why) {
        *why = "no manager left";
        return static_cast<STATUS>(ERR_DXL_BAD_ACL);
    });
    input = text;
    EXPECT_EQ(StandinDxlImport(db, ReadString, &input, &result), ERR_DXL_BAD_ACL);
    EXPECT_STREQ(result.message, "line 1: the ACL cannot be stored: no manager left");
    EXPECT_FALSE(result.aclStored);
    EXPECT_EQ(nsf_test::NoteIds(db).size(), before + 1);
    NSFDbClose(db);
}

// Without a store an ACL is checked and said to be left out, never dropped
// silently; the ACL family's store is the one in place by default.
TEST_F(DxlAclHook, WithoutAStoreAnAclIsReportedAsNotStored) {
    EXPECT_TRUE(static_cast<bool>(store_));
    SetAclHook(nullptr);
    DBHANDLE db = CreateAndOpen("acl.nsf");
    std::string input =
        "<database><acl><role>[Admin]</role><role>[SysAdmin]</role>"
        "<aclentry name='-Default-' level='noaccess' default='true'/></acl></database>";
    StandinDxlResult result{};
    ASSERT_EQ(StandinDxlImport(db, ReadString, &input, &result), NOERROR) << result.message;
    EXPECT_TRUE(result.aclFound);
    EXPECT_FALSE(result.aclStored);
    EXPECT_STREQ(result.message,
                 "the ACL (1 entries, 2 roles) was read and checked but not stored");
    NSFDbClose(db);
}

}  // namespace
