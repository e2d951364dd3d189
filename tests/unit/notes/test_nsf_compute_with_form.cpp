/*
 * Tests NSFNoteComputeWithForm. A form note lists its fields in $Fields and $FieldKinds and keeps
 * one $FieldFormula_<name> item per field, and computing a note sets its items from those formulas
 * in list order. The fixture pins TZ to UTC for each test and opens mail/cwf.nsf. MakeForm builds
 * forms in memory, StoreForm saves them, and Document makes notes that name a form through their
 * Form item. Routine records every report passed to the error routine and returns a chosen answer,
 * so tests can check which fields failed, in which phase, and whether computing went on.
 */
#include <stdlib.h>
#include <time.h>

#include "formula_test_util.h"
#include "nsf_test_util.h"
#include "standin/fault.h"

namespace {

using formula_test::Result;
using formula_test::SetText;
using formula_test::SetTextList;

struct FieldDef {
    // kind is matched without regard to case ("computed", "COMPUTED", "Default" all occur);
    // formula is the field's formula source.
    std::string name, kind, formula;
};

struct Report {
    // One call of the error routine, its strings copied so they outlive the call.
    std::string field;
    WORD phase;
    STATUS status;
    std::string text;
};

// Collects what the error routine is told and answers with `answer`.
struct Routine {
    std::vector<Report> reports;
    WORD answer = CWF_NEXT_FIELD;
    NOTEHANDLE touch = NULLHANDLE;  // when set, the routine writes an item into it

    static WORD LNCALLBACK Proc(const char *field, WORD phase, STATUS status, const char *text,
                                void *context) {
        // context is the pointer passed as the last argument of NSFNoteComputeWithForm.
        auto *self = static_cast<Routine *>(context);
        self->reports.push_back({field, phase, status, text});
        if (self->touch != NULLHANDLE)
            SetText(self->touch, "Seen", field);
        return self->answer;
    }
};

// The error routine of the profile loader: it goes on after every error.
WORD LNCALLBACK IgnoreCallback(const char *, WORD, STATUS, const char *, void *) {
    // Returns 0 for every error. The tests show 0 lets computing go on through all fields, the
    // same as passing no routine.
    return 0;
}

class ComputeWithFormTest : public nsf_test::NsfTest {
  protected:
    void SetUp() override {
        // The caller's TZ, or its absence, is saved so TearDown can put it back exactly.
        const char *tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_)
            savedTz_ = tz;
        // UTC0 makes the date texts in the template test the same on every machine. tzset is
        // needed because the C library keeps the zone it read earlier.
        setenv("TZ", "UTC0", 1);
        tzset();
        NsfTest::SetUp();
        db_ = CreateAndOpen("mail/cwf.nsf");
    }
    void TearDown() override {
        // The database is closed before the base TearDown; TZ is restored only after it, the
        // reverse of SetUp.
        EXPECT_NOERROR(NSFDbClose(db_));
        NsfTest::TearDown();
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // A form note in memory (class NOTE_CLASS_FORM) with the given fields.
    NOTEHANDLE MakeForm(const std::string &title, const std::vector<FieldDef> &fields) {
        NOTEHANDLE form = NULLHANDLE;
        EXPECT_NOERROR(NSFNoteCreate(db_, &form));
        const WORD formClass = NOTE_CLASS_FORM;
        // The class marks the note as a form; the impostor test shows that a note with the items
        // but not this class is not found as a form.
        NSFNoteSetInfo(form, _NOTE_CLASS, &formClass);
        EXPECT_NOERROR(SetText(form, "$TITLE", title));
        std::vector<std::string> names, kinds;
        for (const FieldDef &field : fields) {
            names.push_back(field.name);
            kinds.push_back(field.kind);
            EXPECT_NOERROR(SetText(form, ("$FieldFormula_" + field.name).c_str(), field.formula));
        }
        // The two lists pair up by position, name i with kind i; lists of different lengths make
        // the form damaged.
        EXPECT_NOERROR(SetTextList(form, "$Fields", names));
        EXPECT_NOERROR(SetTextList(form, "$FieldKinds", kinds));
        return form;
    }

    // The same, stored in the database and closed; its note ID.
    NOTEID StoreForm(const std::string &title, const std::vector<FieldDef> &fields) {
        NOTEHANDLE form = MakeForm(title, fields);
        EXPECT_NOERROR(NSFNoteUpdate(form, 0));
        // The ID is read before the close, after which the handle is gone.
        const NOTEID id = nsf_test::NoteId(form);
        EXPECT_NOERROR(NSFNoteClose(form));
        return id;
    }

    NOTEHANDLE Document(const std::string &form) {
        NOTEHANDLE note = NULLHANDLE;
        EXPECT_NOERROR(NSFNoteCreate(db_, &note));
        // An empty name leaves the note with no Form item, for tests that pass the form handle
        // directly.
        if (!form.empty())
            EXPECT_NOERROR(SetText(note, "Form", form));
        return note;
    }

    DBHANDLE db_ = NULLHANDLE;

  private:
    bool hadTz_ = false;
    std::string savedTz_;
};

// Order matters: Both reads Greeting, computed just before it. With Owner "CN=John Doe/O=Acme",
// Greeting is "Hello John Doe" and Both is "Hello John Doe!"; with Names {"a","b","c"}, Count is
// 3.
const std::vector<FieldDef> kMemoFields = {
    {"Greeting", "computed", "\"Hello \" + @Name([CN]; Owner)"},
    {"Status", "Default", "\"new\""},
    {"Count", "computed", "@Elements(Names)"},
    {"Both", "COMPUTED", "Greeting + \"!\""},  // reads the field computed before it
    {"Tags", "default", "\"a\" : \"b\""},
};

TEST_F(ComputeWithFormTest, FieldsAreComputedInOrderWithTheFormThatTheNoteNames) {
    // A stored form with a Greeting field of its own, so looking up the wrong form would show
    // "wrong form".
    StoreForm("Other", {{"Greeting", "computed", "\"wrong form\""}});
    // The title holds a name and aliases split at "|" with blanks around them, so "m" and "NOTE"
    // find this form through its aliases.
    StoreForm("Memo|M| Note ", kMemoFields);
    struct {
        const char *form;  // by name, by alias, without regard to case and blanks
        bool hasStatus;
    } cases[] = {{"Memo", true}, {"m", false}, {"NOTE", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        NOTEHANDLE note = Document(c.form);
        ASSERT_NOERROR(SetText(note, "Owner", "CN=John Doe/O=Acme"));
        ASSERT_NOERROR(SetTextList(note, "Names", {"a", "b", "c"}));
        if (c.hasStatus)
            ASSERT_NOERROR(SetText(note, "Status", "old"));
        // Status is a default field, so "old" is kept when the note has it; the "m" case has no
        // Status and gets "new".
        ASSERT_NOERROR(NSFNoteComputeWithForm(note, NULLHANDLE, 0, nullptr, nullptr));
        EXPECT_EQ(Result(note, "Greeting"), "\"Hello John Doe\"");
        EXPECT_EQ(Result(note, "Status"), c.hasStatus ? "\"old\"" : "\"new\"");
        EXPECT_EQ(Result(note, "Count"), "3");
        EXPECT_EQ(Result(note, "Both"), "\"Hello John Doe!\"");
        WORD type = 0, flags = 0;
        BLOCKID item;
        ASSERT_NOERROR(NSFItemInfo(note, "Count", 5, &item, &type, nullptr, nullptr));
        // The flags show Count was stored as a summary item.
        NSFItemQuery(note, item, nullptr, 0, nullptr, &flags, nullptr, nullptr, nullptr);
        EXPECT_EQ(type, TYPE_NUMBER);
        EXPECT_TRUE(flags & ITEM_SUMMARY);
        ASSERT_NOERROR(NSFItemInfo(note, "Tags", 4, nullptr, &type, nullptr, nullptr));
        EXPECT_EQ(type, TYPE_TEXT_LIST);
        ASSERT_NOERROR(NSFItemInfo(note, "Greeting", 8, nullptr, &type, nullptr, nullptr));
        EXPECT_EQ(type, TYPE_TEXT);

        // A computed field is computed again, a default one is not.
        ASSERT_NOERROR(SetText(note, "Owner", "Jane Roe/Acme"));
        ASSERT_NOERROR(SetText(note, "Status", "kept"));
        ASSERT_NOERROR(NSFNoteComputeWithForm(note, NULLHANDLE, 0, nullptr, nullptr));
        EXPECT_EQ(Result(note, "Both"), "\"Hello Jane Roe!\"");
        EXPECT_EQ(Result(note, "Status"), "\"kept\"");
        // Eight items: Form, Owner, Names, Greeting, Status, Count, Both and Tags. Computing twice
        // added no second copy of any.
        EXPECT_EQ(nsf_test::ItemNames(note).size(), 8u) << "one item per field, no copies";
        EXPECT_NOERROR(NSFNoteClose(note));
    }
}

TEST_F(ComputeWithFormTest, TheNoteChangesInMemoryOnly) {
    StoreForm("Memo", kMemoFields);
    NOTEHANDLE note = Document("Memo");
    ASSERT_NOERROR(SetText(note, "Owner", "CN=John Doe/O=Acme"));
    // Saved before computing, so the stored copy has only the items from before.
    ASSERT_NOERROR(NSFNoteUpdate(note, 0));
    const NOTEID id = nsf_test::NoteId(note);
    const std::vector<std::string> before = nsf_test::ItemNames(note);
    ASSERT_NOERROR(NSFNoteComputeWithForm(note, NULLHANDLE, 0, nullptr, nullptr));
    EXPECT_GT(nsf_test::ItemNames(note).size(), before.size());
    NOTEHANDLE stored = NULLHANDLE;
    // The note read back from the database must still have the old item names, so computing
    // changed only the copy in memory.
    ASSERT_NOERROR(NSFNoteOpen(db_, id, 0, &stored));
    EXPECT_EQ(nsf_test::ItemNames(stored), before);
    EXPECT_NOERROR(NSFNoteClose(stored));
    EXPECT_NOERROR(NSFNoteClose(note));
}

TEST_F(ComputeWithFormTest, AGivenFormNoteIsUsedAsItIs) {
    // The form handle is passed directly, so the note needs no Form item. With Y = 21, X = Y * 2
    // gives 42.
    NOTEHANDLE form = MakeForm("Unsaved", {{"X", "computed", "Y * 2"}});  // never stored
    NOTEHANDLE note = Document("");
    NUMBER y = 21;
    ASSERT_NOERROR(NSFItemSetNumber(note, "Y", &y));
    ASSERT_NOERROR(NSFNoteComputeWithForm(note, form, 0, nullptr, nullptr));
    EXPECT_EQ(Result(note, "X"), "42");
    // A form may compute itself.
    ASSERT_NOERROR(NSFItemSetNumber(form, "Y", &y));
    // The same handle as note and form: the form computes X from its own Y.
    ASSERT_NOERROR(NSFNoteComputeWithForm(form, form, 0, nullptr, nullptr));
    EXPECT_EQ(Result(form, "X"), "42");
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_NOERROR(NSFNoteClose(form));
}

TEST_F(ComputeWithFormTest, AMissingFormIsAStatusAndChangesNothing) {
    StoreForm("Memo", kMemoFields);
    // A document that carries the title is no form.
    NOTEHANDLE impostor = Document("");
    ASSERT_NOERROR(SetText(impostor, "$TITLE", "Fake"));
    ASSERT_NOERROR(SetTextList(impostor, "$Fields", {"X"}));
    ASSERT_NOERROR(SetTextList(impostor, "$FieldKinds", {"computed"}));
    ASSERT_NOERROR(SetText(impostor, "$FieldFormula_X", "1"));
    ASSERT_NOERROR(NSFNoteUpdate(impostor, 0));
    ASSERT_NOERROR(NSFNoteClose(impostor));
    // Empty, unknown, impostor, blanks-only and prefix ("Mem" of "Memo") names all fail. The error
    // routine is never called and the note keeps its items.
    for (const char *form : {"", "Nope", "Fake", "   ", "Mem"}) {
        SCOPED_TRACE(form);
        NOTEHANDLE note = Document(form);
        const auto before = nsf_test::ItemNames(note);
        Routine routine;
        EXPECT_EQ(NSFNoteComputeWithForm(note, NULLHANDLE, 0, Routine::Proc, &routine),
                  ERR_FORM_NOT_FOUND);
        EXPECT_TRUE(routine.reports.empty());
        EXPECT_EQ(nsf_test::ItemNames(note), before);
        EXPECT_NOERROR(NSFNoteClose(note));
    }
    // "Form" that is not a text names no form either.
    NOTEHANDLE note = Document("");
    NUMBER n = 1;
    // A numeric Form item is not used as a form name.
    ASSERT_NOERROR(NSFItemSetNumber(note, "Form", &n));
    EXPECT_EQ(NSFNoteComputeWithForm(note, NULLHANDLE, 0, nullptr, nullptr), ERR_FORM_NOT_FOUND);
    EXPECT_NOERROR(NSFNoteClose(note));
}

// A stored form's fields are kept between computations while the form is
// unchanged; every way of changing it must show at the next computation.
TEST_F(ComputeWithFormTest, AChangedFormShowsAtTheNextComputation) {
    // Computes a fresh note each time. On failure it returns the status text, so the deleted case
    // can be compared the same way.
    auto greeting = [this] {
        NOTEHANDLE note = Document("Memo");
        const STATUS status = NSFNoteComputeWithForm(note, NULLHANDLE, 0, nullptr, nullptr);
        const std::string result =
            status == NOERROR ? Result(note, "Greeting") : test_support::StatusText(status);
        EXPECT_NOERROR(NSFNoteClose(note));
        return result;
    };
    // The form's formula replaced in a save of the database at dbPath.
    auto setFormula = [](DBHANDLE db, NOTEID id, const char *formula) -> STATUS {
        NOTEHANDLE form = NULLHANDLE;
        STATUS status = NSFNoteOpen(db, id, 0, &form);
        if (status == NOERROR)
            status = NSFItemSetText(form, "$FieldFormula_Greeting", formula, MAXWORD);
        if (status == NOERROR)
            status = NSFNoteUpdate(form, 0);
        if (form != NULLHANDLE)
            NSFNoteClose(form);
        return status;
    };
    NOTEID id = StoreForm("Memo", {{"Greeting", "computed", "\"one\""}});
    EXPECT_EQ(greeting(), "\"one\"");
    // A second computation with the form unchanged, using the fields kept from the first.
    EXPECT_EQ(greeting(), "\"one\"");

    ASSERT_NOERROR(setFormula(db_, id, "\"two\""));
    EXPECT_EQ(greeting(), "\"two\"") << "saved again in this process";

    // No connection of this process may be open on the file across fork.
    ASSERT_NOERROR(NSFDbClose(db_));
    db_ = NULLHANDLE;
    // The child opens its own handle and saves "three"; exit code 10 marks a failed open and 11 a
    // failed save.
    const int code = nsf_test::InChild([&] {
        DBHANDLE db = NULLHANDLE;
        if (NSFDbOpen("mail/cwf.nsf", &db) != NOERROR)
            return 10;
        const STATUS status = setFormula(db, id, "\"three\"");
        NSFDbClose(db);
        return status == NOERROR ? 0 : 11;
    });
    ASSERT_EQ(code, 0);
    // Reopened only after the child exited, so the parent sees the save made by another process.
    ASSERT_NOERROR(NSFDbOpen("mail/cwf.nsf", &db_));
    EXPECT_EQ(greeting(), "\"three\"") << "saved by another process";

    // With the form deleted, the lookup fails. A new form with the same title, under a new note
    // ID, must be found at the next computation.
    ASSERT_NOERROR(NSFNoteDelete(db_, id, 0));
    EXPECT_EQ(greeting(), test_support::StatusText(ERR_FORM_NOT_FOUND)) << "deleted";
    id = StoreForm("Memo", {{"Greeting", "computed", "\"four\""}});
    EXPECT_EQ(greeting(), "\"four\"") << "another form of the name";
}

// In D, x grows 10 → 100 → 1000 bytes, y is a list of 10 such texts, and the result joins 8 copies
// of y: 80 entries, 80000 bytes.
const std::vector<FieldDef> kFaultyFields = {
    {"A", "computed", "1 +"},     // does not compile
    {"B", "computed", "1 / 0"},   // fails to evaluate
    {"C", "computed", "\"ok\""},  // fine
    // 80 texts of 1000 bytes: no text list item holds them.
    {"D", "computed",
     "x := \"abcdefghij\"; x := x + x + x + x + x + x + x + x + x + x; "
     "x := x + x + x + x + x + x + x + x + x + x; "
     "y := x : x : x : x : x : x : x : x : x : x; y : y : y : y : y : y : y : y"},
    {"E", "computed", "\"last\""},
};

TEST_F(ComputeWithFormTest, FieldErrorsGoToTheErrorRoutine) {
    NOTEHANDLE form = MakeForm("Faulty", kFaultyFields);
    // An answer of 0 goes on with every field; the call reports the first
    // error.
    NOTEHANDLE note = Document("Faulty");
    Routine routine;
    // All three errors are reported, but the call returns the first one, A's ERR_FORMULA_SYNTAX. C
    // and E are still computed.
    EXPECT_EQ(NSFNoteComputeWithForm(note, form, 0, Routine::Proc, &routine), ERR_FORMULA_SYNTAX);
    // One report per faulty field, each with its own phase: A fails at compile, B at evaluate, D
    // at store.
    ASSERT_EQ(routine.reports.size(), 3u);
    EXPECT_EQ(routine.reports[0].field, "A");
    EXPECT_EQ(routine.reports[0].phase, CWF_PHASE_COMPILE);
    EXPECT_EQ(routine.reports[0].status, ERR_FORMULA_SYNTAX);
    EXPECT_EQ(routine.reports[0].text,
              test_support::StatusText(ERR_FORMULA_SYNTAX) + " (line 1, column 4)");
    EXPECT_EQ(routine.reports[1].field, "B");
    EXPECT_EQ(routine.reports[1].phase, CWF_PHASE_EVALUATE);
    EXPECT_EQ(routine.reports[1].status, ERR_FORMULA_ARITHMETIC);
    EXPECT_EQ(routine.reports[1].text, test_support::StatusText(ERR_FORMULA_ARITHMETIC));
    EXPECT_EQ(routine.reports[2].field, "D");
    EXPECT_EQ(routine.reports[2].phase, CWF_PHASE_STORE);
    EXPECT_EQ(routine.reports[2].status, ERR_LIST_FULL);
    // A field that failed leaves no item on the note.
    EXPECT_EQ(Result(note, "@IsAvailable(A) : @IsAvailable(B) : @IsAvailable(D)"), "0 : 0 : 0");
    EXPECT_EQ(Result(note, "C + E"), "\"oklast\"");
    EXPECT_NOERROR(NSFNoteClose(note));

    // The profile loader's routine does the same.
    note = Document("Faulty");
    EXPECT_EQ(NSFNoteComputeWithForm(note, form, 0, IgnoreCallback, nullptr), ERR_FORMULA_SYNTAX);
    EXPECT_EQ(Result(note, "E"), "\"last\"");
    EXPECT_NOERROR(NSFNoteClose(note));
    // So does no routine.
    note = Document("Faulty");
    EXPECT_EQ(NSFNoteComputeWithForm(note, form, 0, nullptr, nullptr), ERR_FORMULA_SYNTAX);
    EXPECT_EQ(Result(note, "E"), "\"last\"");
    EXPECT_NOERROR(NSFNoteClose(note));

    // Any other answer stops at once with the field's status.
    for (WORD answer : {WORD{CWF_ABORT}, WORD{7}}) {
        note = Document("Faulty");
        Routine stop;
        stop.answer = answer;
        EXPECT_EQ(NSFNoteComputeWithForm(note, form, 0, Routine::Proc, &stop), ERR_FORMULA_SYNTAX);
        EXPECT_EQ(stop.reports.size(), 1u);
        EXPECT_EQ(Result(note, "@IsAvailable(C)"), "0");
        EXPECT_NOERROR(NSFNoteClose(note));
    }
    // Stopping at a later field keeps what the fields before it gave.
    NOTEHANDLE later = MakeForm(
        "Later", {{"C", "computed", "\"ok\""}, kFaultyFields[1], {"E", "computed", "\"last\""}});
    note = Document("");
    Routine stop;
    stop.answer = CWF_ABORT;
    EXPECT_EQ(NSFNoteComputeWithForm(note, later, 0, Routine::Proc, &stop), ERR_FORMULA_ARITHMETIC);
    EXPECT_EQ(Result(note, "C"), "\"ok\"");
    EXPECT_EQ(Result(note, "@IsAvailable(E)"), "0");
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_NOERROR(NSFNoteClose(later));
    EXPECT_NOERROR(NSFNoteClose(form));
}

TEST_F(ComputeWithFormTest, TheErrorRoutineMayWorkOnTheNote) {
    NOTEHANDLE form = MakeForm("Faulty", kFaultyFields);
    NOTEHANDLE note = Document("");
    Routine routine;
    // The routine writes into the very note being computed; after the run "Seen" holds "D", the
    // last field reported.
    routine.touch = note;
    EXPECT_EQ(NSFNoteComputeWithForm(note, form, 0, Routine::Proc, &routine), ERR_FORMULA_SYNTAX);
    EXPECT_EQ(Result(note, "Seen"), "\"D\"");
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_NOERROR(NSFNoteClose(form));
}

TEST_F(ComputeWithFormTest, AFormWithBadFieldDefinitionsChangesNothing) {
    struct Damage {
        const char *what;
        std::vector<std::string> names, kinds;
        bool formulas;
    } cases[] = {
        {"lists of different lengths", {"A", "B"}, {"computed"}, true},
        {"an unknown kind", {"A"}, {"sometimes"}, true},
        {"an empty field name", {""}, {"computed"}, true},
        {"a formula item missing", {"A"}, {"computed"}, false},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.what);
        NOTEHANDLE form = MakeForm("Bad", {});
        ASSERT_NOERROR(SetTextList(form, "$Fields", d.names));
        ASSERT_NOERROR(SetTextList(form, "$FieldKinds", d.kinds));
        if (d.formulas) {
            for (const std::string &name : d.names)
                ASSERT_NOERROR(SetText(form, ("$FieldFormula_" + name).c_str(), "1"));
        }
        NOTEHANDLE note = Document("");
        const auto before = nsf_test::ItemNames(note);
        // The damage is found before any field is computed, so the note keeps exactly its items.
        EXPECT_EQ(NSFNoteComputeWithForm(note, form, 0, nullptr, nullptr), ERR_FORM_DAMAGED);
        EXPECT_EQ(nsf_test::ItemNames(note), before);
        EXPECT_NOERROR(NSFNoteClose(note));
        EXPECT_NOERROR(NSFNoteClose(form));
    }
    // Field lists that are not texts, or one list without the other.
    NOTEHANDLE form = MakeForm("Bad", {{"A", "computed", "1"}});
    NUMBER n = 1;
    // A number in place of the kinds list makes the form damaged; 11 is the length of
    // "$FieldKinds".
    ASSERT_NOERROR(NSFItemSetNumber(form, "$FieldKinds", &n));
    NOTEHANDLE note = Document("");
    EXPECT_EQ(NSFNoteComputeWithForm(note, form, 0, nullptr, nullptr), ERR_FORM_DAMAGED);
    ASSERT_NOERROR(NSFItemDelete(form, "$FieldKinds", 11));
    // $Fields alone, without $FieldKinds, is damaged too.
    EXPECT_EQ(NSFNoteComputeWithForm(note, form, 0, nullptr, nullptr), ERR_FORM_DAMAGED);
    // A form without field lists has nothing to compute.
    ASSERT_NOERROR(NSFItemDelete(form, "$Fields", 7));
    // With both lists gone (7 is the length of "$Fields"), the call succeeds and does nothing.
    EXPECT_NOERROR(NSFNoteComputeWithForm(note, form, 0, nullptr, nullptr));
    EXPECT_NOERROR(NSFNoteClose(note));
    EXPECT_NOERROR(NSFNoteClose(form));
}

TEST_F(ComputeWithFormTest, BadArgumentsAndTheFaultPoint) {
    StoreForm("Memo", kMemoFields);
    NOTEHANDLE note = Document("Memo");
    // A flags value of 1 is refused; every other call in these tests passes 0.
    EXPECT_EQ(NSFNoteComputeWithForm(note, NULLHANDLE, 1, nullptr, nullptr), ERR_BAD_PARAM);
    EXPECT_EQ(NSFNoteComputeWithForm(NULLHANDLE, NULLHANDLE, 0, nullptr, nullptr),
              ERR_INVALID_HANDLE);
    // A database handle in place of the note, or in place of the form, is the wrong kind of
    // handle.
    EXPECT_EQ(NSFNoteComputeWithForm(db_, NULLHANDLE, 0, nullptr, nullptr), ERR_WRONG_HANDLE_KIND);
    EXPECT_EQ(NSFNoteComputeWithForm(note, db_, 0, nullptr, nullptr), ERR_WRONG_HANDLE_KIND);
    // The rule names the database of the note.
    StandinFaultInject({"NSFNoteComputeWithForm", ERR_DB_IO, 0, 0, "mail/other.nsf"});
    // The rule names another database, so it does not fire here.
    EXPECT_NOERROR(NSFNoteComputeWithForm(note, NULLHANDLE, 0, nullptr, nullptr));
    // This rule names mail/cwf.nsf, written with a backslash.
    StandinFaultInject({"NSFNoteComputeWithForm", ERR_DB_IO, 0, 1, "mail\\cwf.nsf"});
    // Greeting is deleted first so the test can see that the failed call did not set it again.
    ASSERT_NOERROR(NSFItemDelete(note, "Greeting", 8));
    EXPECT_EQ(NSFNoteComputeWithForm(note, NULLHANDLE, 0, nullptr, nullptr), ERR_DB_IO);
    EXPECT_EQ(Result(note, "@IsAvailable(Greeting)"), "0");
    // Only the call that failed counts as a hit; the call under the rule for the other database
    // does not.
    EXPECT_EQ(StandinFaultHits("NSFNoteComputeWithForm"), 1u);
    EXPECT_NOERROR(NSFNoteClose(note));
}

// The way the profile loader learns its templates: known dates in, the
// form computes its texts, the date texts that the loader's own formulas
// give are found in them.
TEST_F(ComputeWithFormTest, TheProfileLoadersTemplateLearningWorksWithAMailDesign) {
    // The title gives the form a name and the alias OOProfile; the document below names it by its
    // title.
    StoreForm("(Out Of Office Profile)|OOProfile",
              {
                  {"dateFirstDayOut", "computed",
                   "@If(@IsTime(FirstDayOut); FirstDayOut; @TextToTime(FirstDayOut))"},
                  {"dateFirstDayBack", "computed",
                   "@If(@IsTime(FirstDayBack); FirstDayBack; @TextToTime(FirstDayBack))"},
                  {"DaysOut", "computed",
                   "\"I am out of the office from \" + @Text(@Date(dateFirstDayOut)) + \" until \" "
                   "+ @Text(@Date(dateFirstDayBack)) + \".\""},
                  {"GeneralSubject", "default", "@Name([CN]; $Owner) + \" is out of the office\""},
                  {"AppendSubjectDate", "computed",
                   "\"(returning \" + @Text(dateFirstDayBack; \"S0\") + \")\""},
              });
    NOTEHANDLE profile = Document("(Out Of Office Profile)");
    ASSERT_NOERROR(SetText(profile, "$Owner", "CN=John Doe/O=Acme"));
    TIMEDATE t1, t2;
    OSCurrentTIMEDATE(&t1);
    t2 = t1;
    // t2 is t1 moved forward by TimeDateAdjust, so the two dates give different texts.
    ASSERT_NOERROR(TimeDateAdjust(&t2, 0, 0, 0, 1, 0, 0));
    ASSERT_NOERROR(NSFItemSetTime(profile, "FirstDayOut", &t1));
    ASSERT_NOERROR(NSFItemSetTime(profile, "FirstDayBack", &t2));
    // IgnoreCallback lets every field be computed even if one fails.
    ASSERT_NOERROR(NSFNoteComputeWithForm(profile, NULLHANDLE, 0, IgnoreCallback, nullptr));
    std::string daysOut = nsf_test::Text(profile, "DaysOut");
    std::string first = Result(profile, "@Text(@Date(dateFirstDayOut))");
    std::string back = Result(profile, "@Text(@Date(dateFirstDayBack))");
    ASSERT_GE(first.size(), 2u);
    // Result renders texts with quotes; the size check above keeps this substr in range.
    first = first.substr(1, first.size() - 2);  // without the quotes of Render
    back = back.substr(1, back.size() - 2);
    // The date texts are replaced by fixed markers, so the comparison does not depend on today's
    // date or on how dates are written.
    daysOut.replace(daysOut.find(first), first.size(), "var_First");
    daysOut.replace(daysOut.find(back), back.size(), "var_Back");
    EXPECT_EQ(daysOut, "I am out of the office from var_First until var_Back.");
    EXPECT_EQ(nsf_test::Text(profile, "GeneralSubject"), "John Doe is out of the office");
    EXPECT_EQ(nsf_test::Text(profile, "AppendSubjectDate"), "(returning " + back + ")");

    // Its second road: the dates as texts, as the loader stores them after a
    // failed computation.
    ASSERT_NOERROR(SetText(profile, "FirstDayOut", first));
    ASSERT_NOERROR(SetText(profile, "FirstDayBack", back));
    ASSERT_NOERROR(NSFItemDelete(profile, "DaysOut", 7));
    ASSERT_NOERROR(NSFNoteComputeWithForm(profile, NULLHANDLE, 0, IgnoreCallback, nullptr));
    EXPECT_EQ(nsf_test::Text(profile, "DaysOut"),
              "I am out of the office from " + first + " until " + back + ".");
    EXPECT_NOERROR(NSFNoteClose(profile));
}

}  // namespace
