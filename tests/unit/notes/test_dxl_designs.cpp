// The designs the project ships (designs/): they import, the mail design
// lets the worker's template learning find its texts, the agent is the
// disabled "OutOfOffice" agent, and the directory's views select and key
// the sample organisation's documents.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "acl_test_util.h"
#include "dxl_test_util.h"
#include "notes_api.h"
#include "nsf_test_util.h"
#include "standin/dxl.h"
#include "test_support.h"

namespace {

using nsf_test::NoteIds;
using nsf_test::Text;

struct TextReader {
    std::string text;
    size_t pos = 0;
};

STATUS LNCALLBACK ReadText(void *context, char *buffer, DWORD length, DWORD *retLength) {
    auto *r = static_cast<TextReader *>(context);
    size_t n = std::min<size_t>(length, r->text.size() - r->pos);
    std::memcpy(buffer, r->text.data() + r->pos, n);
    r->pos += n;
    *retLength = static_cast<DWORD>(n);
    return NOERROR;
}

WORD LNCALLBACK IgnoreErrors(const char *, WORD, STATUS, const char *, void *) {
    return CWF_NEXT_FIELD;
}

// The texts of a formula's result on a note (a result of another kind: none).
STATUS Evaluate(NOTEHANDLE note, const std::string &formula, std::vector<std::string> *texts) {
    texts->clear();
    FORMULAHANDLE compiled = NULLHANDLE;
    if (STATUS s =
            NSFFormulaCompile(nullptr, 0, formula.data(), static_cast<WORD>(formula.size()),
                              &compiled, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        return s;
    HCOMPUTE compute = NULLHANDLE;
    STATUS status = NSFComputeStart(0, OSLockObject(compiled), &compute);
    DHANDLE result = NULLHANDLE;
    DWORD length = 0;
    if (status == NOERROR) {
        status = NSFComputeEvaluate(compute, note, &result, &length, nullptr, nullptr, nullptr);
        NSFComputeStop(compute);
    }
    OSUnlockObject(compiled);
    OSMemFree(compiled);
    if (status != NOERROR)
        return status;
    const unsigned char *p = static_cast<const unsigned char *>(OSLockObject(result));
    WORD type = 0, count = 0;
    std::memcpy(&type, p, 2);
    if (type == TYPE_TEXT_LIST) {
        std::memcpy(&count, p + 2, 2);
        size_t at = 4 + 2u * count;
        for (WORD i = 0; i < count; i++) {
            WORD entry = 0;
            std::memcpy(&entry, p + 4 + 2 * i, 2);
            texts->emplace_back(reinterpret_cast<const char *>(p + at), entry);
            at += entry;
        }
    }
    OSUnlockObject(result);
    OSMemFree(result);
    return NOERROR;
}

// The last text, as the worker takes it.
std::string LastText(NOTEHANDLE note, const std::string &formula) {
    std::vector<std::string> texts;
    EXPECT_EQ(Evaluate(note, formula, &texts), NOERROR) << formula;
    return texts.empty() ? "<none>" : texts.back();
}

std::string ReplaceFirst(std::string text, const std::string &what, const std::string &with) {
    size_t at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

std::string Lmbcs(const std::string &utf8) {
    char out[256];
    WORD n = OSTranslate(OS_TRANSLATE_UTF8_TO_LMBCS, utf8.data(), static_cast<WORD>(utf8.size()),
                         out, sizeof out);
    return std::string(out, n);
}

std::string Design(const std::string &name) {
    return test_support::ReadFile(std::string(DESIGNS_DIR) + "/" + name);
}

class DesignsTest : public dxl_test::DxlTest {
  protected:
    void ImportInto(DBHANDLE db, const std::string &text) {
        TextReader reader{text};
        StandinDxlResult result{};
        ASSERT_EQ(StandinDxlImport(db, ReadText, &reader, &result), NOERROR) << result.message;
    }
    // A mail file as notesctl import makes one: the template's design, then
    // the sample file.
    DBHANDLE MailFile(const char *sample) {
        DBHANDLE ntf = CreateAndOpen("mail.ntf");
        ImportInto(ntf, Design("mail.ntf.xml"));
        DBHANDLE mail = CreateAndOpen("mail.nsf");
        EXPECT_NOERROR(StandinDbCopyDesign(ntf, mail, nullptr));
        NSFDbClose(ntf);
        ImportInto(mail, Design(std::string("sample/mail/") + sample));
        return mail;
    }
    // The first note of a class whose "$TITLE" begins with the title.
    NOTEID FindNote(DBHANDLE db, WORD noteClass, const std::string &title) {
        return dxl_test::FirstNote(db, noteClass, [&](NOTEHANDLE note) {
            return Text(note, "$TITLE").rfind(title, 0) == 0;
        });
    }
};

// The steps of the worker's template learning, through the library's
// calls, on a sample profile: the form computes, and its texts come out
// with the placeholders in place.
TEST_F(DesignsTest, TheTemplateLearningFindsItsTextsInTheMailDesign) {
    for (const char *sample : {"jdoe.xml", "alee.xml", "zunal.xml"}) {
        SCOPED_TRACE(sample);
        DBHANDLE mail = MailFile(sample);
        NOTEHANDLE profile = NULLHANDLE;
        ASSERT_NOERROR(NSFProfileOpen(mail, "OutOfOfficeProfile", 18, nullptr, 0, TRUE, &profile));
        // The learning runs only on a profile that has a "Form" item.
        ASSERT_NOERROR(NSFItemDelete(profile, "Form", 4));
        const char form[] = "(Out Of Office Profile)";
        ASSERT_NOERROR(NSFItemSetText(profile, "Form", form, sizeof form - 1));
        TIMEDATE t1, t2;
        OSCurrentTIMEDATE(&t1);
        t2 = t1;
        ASSERT_NOERROR(TimeDateAdjust(&t2, 0, 0, 0, 1, 0, 0));
        NSFItemDelete(profile, "DaysOut", 7);
        for (const char *name : {"FirstDayOut", "FirstDayBack", "GeneralSubject"})
            NSFItemDelete(profile, name, static_cast<WORD>(std::strlen(name)));
        ASSERT_NOERROR(NSFItemSetTime(profile, "FirstDayOut", &t1));
        ASSERT_NOERROR(NSFItemSetTime(profile, "FirstDayBack", &t2));
        LastText(profile, "@Text(FirstDayOut;\"T1\")");
        LastText(profile, "@Text(FirstDayBack;\"T1\")");

        // The first computation succeeds: the learning takes its first way.
        ASSERT_NOERROR(NSFNoteComputeWithForm(profile, NULLHANDLE, 0, IgnoreErrors, nullptr));
        const std::string f = LastText(profile, "@Text(@Date(dateFirstDayOut))");
        const std::string b = LastText(profile, "@Text(@Date(dateFirstDayBack))");
        EXPECT_NE(f, b);
        const std::string daysOut =
            ReplaceFirst(ReplaceFirst(Text(profile, "DaysOut"), f, "var_First"), b, "var_Back");
        EXPECT_EQ(daysOut, "I am out of the office from var_First until var_Back.");
        // The owner's common name, in the profile's LMBCS.
        std::vector<std::string> owner;
        ASSERT_NOERROR(Evaluate(profile, "@Name([CN]; $Owner)", &owner));
        ASSERT_EQ(owner.size(), 1u);
        EXPECT_EQ(ReplaceFirst(Text(profile, "GeneralSubject"), owner[0], "var_User"),
                  "var_User is out of the office");
        EXPECT_EQ(ReplaceFirst(Text(profile, "AppendSubjectDate"), b, "var_Back"),
                  "(returning var_Back)");
        // The leave time keeps the clock of StartTime (08:00), on the day
        // of FirstDayOut.
        EXPECT_EQ(LastText(profile, "@Text(dateFirstDayOut; \"T1S1\")"),
                  LastText(profile, "@Text(StartTime; \"T1S1\")"));
        ASSERT_NOERROR(NSFNoteClose(profile));
        NSFDbClose(mail);
        ASSERT_EQ(std::remove(dataFile("mail.nsf").c_str()), 0);
        ASSERT_EQ(std::remove(dataFile("mail.ntf").c_str()), 0);
    }
}

TEST_F(DesignsTest, TheMailFilesCarryTheDisabledAgentTheIconAndTheirProfiles) {
    DBHANDLE mail = MailFile("alee.xml");
    NOTEID agentId = FindNote(mail, NOTE_CLASS_FILTER, "OutOfOffice");
    ASSERT_NE(agentId, 0u);
    HAGENT agent = 0;
    ASSERT_NOERROR(AgentOpen(mail, agentId, &agent));
    EXPECT_FALSE(AgentIsEnabled(agent));
    AgentClose(agent);
    NOTEHANDLE note = NULLHANDLE;
    ASSERT_NOERROR(NSFNoteOpen(mail, agentId, 0, &note));
    EXPECT_EQ(Text(note, "$FlagsExt").find('a'), std::string::npos);
    EXPECT_EQ(Text(note, "$AssistFlags").find('E'), std::string::npos);
    WORD type = 0;
    const std::string info = nsf_test::ValueBytes(note, "$AssistInfo", &type);
    EXPECT_EQ(type, TYPE_ASSISTANT_INFO);
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info.substr(0, 2), std::string("\x01\x00", 2));  // version 1
    ASSERT_NOERROR(NSFNoteClose(note));

    // Ann's icon note came with her file and shows the service on.
    ASSERT_NOERROR(NSFNoteOpen(mail, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &note));
    EXPECT_EQ(Text(note, "$Flags"), "O");
    ASSERT_NOERROR(NSFNoteClose(note));

    ASSERT_NOERROR(NSFProfileOpen(mail, "OutOfOfficeProfile", 18, nullptr, 0, TRUE, &note));
    EXPECT_EQ(Text(note, "Form"), "OutOfOfficeProfile");
    EXPECT_EQ(Text(note, "$Owner"), "CN=Ann Lee/O=Demo");
    EXPECT_EQ(Text(note, "TaskType"), "2");
    EXPECT_EQ(Text(note, "GeneralMessage"),
              std::string("I am on holiday.\0For urgent matters call the office.", 52));
    EXPECT_EQ(NSFItemGetTextListEntries(note, "Notified"), 2);
    ASSERT_NOERROR(NSFNoteClose(note));
    ASSERT_NOERROR(NSFProfileOpen(mail, "ooserviceprofile", 16, nullptr, 0, TRUE, &note));
    EXPECT_EQ(NSFItemGetTextListEntries(note, "Notified_20300701"), 1);
    ASSERT_NOERROR(NSFNoteClose(note));
    NSFDbClose(mail);
}

// Each view's formulas select the documents of its kind and give the keys
// a name is looked up by.
TEST_F(DesignsTest, TheDirectorysViewsSelectAndKeyTheSampleOrganisation) {
    DBHANDLE names = CreateAndOpen("names.nsf");
    ImportInto(names, Design("names-views.xml"));
    ImportInto(names, Design("sample/names.xml"));
    const std::string zoe = Lmbcs("Zoë Ünal");
    struct View {
        const char *title;
        std::vector<std::string> keys;  // of every document it selects, in note order
    };
    const std::vector<View> views = {
        {"$Users",
         {"CN=Jo Doe/O=Demo",
          "Jo Doe/Demo",
          "Jo Doe",
          "Jo Doe/Demo",
          "Jo Doe/Demo",
          "Jo Doe",
          "jdoe",
          "CN=Ann Lee/O=Demo",
          "Ann Lee/Demo",
          "Ann Lee",
          "Ann Lee/Demo",
          "Ann Lee/Demo",
          "Ann Lee",
          "alee",
          "CN=" + zoe + "/O=Demo",
          zoe + "/Demo",
          zoe,
          zoe + "/Demo",
          zoe + "/Demo",
          zoe,
          "zunal",
          "CN=Max Rowe/O=Demo",
          "Max Rowe/Demo",
          "Max Rowe",
          "Max Rowe/Demo",
          "Max Rowe/Demo",
          "Max Rowe",
          "mrowe"}},
        {"($Servers)", {"CN=Vanterra2/O=Demo", "Vanterra2/Demo"}},
        {"($Clusters)", {"Demo Cluster"}},
        {"($Groups)", {"Sales", "Out of Office Team"}},
    };
    for (const View &view : views) {
        SCOPED_TRACE(view.title);
        NOTEID viewId = FindNote(names, NOTE_CLASS_VIEW, view.title);
        ASSERT_NE(viewId, 0u);
        NOTEHANDLE viewNote = NULLHANDLE;
        ASSERT_NOERROR(NSFNoteOpen(names, viewId, 0, &viewNote));
        const std::string selection = Text(viewNote, "$SelectionFormula");
        const std::string key = Text(viewNote, "$KeyFormula");
        ASSERT_NOERROR(NSFNoteClose(viewNote));
        std::vector<std::string> keys;
        for (NOTEID id : NoteIds(names)) {
            NOTEHANDLE doc = NULLHANDLE;
            STATUS opened = NSFNoteOpen(names, id, 0, &doc);
            if (opened == ERR_NOTE_DELETED)
                continue;  // the icon note that the directory's own replaced
            ASSERT_NOERROR(opened);
            WORD c = 0;
            NSFNoteGetInfo(doc, _NOTE_CLASS, &c);
            if (c == NOTE_CLASS_DOCUMENT) {
                FORMULAHANDLE compiled = NULLHANDLE;
                ASSERT_NOERROR(NSFFormulaCompile(
                    nullptr, 0, selection.data(), static_cast<WORD>(selection.size()), &compiled,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
                HCOMPUTE compute = NULLHANDLE;
                ASSERT_NOERROR(NSFComputeStart(0, OSLockObject(compiled), &compute));
                BOOL matches = FALSE;
                ASSERT_NOERROR(
                    NSFComputeEvaluate(compute, doc, nullptr, nullptr, &matches, nullptr, nullptr));
                NSFComputeStop(compute);
                OSUnlockObject(compiled);
                OSMemFree(compiled);
                if (matches) {
                    std::vector<std::string> entries;
                    ASSERT_NOERROR(Evaluate(doc, key, &entries));
                    keys.insert(keys.end(), entries.begin(), entries.end());
                }
            }
            ASSERT_NOERROR(NSFNoteClose(doc));
        }
        EXPECT_EQ(keys, view.keys);
    }
    NSFDbClose(names);
}

// Whether a note matches a selection formula.
bool Selects(NOTEHANDLE note, const std::string &selection) {
    FORMULAHANDLE compiled = NULLHANDLE;
    EXPECT_NOERROR(NSFFormulaCompile(nullptr, 0, selection.data(),
                                     static_cast<WORD>(selection.size()), &compiled, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    HCOMPUTE compute = NULLHANDLE;
    EXPECT_NOERROR(NSFComputeStart(0, OSLockObject(compiled), &compute));
    BOOL matches = FALSE;
    EXPECT_NOERROR(NSFComputeEvaluate(compute, note, nullptr, nullptr, &matches, nullptr, nullptr));
    NSFComputeStop(compute);
    OSUnlockObject(compiled);
    OSMemFree(compiled);
    return matches != FALSE;
}

// The notes of a database but its icon note, by UNID: class and items.
std::map<std::string, std::vector<std::string>> DesignOf(DBHANDLE db) {
    std::map<std::string, std::vector<std::string>> out;
    dxl_test::ForEachNote(db, [&](NOTEID, NOTEHANDLE note, WORD c) {
        const OID oid = nsf_test::NoteOid(note);
        if (c != NOTE_CLASS_ICON) {
            std::vector<std::string> &items =
                out[std::string(reinterpret_cast<const char *>(&oid), sizeof(UNID))];
            items.push_back("class " + std::to_string(c));
            for (const std::string &name : nsf_test::ItemNames(note))
                items.push_back(name + "=" + nsf_test::ValueBytes(note, name.c_str()));
        }
        return true;
    });
    return out;
}

// The product's two templates: one design under two template names, the
// roles and the bracketed entries a new HCR.nsf inherits, the settings
// view and form.
TEST_F(DesignsTest, TheProductTemplatesShareOneDesignUnderTwoTemplateNames) {
    DBHANDLE hcr = CreateAndOpen("HCR.ntf");
    DBHANDLE ex = CreateAndOpen("HCREx.ntf");
    ImportInto(hcr, Design("HCR.ntf.xml"));
    ImportInto(ex, Design("HCREx.ntf.xml"));
    const struct {
        DBHANDLE db;
        const char *templateName;
    } templates[] = {{hcr, "Halcyra"}, {ex, "HalcyraEx"}};
    for (const auto &t : templates) {
        char info[NSF_INFO_SIZE] = {}, part[NSF_INFO_SIZE] = {};
        ASSERT_NOERROR(NSFDbInfoGet(t.db, info));
        ASSERT_NOERROR(NSFDbInfoParse(info, INFOPARSE_TITLE, part, sizeof part));
        EXPECT_STREQ(part, "Halcyra");
        ASSERT_NOERROR(NSFDbInfoParse(info, INFOPARSE_CLASS, part, sizeof part));
        EXPECT_STREQ(part, t.templateName);
        EXPECT_EQ(acl_test::DbText(t.db),
                  "roles [Admin] [SysAdmin]\n"
                  "-Default- 2 0x0600\n"
                  "Anonymous 0 0x0200\n"
                  "LocalDomainServers 6 0x17DB\n"
                  "OtherDomainServers 0 0x0042\n"
                  "[-Default-] 2 0x0600\n"
                  "[Anonymous] 0 0x0200\n"
                  "[LocalDomainServers] 6 0x17DB\n"
                  "[OtherDomainServers] 0 0x0042\n");
    }
    EXPECT_EQ(DesignOf(hcr), DesignOf(ex));
    EXPECT_EQ(DesignOf(hcr).size(), 2u);

    // A database made from a template, as provisioning makes HCR.nsf.
    DBHANDLE db = NULLHANDLE;
    ASSERT_NOERROR(NSFDbCreateAndCopy("HCREx.ntf", "HCR.nsf", NOTE_CLASS_ALLNONDATA, 0, 0, &db));
    ASSERT_NOERROR(NSFDbCopyTemplateACL(ex, db, nullptr, 0));
    EXPECT_EQ(acl_test::DbText(db),
              "roles [Admin] [SysAdmin]\n"
              "-Default- 2 0x0600\n"
              "Anonymous 0 0x0200\n"
              "LocalDomainServers 6 0x17DB\n"
              "OtherDomainServers 0 0x0042\n");
    NOTEHANDLE icon = NULLHANDLE;
    ASSERT_NOERROR(NSFNoteOpen(db, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &icon));
    EXPECT_EQ(Text(icon, "$TemplateFileName"), "HCREx.ntf");
    ASSERT_NOERROR(NSFNoteClose(icon));

    // The settings view holds the settings documents, keyed by server.
    NOTEHANDLE view = NULLHANDLE;
    ASSERT_NOERROR(NSFNoteOpen(db, FindNote(db, NOTE_CLASS_VIEW, "(Setup Doc)"), 0, &view));
    EXPECT_EQ(Text(view, "$TITLE"), "(Setup Doc)");
    EXPECT_EQ(Text(view, "$Flags"), "");
    const std::string selection = Text(view, "$SelectionFormula");
    const std::string key = Text(view, "$KeyFormula");
    ASSERT_NOERROR(NSFNoteClose(view));
    const NOTEID settings =
        StoreNote(db, {{"Form", "FServerLicense"}, {"Server", "CN=Srv/O=Acme"}});
    const NOTEID memo = StoreNote(db, {{"Form", "Memo"}, {"Server", "CN=Srv/O=Acme"}});
    NOTEHANDLE doc = NULLHANDLE;
    ASSERT_NOERROR(NSFNoteOpen(db, memo, 0, &doc));
    EXPECT_FALSE(Selects(doc, selection));
    ASSERT_NOERROR(NSFNoteClose(doc));
    ASSERT_NOERROR(NSFNoteOpen(db, settings, 0, &doc));
    EXPECT_TRUE(Selects(doc, selection));
    std::vector<std::string> keys;
    ASSERT_NOERROR(Evaluate(doc, key, &keys));
    EXPECT_EQ(keys, std::vector<std::string>{"CN=Srv/O=Acme"});

    // As the task finds it: the view by name and flag pattern, the
    // document by the server's name.
    NOTEID viewId = 0;
    ASSERT_NOERROR(NIFFindDesignNoteExt(db, "(Setup Doc)", NOTE_CLASS_VIEW, "-G40n^", &viewId, 0));
    HCOLLECTION collection = NULLHANDLE;
    ASSERT_NOERROR(NIFOpenCollection(db, db, viewId, 0, NULLHANDLE, &collection, nullptr, nullptr,
                                     nullptr, nullptr));
    COLLECTIONPOSITION position{};
    DWORD matches = 0;
    EXPECT_NOERROR(
        NIFFindByName(collection, "cn=srv/o=acme", FIND_CASE_INSENSITIVE, &position, &matches));
    EXPECT_EQ(matches, 1u);
    DHANDLE found = NULLHANDLE;
    EXPECT_NOERROR(NIFReadEntries(collection, &position, NAVIGATE_CURRENT, 0, NAVIGATE_NEXT, 1,
                                  READ_MASK_NOTEID, &found, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(found, NULLHANDLE);
    NOTEID foundId = 0;
    std::memcpy(&foundId, OSLockObject(found), sizeof foundId);
    OSUnlockObject(found);
    EXPECT_NOERROR(OSMemFree(found));
    EXPECT_EQ(foundId, settings);
    EXPECT_NOERROR(NIFCloseCollection(collection));

    // Its form fills the settings a document lacks and keeps the others.
    ASSERT_NOERROR(NSFItemSetText(doc, "useSSL", "0", 1));
    ASSERT_NOERROR(NSFNoteComputeWithForm(doc, NULLHANDLE, 0, IgnoreErrors, nullptr));
    const struct {
        const char *item;
        const char *value;
    } expected[] = {{"Server", "CN=Srv/O=Acme"},
                    {"serverURL", ""},
                    {"useSSL", "0"},
                    {"connectOnStartup", "1"},
                    {"language", "-No preference-"},
                    {"dateformat", ""},
                    {"AuthMethod", "-No preference-"},
                    {"InstallIOS", ""}};
    for (const auto &e : expected)
        EXPECT_EQ(Text(doc, e.item), e.value) << e.item;
    EXPECT_EQ(NSFItemGetTextListEntries(doc, "DocAuthor"), 2);
    char entry[64];
    NSFItemGetTextListEntry(doc, "DocAuthor", 1, entry, sizeof entry);
    EXPECT_STREQ(entry, "[SysAdmin]");
    ASSERT_NOERROR(NSFNoteClose(doc));
    NSFDbClose(db);
    NSFDbClose(hcr);
    NSFDbClose(ex);
}

// Every shipped design and sample file: import, export, import, export
// gives one text, and only the product templates' information text, whose
// parts a line feed byte separates, needs raw bytes.
TEST_F(DesignsTest, EveryShippedFileComesBackTheSameThroughARoundTrip) {
    for (const char *name : {"mail.ntf.xml", "names-views.xml", "HCR.ntf.xml", "HCREx.ntf.xml",
                             "sample/names.xml", "sample/mail/jdoe.xml", "sample/mail/alee.xml",
                             "sample/mail/zunal.xml", "sample/mail/mrowe.xml"}) {
        SCOPED_TRACE(name);
        const std::string exported = RoundTrip(Design(name));
        const size_t raw = exported.find("<rawitemdata");
        if (std::string(name).rfind("HCR", 0) == 0) {
            EXPECT_NE(exported.find("<item name='$TITLE' summary='true'><rawitemdata "
                                    "type='500'>SGFsY3lyYQoK"),
                      std::string::npos)
                << exported;
        } else if (std::string(name) == "mail.ntf.xml") {
            EXPECT_EQ(exported.substr(raw, 23), "<rawitemdata type='11'>");
            EXPECT_EQ(exported.find("<rawitemdata", raw + 1), std::string::npos);
        } else {
            EXPECT_EQ(raw, std::string::npos) << exported;
        }
    }
}

}  // namespace
