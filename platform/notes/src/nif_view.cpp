/*
 * Keeps each built view's entries in step with note writes, and builds a view's index when a
 * reader finds it stale. On each save or delete, ViewIndexer drops the index of a changed view
 * note and works out a document's keys in every built view. It applies only the added and removed
 * (view, key) pairs, then advances views.built for views that were current. A view is current when
 * its built value equals the 'changes' value in dbinfo. Readers go through UntilCurrent, which
 * builds a stale view and tries again. Snapshot holds one read transaction and keeps a window of
 * places between calls.
 */
#include "nif_view.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <unordered_set>
#include <utility>

#include "collation.h"
#include "formula_calls.h"
#include "formula_eval.h"
#include "nsf_indexers.h"
#include "nsf_note.h"
#include "os_error.h"
#include "value_codec.h"

namespace notes_internal {
namespace views {

namespace {

using nsf::Connection;
using nsf::StmtScope;

const char kSelectionItem[] = "$SelectionFormula";
const char kKeyItem[] = "$KeyFormula";

const char kSelViews[] = "SELECT view_id, selection, key_formula FROM views";
// No row comes back when the view has no views row, which CheckCurrent treats as stale.
const char kSelCurrent[] =
    "SELECT v.built=d.value FROM views v, dbinfo d WHERE v.view_id=?1 AND d.key='changes'";
const char kDelView[] = "DELETE FROM views WHERE view_id=?1";
const char kDelEntriesOfView[] = "DELETE FROM view_entries WHERE view_id=?1";
const char kSelEntriesOfNote[] = "SELECT view_id, key FROM view_entries WHERE note_id=?1";
// OR REPLACE lets a rebuild overwrite the view's row and its built value.
const char kInsView[] =
    "INSERT OR REPLACE INTO views(view_id, selection, key_formula, built) VALUES(?1, ?2, ?3, ?4)";
// Only rows whose built value is exactly one behind move forward; a stale view keeps its older
// value.
const char kAdvance[] = "UPDATE views SET built=?1 WHERE built=?2";
const char kClearViews[] = "DELETE FROM views";
const char kClearEntries[] = "DELETE FROM view_entries";
const char kClearMarks[] = "DELETE FROM view_marks";
const char kSelProfileOf[] = "SELECT 1 FROM profiles WHERE note_id=?1";
const char kSelProfiles[] = "SELECT note_id FROM profiles";
const char kSelWithKey[] =
    "SELECT note_id FROM view_entries WHERE view_id=?1 AND key=?2 ORDER BY note_id";
const char kSelFirstWithKey[] =
    "SELECT note_id FROM view_entries WHERE view_id=?1 AND key=?2 ORDER BY note_id LIMIT 1";
// When a note has several items with one name key, the one at the lowest position is used.
const char kSelItem[] =
    "SELECT type, value FROM items WHERE note_id=?1 AND name_key=?2 ORDER BY pos LIMIT 1";

bool IsDocument(WORD noteClass) {
    return (noteClass & NOTE_CLASS_DOCUMENT) != 0;
}

// The NOTE_CLASS_DEFAULT bit is masked off, so a default view still counts; any other extra bit
// rules the note out.
bool IsView(WORD noteClass) {
    return (noteClass & static_cast<WORD>(~NOTE_CLASS_DEFAULT)) == NOTE_CLASS_VIEW;
}

// A view's formulas as text: the selection absent for every document.
struct Definition {
    NOTEID id = 0;
    // hasSelection false means every document is chosen. hasKey false means there is no usable key
    // formula, which Compile rejects.
    bool hasSelection = false;
    std::string selection;
    bool hasKey = false;
    std::string key;
};

struct CompiledView {
    NOTEID id = 0;
    std::shared_ptr<const formula::Program> selection;  // null: every document
    std::shared_ptr<const formula::Program> key;
};

// A formula item's text: a text, or a text list of one entry.
bool FormulaText(WORD type, const unsigned char *bytes, size_t size, std::string *out) {
    const unsigned char *text = nullptr;
    size_t length = 0;
    // A text list must declare exactly one entry; after that, entry 0 is read the same way for a
    // text or for a list.
    if (type == TYPE_TEXT_LIST && TextListView(bytes, size).Declared() != 1)
        return false;
    if (!TextEntry(type, bytes, size, 0, &text, &length))
        return false;
    out->assign(reinterpret_cast<const char *>(text), length);
    return true;
}

STATUS Compile(const Definition &definition, CompiledView *out) {
    out->id = definition.id;
    // Reset first, so a definition without a selection leaves it null, meaning every document,
    // even if out held an older program.
    out->selection.reset();
    formula::CompileError error;
    try {
        // The key formula is required: a missing one fails just like one that does not compile.
        // The compile error details are not passed on.
        if (!definition.hasKey || formula::CompileText(definition.key.data(), definition.key.size(),
                                                       &out->key, &error) != NOERROR)
            return ERR_VIEW_FORMULA;
        if (definition.hasSelection &&
            formula::CompileText(definition.selection.data(), definition.selection.size(),
                                 &out->selection, &error) != NOERROR)
            return ERR_VIEW_FORMULA;
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    return NOERROR;
}

// The collation keys of a document's entries in a view, each once; none
// when the view does not choose it. Only a lack of memory fails: a formula
// that fails on this document leaves it out, as nif.h tells.
STATUS KeysOf(const CompiledView &view, const ItemSource &note, std::vector<std::string> *keys) {
    keys->clear();
    try {
        formula::Outcome outcome;
        if (view.selection) {
            STATUS status = formula::Evaluate(*view.selection, &note, &outcome);
            if (status == ERR_MEMORY)
                return status;
            if (status != NOERROR || !outcome.matches)
                return NOERROR;
        }
        STATUS status = formula::Evaluate(*view.key, &note, &outcome);
        if (status == ERR_MEMORY)
            return status;
        // Only a text result gives keys; a result of any other kind leaves the document out.
        if (status != NOERROR || outcome.result.kind != ValueKind::Text)
            return NOERROR;
        // Empty texts give no entry. Sorting and unique then drop equal collation keys: texts b,
        // a, b and an empty one give two keys.
        for (const std::string &text : outcome.result.texts) {
            if (!text.empty())
                keys->push_back(CollationKey(text));
        }
        std::sort(keys->begin(), keys->end());
        keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    return NOERROR;
}

// A document's entries into a view being built, which marks them after.
STATUS IndexNote(Connection &c, const CompiledView &view, const ItemSource &note) {
    std::vector<std::string> keys;
    if (STATUS status = KeysOf(view, note, &keys))
        return status;
    for (const std::string &key : keys) {
        // InsertEntry stores no marks; Build calls MarkEntries once after the whole pass.
        if (STATUS status = InsertEntry(c, view.id, key, note.NoteId()))
            return status;
    }
    return NOERROR;
}

// Drops a view's index when the note was a view's (its row, entries and
// marks).
STATUS DropView(Connection &c, NOTEID id) {
    if (STATUS status = ExecForNote(c, kDelView, id))
        return status;
    // No views row means the note was not a built view, so there are no entries or marks to
    // remove.
    if (c.Changes() == 0)
        return NOERROR;
    if (STATUS status = ExecForNote(c, kDelEntriesOfView, id))
        return status;
    return DropMarks(c, id);
}

// A note's entries: each view and key, in order.
using ViewKeys = std::vector<std::pair<NOTEID, std::string>>;

STATUS EntriesOfNote(Connection &c, NOTEID id, ViewKeys *out) {
    out->clear();
    STATUS status = ForEachRow(
        c, kSelEntriesOfNote, [&](sqlite3_stmt *stmt) { sqlite3_bind_int64(stmt, 1, id); },
        [&](sqlite3_stmt *stmt) -> STATUS {
            out->emplace_back(static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)),
                              nsf::ColumnBytes(stmt, 1));
            return NOERROR;
        });
    // Sorted by view and then key, because ChangeEntries compares before and after with
    // set_difference, which needs sorted input. The status is returned after the sort.
    std::sort(out->begin(), out->end());
    return status;
}

// The views whose index is built, with their formulas as stored.
STATUS BuiltViews(Connection &c, std::vector<Definition> *out) {
    out->clear();
    return ForEachRow(c, kSelViews, [&](sqlite3_stmt *stmt) -> STATUS {
        Definition definition;
        definition.id = static_cast<NOTEID>(sqlite3_column_int64(stmt, 0));
        // A NULL selection column means there is no selection formula.
        definition.hasSelection = sqlite3_column_type(stmt, 1) != SQLITE_NULL;
        definition.selection = nsf::ColumnBytes(stmt, 1);
        // A views row always holds the key text that Build stored from the definition.
        definition.hasKey = true;
        definition.key = nsf::ColumnBytes(stmt, 2);
        out->push_back(std::move(definition));
        return NOERROR;
    });
}

STATUS IsProfile(Connection &c, const nsf::NoteImage &note, bool *out) {
    // A new note has no profiles row yet, so its own profile key decides.
    if (note.IsNew()) {
        *out = note.ProfileKey() != nullptr;
        return NOERROR;
    }
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSelProfileOf, &stmt))
        return status;
    StmtScope scope{stmt};
    sqlite3_bind_int64(stmt, 1, note.NoteId());
    // The row flag is the answer: a profiles row means a profile.
    return c.Step(stmt, out);
}

// The entries of a document just written in every built view, in order.
STATUS DocumentEntries(Connection &c, const nsf::NoteImage &note, ViewKeys *out) {
    out->clear();
    std::vector<Definition> built;
    if (STATUS status = BuiltViews(c, &built))
        return status;
    // With no built view there is nothing to evaluate, and the profile lookup is skipped too.
    if (built.empty())
        return NOERROR;
    bool profile = false;
    if (STATUS status = IsProfile(c, note, &profile))
        return status;
    // Profiles get entries in no view, just as Build leaves them out.
    if (profile)
        return NOERROR;
    std::vector<std::string> keys;
    for (const Definition &definition : built) {
        CompiledView view;
        STATUS status = Compile(definition, &view);
        // Once its row is dropped the view is stale, so the next reader's Build compiles it again
        // and returns ERR_VIEW_FORMULA.
        if (status == ERR_VIEW_FORMULA) {
            // It compiled when it was built: let its next reader tell.
            if (STATUS dropped = DropView(c, definition.id))
                return dropped;
            continue;
        }
        if (status != NOERROR)
            return status;
        if (STATUS keyed = KeysOf(view, note, &keys))
            return keyed;
        // keys is reused for each view; KeysOf clears it, so the strings moved out here are never
        // read again.
        for (std::string &key : keys)
            out->emplace_back(definition.id, std::move(key));
    }
    std::sort(out->begin(), out->end());
    return NOERROR;
}

// From a note's entries before a write to those after it: only the entries
// whose keys changed are touched, with their marks.
STATUS ChangeEntries(Connection &c, NOTEID id, const ViewKeys &before, const ViewKeys &after) {
    ViewKeys gone, come;
    // Before (V, a), (V, b) and after (V, b), (V, c) remove (V, a) and add (V, c); (V, b) keeps
    // its row and its marks.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(come));
    for (const auto &entry : gone) {
        if (STATUS status = RemoveEntry(c, entry.first, entry.second, id))
            return status;
    }
    for (const auto &entry : come) {
        if (STATUS status = AddEntry(c, entry.first, entry.second, id))
            return status;
    }
    return NOERROR;
}

// The write in hand is kept by every view that was current before it.
STATUS Advance(nsf::TxnContext &txn) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = txn.Sql().Prepare(kAdvance, &stmt))
        return status;
    StmtScope scope{stmt};
    // A view that was current before this write has built = Change() - 1 and moves to Change(). A
    // view that was stale, or was dropped in this write, is not touched and stays stale.
    sqlite3_bind_int64(stmt, 1, txn.Change());
    sqlite3_bind_int64(stmt, 2, txn.Change() - 1);
    return txn.Sql().Step(stmt);
}

// Runs view upkeep on every note write through the write's transaction context, and Rebuild
// discards every index.
class ViewIndexer : public nsf::Indexer {
  public:
    const char *Name() const override { return "views"; }

    STATUS OnSave(nsf::TxnContext &txn, const nsf::NoteImage &note) override {
        Connection &c = txn.Sql();
        ViewKeys before, after;
        if (!note.IsNew()) {
            // Its index goes when it was a view.
            if (STATUS status = DropView(c, note.NoteId()))
                return status;
            // The note's entries as stored before this write; a new note has none.
            if (STATUS status = EntriesOfNote(c, note.NoteId(), &before))
                return status;
        }
        // A note that is no longer a document gets an empty after list, so all its entries are
        // removed.
        if (IsDocument(note.NoteClass())) {
            if (STATUS status = DocumentEntries(c, note, &after))
                return status;
        }
        if (STATUS status = ChangeEntries(c, note.NoteId(), before, after))
            return status;
        // Advance runs last, after every entry change of this write.
        return Advance(txn);
    }

    STATUS OnDelete(nsf::TxnContext &txn, const nsf::StoredNote &note) override {
        Connection &c = txn.Sql();
        if (STATUS status = DropView(c, note.id))
            return status;
        ViewKeys before;
        if (STATUS status = EntriesOfNote(c, note.id, &before))
            return status;
        // An empty after list removes every entry the note had, together with their marks.
        if (STATUS status = ChangeEntries(c, note.id, before, {}))
            return status;
        return Advance(txn);
    }

    // Every view's index goes; each is built by its next reader.
    STATUS Rebuild(nsf::TxnContext &txn) override {
        // With the views rows gone, CheckCurrent finds no row for any view and reports each one
        // stale.
        for (const char *sql : {kClearEntries, kClearMarks, kClearViews}) {
            if (STATUS status = txn.Sql().Exec(sql))
                return status;
        }
        return NOERROR;
    }
};

STATUS ReadDefinition(nsf::Transaction &txn, NOTEID view, Definition *out) {
    nsf::StoredNote header;
    // Only the first item with each formula name counts, and later ones are ignored; names are
    // matched by collation, not byte for byte.
    bool selectionSeen = false, keySeen = false, badText = false;
    out->id = view;
    STATUS status = txn.ReadNote(
        view, &header,
        [&](const unsigned char *name, size_t nameLength, WORD type, WORD,
            const unsigned char *value, size_t size) -> STATUS {
            const char *text = reinterpret_cast<const char *>(name);
            if (!selectionSeen &&
                CollationEqual(text, nameLength, kSelectionItem, sizeof kSelectionItem - 1)) {
                selectionSeen = true;
                out->hasSelection = FormulaText(type, value, size, &out->selection);
                badText = badText || !out->hasSelection;
            } else if (!keySeen &&
                       CollationEqual(text, nameLength, kKeyItem, sizeof kKeyItem - 1)) {
                keySeen = true;
                out->hasKey = FormulaText(type, value, size, &out->key);
                badText = badText || !out->hasKey;
            }
            return NOERROR;
        });
    if (status != NOERROR)
        return status;
    // The class is checked only after the read, so a read failure comes before ERR_NOT_A_VIEW,
    // which comes before formula errors.
    if (!IsView(header.noteClass))
        return ERR_NOT_A_VIEW;
    // A missing key formula, or a formula item that is neither a text nor a one-entry list, gives
    // ERR_VIEW_FORMULA; a missing selection does not.
    return badText || !out->hasKey ? ERR_VIEW_FORMULA : NOERROR;
}

STATUS ProfileIds(Connection &c, std::unordered_set<NOTEID> *out) {
    return ForEachRow(c, kSelProfiles, [&](sqlite3_stmt *stmt) -> STATUS {
        out->insert(static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)));
        return NOERROR;
    });
}

}  // namespace

STATUS CheckCurrent(Connection &c, NOTEID view) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSelCurrent, &stmt))
        return status;
    StmtScope scope{stmt};
    sqlite3_bind_int64(stmt, 1, view);
    bool row = false;
    if (STATUS status = c.Step(stmt, &row))
        return status;
    // A missing views row, or a built value that differs from the 'changes' value, gives
    // kViewStale.
    return row && sqlite3_column_int(stmt, 0) != 0 ? NOERROR : kViewStale;
}

STATUS Build(nsf::DbFile &file, NOTEID view, bool rebuild) {
    nsf::Transaction txn(file);
    if (STATUS status = txn.Begin())
        return status;
    Connection &c = txn.Sql();
    if (!rebuild) {
        // Another thread or process may have built it meanwhile.
        STATUS current = CheckCurrent(c, view);
        // Returns NOERROR without writing when the view is current, and passes on any other error.
        if (current != kViewStale)
            return current;
    }
    Definition definition;
    // Definition and compile errors return before anything is written.
    if (STATUS status = ReadDefinition(txn, view, &definition))
        return status;
    CompiledView compiled;
    if (STATUS status = Compile(definition, &compiled))
        return status;
    // The old entries go before the pass; MarkEntries drops the old marks itself.
    if (STATUS status = ExecForNote(c, kDelEntriesOfView, view))
        return status;
    int64_t counter = 0;
    // The transaction's counter becomes the view's built value.
    if (STATUS status = txn.Counter(&counter))
        return status;
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kInsView, &stmt))
        return status;
    {
        StmtScope scope{stmt};
        sqlite3_bind_int64(stmt, 1, view);
        if (definition.hasSelection)
            nsf::BindString(stmt, 2, definition.selection);
        else
            sqlite3_bind_null(stmt, 2);
        nsf::BindString(stmt, 3, definition.key);
        sqlite3_bind_int64(stmt, 4, counter);
        if (STATUS status = c.Step(stmt))
            return status;
    }
    std::unordered_set<NOTEID> profiles;
    if (STATUS status = ProfileIds(c, &profiles))
        return status;
    // Profile IDs are read into a set once, so each document is tested without a query.
    if (STATUS status = txn.ForEachNote(NOTE_CLASS_DOCUMENT, [&](const nsf::NoteImage &note) {
            if (profiles.count(note.NoteId()) != 0)
                return static_cast<STATUS>(NOERROR);
            return IndexNote(c, compiled, note);
        }))
        return status;
    // Marks are laid out once, after every entry is stored.
    if (STATUS status = MarkEntries(c, view))
        return status;
    return txn.Commit();
}

STATUS UntilCurrent(nsf::DbFile &file, const std::function<STATUS(NOTEID *stale)> &attempt) {
    // Each round builds one stale view; a view changes again only when its
    // design note is saved again meanwhile.
    for (int round = 0; round < 16; round++) {
        NOTEID stale = 0;
        STATUS status = attempt(&stale);
        // Any status other than kViewStale, success included, ends the loop. A view built in round
        // 0 is read as current in round 1.
        if (status != kViewStale)
            return status;
        if (STATUS built = Build(file, stale, false))
            return built;
    }
    // Sixteen rounds, each ending stale after a build, give ERR_DB_BUSY.
    return ERR_DB_BUSY;
}

STATUS ReadCurrent(nsf::DbFile &file,
                   const std::function<STATUS(Connection &c, NOTEID *stale)> &body) {
    return UntilCurrent(file, [&](NOTEID *stale) {
        // Each attempt is a new read, so an attempt after a build sees the built index.
        return file.Read([&](Connection &c) { return body(c, stale); });
    });
}

STATUS EntriesWithKey(Connection &c, NOTEID view, const std::string &key,
                      std::vector<NOTEID> *out) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSelWithKey, &stmt))
        return status;
    StmtScope scope{stmt};
    sqlite3_bind_int64(stmt, 1, view);
    nsf::BindString(stmt, 2, key);
    // Appends to *out without clearing it; after a failed step the IDs read so far stay there.
    for (;;) {
        bool row = false;
        if (STATUS status = c.Step(stmt, &row))
            return status;
        if (!row)
            return NOERROR;
        out->push_back(static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)));
    }
}

STATUS FirstWithKey(Connection &c, NOTEID view, const std::string &key, NOTEID *out) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSelFirstWithKey, &stmt))
        return status;
    StmtScope scope{stmt};
    sqlite3_bind_int64(stmt, 1, view);
    nsf::BindString(stmt, 2, key);
    // No row leaves *out at 0; the ascending order makes a row the lowest note ID with that key.
    bool row = false;
    if (STATUS status = c.Step(stmt, &row))
        return status;
    *out = row ? static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)) : 0;
    return NOERROR;
}

// The creating process's ID lets later calls tell whether they run in a forked child.
Snapshot::Snapshot(std::shared_ptr<nsf::DbFile> file, NOTEID view)
    : file_(std::move(file)), view_(view), pid_(getpid()) {}

Snapshot::~Snapshot() {
    // A parent's connection is never used, nor closed, in a forked child.
    if (pid_ != getpid())
        (void)c_.release();
    else if (c_)
        file_->Release(std::move(c_));
}

STATUS Snapshot::Take(const std::shared_ptr<nsf::DbFile> &file, NOTEID view, UNID *unid,
                      std::unique_ptr<Snapshot> *out) {
    std::unique_ptr<Snapshot> snapshot(new Snapshot(file, view));
    // The snapshot is handed out only after Begin succeeds; otherwise it is destroyed here holding
    // no connection.
    if (STATUS status = snapshot->Begin(unid))
        return status;
    *out = std::move(snapshot);
    return NOERROR;
}

STATUS Snapshot::Begin(UNID *unid) {
    return UntilCurrent(*file_, [&](NOTEID *stale) -> STATUS {
        std::unique_ptr<Connection> c;
        // Each round takes a new connection; a connection that fails any check goes back to the
        // file before the next round.
        if (STATUS status = file_->Acquire(&c))
            return status;
        // The first read of the transaction fixes what it sees, and the view
        // is current in it.
        nsf::StoredNote header;
        STATUS status = c->Begin(false);
        if (status == NOERROR) {
            status = CheckCurrent(*c, view_);
            // A stale view is reported to UntilCurrent, which builds it and calls this again.
            if (status == kViewStale)
                *stale = view_;
        }
        if (status == NOERROR)
            status = nsf::ReadNoteHeader(*c, view_, &header);
        // A deleted view note is an error even when its index is current.
        if (status == NOERROR && header.deleted)
            status = ERR_NOTE_DELETED;
        if (status != NOERROR) {
            file_->Release(std::move(c));
            return status;
        }
        if (unid != nullptr)
            *unid = header.unid;
        // The connection keeps its read transaction open, so every later call sees the state
        // checked here.
        c_ = std::move(c);
        return NOERROR;
    });
}

STATUS Snapshot::Usable() {
    // In a forked child, the parent's connection is given up without being closed, the cached
    // count and window are cleared, and a new snapshot is begun, which may see a later state than
    // the parent did.
    if (pid_ == getpid())
        return NOERROR;
    (void)c_.release();
    pid_ = getpid();
    count_ = -1;
    window_.clear();
    return Begin(nullptr);
}

STATUS Snapshot::Count(size_t *out) {
    if (STATUS status = Usable())
        return status;
    // count_ is -1 until the first count, then kept for the life of the snapshot.
    if (count_ < 0) {
        if (STATUS status = CountEntries(*c_, view_, &count_))
            return status;
    }
    *out = static_cast<size_t>(count_);
    return NOERROR;
}

STATUS Snapshot::Find(const std::string &key, bool prefix, size_t *first, size_t *count) {
    *first = 0;
    *count = 0;
    if (STATUS status = Usable())
        return status;
    // The entries of a key end before (key, kAfterKey); those that begin
    // with a prefix, before the prefix with its last byte raised (bytes 0xFF
    // carried). A prefix of 0xFF bytes alone, or none, reaches the end.
    const Place from{key, 0};
    Place end{key, kAfterKey};
    bool toEnd = false;
    // A prefix of ab followed by an 0xFF byte drops that byte and raises b to c, so the matches
    // end before ac.
    if (prefix) {
        end.id = 0;
        while (!end.key.empty() && static_cast<unsigned char>(end.key.back()) == 0xFF)
            end.key.pop_back();
        if (!end.key.empty())
            end.key.back() = static_cast<char>(static_cast<unsigned char>(end.key.back()) + 1);
        toEnd = end.key.empty();
    }
    // Few matches are read and counted at once (and kept for the read that
    // follows a find); many are counted through the marks.
    const int64_t kFew = 64;
    std::vector<Place> matches;
    STATUS status = toEnd ? EntriesFrom(*c_, view_, from, true, kFew, &matches)
                          : EntriesIn(*c_, view_, from, end, kFew, &matches);
    // No match leaves *first and *count at 0.
    if (status != NOERROR || matches.empty())
        return status;
    int64_t before = 0, upTo = 0;
    if (STATUS status = CountBefore(*c_, view_, from, &before))
        return status;
    // Fewer than kFew rows means every match was read, so their number is the count.
    if (static_cast<int64_t>(matches.size()) < kFew) {
        upTo = before + static_cast<int64_t>(matches.size());
    } else if (toEnd) {
        size_t all = 0;
        if (STATUS status = Count(&all))
            return status;
        upTo = static_cast<int64_t>(all);
    } else if (STATUS status = CountBefore(*c_, view_, end, &upTo)) {
        return status;
    }
    if (upTo < before + static_cast<int64_t>(matches.size()))
        return ERR_DB_DAMAGED;  // the marks count fewer entries than there are
    *first = static_cast<size_t>(before) + 1;
    *count = static_cast<size_t>(upTo - before);
    // The matches become the window, starting at place *first. With 3 entries before the key and 2
    // matches, *first is 4 and *count is 2.
    window_ = std::move(matches);
    windowPlace_ = *first;
    return NOERROR;
}

STATUS Snapshot::Read(size_t from, bool forward, size_t count, std::vector<NOTEID> *out) {
    out->clear();
    if (count == 0)
        return NOERROR;
    if (STATUS status = Usable())
        return status;
    // The places asked for, lowest first.
    const size_t low = forward ? from : from - (count - 1);
    const size_t high = low + count - 1;
    const size_t windowEnd = windowPlace_ + window_.size();  // just beyond it
    out->reserve(count);
    // A range that lies wholly in the window is served from it, in the direction asked.
    if (!window_.empty() && low >= windowPlace_ && high < windowEnd) {
        for (size_t i = 0; i < count; i++) {
            const size_t place = forward ? from + i : from - i;
            out->push_back(static_cast<NOTEID>(window_[place - windowPlace_].id));
        }
        return NOERROR;
    }
    // The entry to start from: in the window, just beyond either end of it
    // (a read that goes on where the last one stopped), or searched for.
    Place start;
    size_t leave = 0;
    if (!window_.empty() && from >= windowPlace_ && from < windowEnd) {
        start = window_[from - windowPlace_];
    } else if (!window_.empty() && forward && from == windowEnd) {
        start = window_.back();
        // EntriesFrom includes its start, so starting at the window's last entry reads one extra
        // row, which is dropped below.
        leave = 1;
    } else if (!window_.empty() && !forward && from + 1 == windowPlace_) {
        start = window_.front();
        leave = 1;
    } else if (STATUS status = EntryAt(*c_, view_, static_cast<int64_t>(from), &start)) {
        return status;
    }
    std::vector<Place> places;
    if (STATUS status =
            EntriesFrom(*c_, view_, start, forward, static_cast<int64_t>(count + leave), &places))
        return status;
    if (places.size() != count + leave)
        return ERR_DB_DAMAGED;  // the marks promised more entries
    places.erase(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(leave));
    for (const Place &place : places)
        out->push_back(static_cast<NOTEID>(place.id));
    // The window is kept in ascending order together with its lowest place, whichever way the read
    // went.
    if (!forward)
        std::reverse(places.begin(), places.end());
    window_ = std::move(places);
    windowPlace_ = low;
    return NOERROR;
}

STATUS ItemValue(Connection &c, NOTEID id, const std::string &nameKey, bool *found, WORD *type,
                 std::string *bytes) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSelItem, &stmt))
        return status;
    StmtScope scope{stmt};
    sqlite3_bind_int64(stmt, 1, id);
    nsf::BindString(stmt, 2, nameKey);
    // found is the row flag; *type and *bytes are written only when a row came back.
    if (STATUS status = c.Step(stmt, found))
        return status;
    if (*found) {
        *type = static_cast<WORD>(sqlite3_column_int(stmt, 0));
        *bytes = nsf::ColumnBytes(stmt, 1);
    }
    return NOERROR;
}

}  // namespace views

namespace nsf {

Indexer *ViewIndexerInstance() {
    // Created on the first call and shared by every later caller; C++ runs the initialization of
    // this local static once, even when callers arrive at the same time.
    static auto *indexer = new views::ViewIndexer;
    return indexer;
}

}  // namespace nsf
}  // namespace notes_internal
