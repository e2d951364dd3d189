/*
 * Stores each view's entries and a layered set of count marks over them, and answers counts and
 * place lookups from those marks. Writers use AddEntry and RemoveEntry, which go from level 1 up
 * and split, merge or adjust the mark before the entry at each level. A build instead stores
 * entries with InsertEntry and then calls MarkEntries once, which lays out every level in a single
 * ordered pass. Readers go from the top down: CountBefore and EntryAt narrow to one mark per level
 * and end with a short read of view_entries. CheckMarks works out every span again from the
 * entries and compares.
 */
#include "nif_marks.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "os_error.h"

namespace notes_internal {
namespace views {

namespace {

using nsf::Connection;
using nsf::StmtScope;

// OR IGNORE turns a duplicate (view, key, note ID) into a no-op, so a changed-row count of zero
// tells InsertEntry the entry was already there.
const char kInsEntry[] =
    "INSERT OR IGNORE INTO view_entries(view_id, key, note_id) VALUES(?1, ?2, ?3)";
const char kDelEntry[] = "DELETE FROM view_entries WHERE view_id=?1 AND key=?2 AND note_id=?3";
const char kSelEntries[] =
    "SELECT key, note_id FROM view_entries WHERE view_id=?1 ORDER BY key, note_id";
// The row-value comparison orders by key and then note ID, the same order as Place's operator<.
// EntryAt uses OFFSET to skip within a mark's run; EntriesFrom binds it to 0.
const char kSelEntriesUp[] =
    "SELECT key, note_id FROM view_entries WHERE view_id=?1 AND (key, note_id)>=(?2, ?3)"
    " ORDER BY key, note_id LIMIT ?4 OFFSET ?5";
// The bound is inclusive, so a backward read starts at `from` itself when it is an entry; rows
// come out in descending order.
const char kSelEntriesDown[] =
    "SELECT key, note_id FROM view_entries WHERE view_id=?1 AND (key, note_id)<=(?2, ?3)"
    " ORDER BY key DESC, note_id DESC LIMIT ?4";
const char kCountEntriesIn[] =
    "SELECT count(*) FROM view_entries WHERE view_id=?1 AND (key, note_id)>=(?2, ?3)"
    " AND (key, note_id)<(?4, ?5)";
const char kSelEntriesIn[] =
    "SELECT key, note_id FROM view_entries WHERE view_id=?1 AND (key, note_id)>=(?2, ?3)"
    " AND (key, note_id)<(?4, ?5) ORDER BY key, note_id LIMIT ?6";

// The bound is inclusive, so a walk that starts at a mark sees that mark first.
const char kSelMarksFrom[] =
    "SELECT key, note_id, span FROM view_marks WHERE view_id=?1 AND level=?2"
    " AND (key, note_id)>=(?3, ?4) ORDER BY key, note_id";
// The last mark of a level before a bound (?5, ?6), and the spans of the
// marks from ?3, ?4 up to the bound added up.
const char kSelLastBefore[] =
    "SELECT key, note_id, span, (SELECT coalesce(sum(span), 0) FROM view_marks"
    " WHERE view_id=?1 AND level=?2 AND (key, note_id)>=(?3, ?4) AND (key, note_id)<(?5, ?6))"
    " FROM view_marks WHERE view_id=?1 AND level=?2 AND (key, note_id)<(?5, ?6)"
    " ORDER BY key DESC, note_id DESC LIMIT 1";
// Strictly before ?3, ?4, so for any entry the head mark is a possible answer.
const char kSelPredecessor[] =
    "SELECT key, note_id, span FROM view_marks WHERE view_id=?1 AND level=?2"
    " AND (key, note_id)<(?3, ?4) ORDER BY key DESC, note_id DESC LIMIT 1";
const char kSumSpansIn[] =
    "SELECT coalesce(sum(span), 0) FROM view_marks WHERE view_id=?1 AND level=?2"
    " AND (key, note_id)>=(?3, ?4) AND (key, note_id)<(?5, ?6)";
const char kSelSpan[] =
    "SELECT span FROM view_marks WHERE view_id=?1 AND level=?2 AND key=?3 AND note_id=?4";
const char kSetSpan[] =
    "UPDATE view_marks SET span=?5 WHERE view_id=?1 AND level=?2 AND key=?3 AND note_id=?4";
// The mark before a place takes one entry more or less.
const char kAddToPredecessor[] =
    "UPDATE view_marks SET span=span+?5 WHERE view_id=?1 AND level=?2 AND (key, note_id)="
    "(SELECT key, note_id FROM view_marks WHERE view_id=?1 AND level=?2"
    " AND (key, note_id)<(?3, ?4) ORDER BY key DESC, note_id DESC LIMIT 1)";
const char kInsMark[] =
    "INSERT INTO view_marks(view_id, level, key, note_id, span) VALUES(?1, ?2, ?3, ?4, ?5)";
const char kDelMark[] =
    "DELETE FROM view_marks WHERE view_id=?1 AND level=?2 AND key=?3 AND note_id=?4";
const char kDelMarksOfView[] = "DELETE FROM view_marks WHERE view_id=?1";
// count(*) lets CountEntries tell a level with no rows from a level whose spans sum to zero.
const char kSumTop[] =
    "SELECT coalesce(sum(span), 0), count(*) FROM view_marks WHERE view_id=?1 AND level=?2";
const char kSelBuiltViews[] = "SELECT view_id FROM views ORDER BY view_id";
const char kSelMarksOfLevel[] =
    "SELECT key, note_id, span FROM view_marks WHERE view_id=?1 AND level=?2"
    " ORDER BY key, note_id";

// Empty key and note ID 0: the head mark's place, where every top-down walk starts.
const Place kHead{};

// One view_marks row of some level: span counts the mark's own entry (none for the head) and the
// entries up to the next mark of that level.
struct Mark {
    Place place;
    int64_t span = 0;
};

// FNV-1a over the key and the note ID, then a mixer: FNV's low bits, which
// the level is taken from, are weak. Stored marks depend on it: it must
// never change without a schema step that marks every view anew.
int LevelOf(const std::string &key, int64_t id) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](unsigned char byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    for (unsigned char byte : key)
        mix(byte);
    // Only the low four bytes of the note ID go into the hash.
    for (int i = 0; i < 4; i++)
        mix(static_cast<unsigned char>(id >> (8 * i)));
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    // The level is the number of zero low nibbles, capped at kTopLevel. A low part of ...0x300
    // gives level 2: two zero nibbles, then 3.
    int level = 0;
    while (level < kTopLevel && (h & 0xF) == 0) {
        level++;
        h >>= 4;
    }
    return level;
}

// Uses two parameter slots: the key at index and the note ID at index + 1, the order in which
// every query here lists them.
void BindPlace(sqlite3_stmt *stmt, int index, const Place &place) {
    nsf::BindString(stmt, index, place.key);
    sqlite3_bind_int64(stmt, index + 1, place.id);
}

// Columns 0 and 1, where every entry and mark query here selects key and note_id.
Place RowPlace(sqlite3_stmt *stmt) {
    return {nsf::ColumnBytes(stmt, 0), sqlite3_column_int64(stmt, 1)};
}

// Runs a statement on a view, a level and a mark: binds ?1 to ?4.
STATUS PrepareForMark(Connection &c, const char *sql, NOTEID view, int level, const Place &mark,
                      sqlite3_stmt **stmt) {
    // On success the caller owns *stmt; each caller here creates its StmtScope only after this
    // returns.
    if (STATUS status = c.Prepare(sql, stmt))
        return status;
    sqlite3_bind_int64(*stmt, 1, view);
    sqlite3_bind_int(*stmt, 2, level);
    BindPlace(*stmt, 3, mark);
    return NOERROR;
}

// Takes over the statement through its own scope, so the caller must not scope it too. No row
// reads as a count of 0.
STATUS QueryCount(Connection &c, sqlite3_stmt *stmt, int64_t *out) {
    StmtScope scope{stmt};
    bool row = false;
    if (STATUS status = c.Step(stmt, &row))
        return status;
    *out = row ? sqlite3_column_int64(stmt, 0) : 0;
    return NOERROR;
}

// The rows of a query of entries whose ?1 is the view and ?2, ?3 the place
// it starts from; bind sets its other parameters.
template <class Bind>
STATUS ReadPlaces(Connection &c, const char *sql, NOTEID view, const Place &from, Bind &&bind,
                  std::vector<Place> *out) {
    // Cleared first, so after a failed step *out holds only the rows read before it.
    out->clear();
    return nsf::ForEachRow(
        c, sql,
        [&](sqlite3_stmt *stmt) {
            sqlite3_bind_int64(stmt, 1, view);
            BindPlace(stmt, 2, from);
            bind(stmt);
        },
        [&](sqlite3_stmt *stmt) -> STATUS {
            out->push_back(RowPlace(stmt));
            return NOERROR;
        });
}

// Runs a statement on one entry (?1 view, ?2 key, ?3 note ID); *changed
// tells whether it changed a row.
STATUS StepForEntry(Connection &c, const char *sql, NOTEID view, const std::string &key, NOTEID id,
                    bool *changed) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(sql, &stmt))
        return status;
    StmtScope scope{stmt};
    sqlite3_bind_int64(stmt, 1, view);
    nsf::BindString(stmt, 2, key);
    sqlite3_bind_int64(stmt, 3, id);
    if (STATUS status = c.Step(stmt))
        return status;
    *changed = c.Changes() > 0;
    return NOERROR;
}

// The mark of a level that stands last before a place (the head at least).
STATUS Predecessor(Connection &c, NOTEID view, int level, const Place &place, Mark *out) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = PrepareForMark(c, kSelPredecessor, view, level, place, &stmt))
        return status;
    StmtScope scope{stmt};
    bool row = false;
    if (STATUS status = c.Step(stmt, &row))
        return status;
    // Every built level keeps its head, which comes before any entry, so getting no row means the
    // marks are damaged.
    if (!row)
        return ERR_DB_DAMAGED;
    out->place = RowPlace(stmt);
    out->span = sqlite3_column_int64(stmt, 2);
    return NOERROR;
}

// Runs a statement on a mark of a level whose ?5 is a number: the mark's
// span, or what its span changes by.
STATUS StepForMark(Connection &c, const char *sql, NOTEID view, int level, const Place &mark,
                   int64_t number) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = PrepareForMark(c, sql, view, level, mark, &stmt))
        return status;
    StmtScope scope{stmt};
    sqlite3_bind_int64(stmt, 5, number);
    return c.Step(stmt);
}

STATUS SetSpan(Connection &c, NOTEID view, int level, const Mark &mark) {
    return StepForMark(c, kSetSpan, view, level, mark.place, mark.span);
}

STATUS InsertMark(Connection &c, NOTEID view, int level, const Mark &mark) {
    return StepForMark(c, kInsMark, view, level, mark.place, mark.span);
}

STATUS AddToPredecessor(Connection &c, NOTEID view, int level, const Place &place, int delta) {
    if (STATUS status = StepForMark(c, kAddToPredecessor, view, level, place, delta))
        return status;
    // Exactly one row must change; zero means the level has lost its head.
    return c.Changes() == 1 ? NOERROR : ERR_DB_DAMAGED;
}

// The entries in [from, to): below level 1 counted, above it the spans of
// the level below added up, whose marks tile that range when from and to
// are marks of that level.
STATUS EntriesBetween(Connection &c, NOTEID view, int levelBelow, const Place &from,
                      const Place &to, int64_t *out) {
    sqlite3_stmt *stmt = nullptr;
    // Level 0 has no rows in view_marks, so entries are counted one row each. Above it, level-1
    // marks of span 5 and 7 in [from, to) give 12.
    if (levelBelow == 0) {
        if (STATUS status = c.Prepare(kCountEntriesIn, &stmt))
            return status;
        sqlite3_bind_int64(stmt, 1, view);
        BindPlace(stmt, 2, from);
        BindPlace(stmt, 4, to);
    } else {
        if (STATUS status = PrepareForMark(c, kSumSpansIn, view, levelBelow, from, &stmt))
            return status;
        BindPlace(stmt, 5, to);
    }
    return QueryCount(c, stmt, out);
}

// Walks the marks of a level from `from` on, in order, until visit says
// stop (false). The mark handed over is one object, overwritten row by row.
template <class Visit>
STATUS WalkMarks(Connection &c, NOTEID view, int level, const Place &from, Visit &&visit) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = PrepareForMark(c, kSelMarksFrom, view, level, from, &stmt))
        return status;
    StmtScope scope{stmt};
    Mark mark;
    for (;;) {
        bool row = false;
        if (STATUS status = c.Step(stmt, &row))
            return status;
        if (!row)
            return NOERROR;
        // sqlite3_column_blob gives null for a zero-length value, such as the head's key, so that
        // case is assigned from an empty literal.
        const void *key = sqlite3_column_blob(stmt, 0);
        mark.place.key.assign(key != nullptr ? static_cast<const char *>(key) : "",
                              static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        mark.place.id = sqlite3_column_int64(stmt, 1);
        mark.span = sqlite3_column_int64(stmt, 2);
        if (!visit(mark))
            return NOERROR;
    }
}

std::string ViewProblem(const char *problem, NOTEID view) {
    char text[160];
    // snprintf cuts off any text that does not fit in 160 bytes.
    std::snprintf(text, sizeof text, "%s (view note ID 0x%X)", problem, view);
    return text;
}

// The marks of one view against its entries.
STATUS CheckView(Connection &c, NOTEID view, std::string *problem) {
    std::vector<Place> entries;
    // Entries come back sorted by key and note ID, which lower_bound and binary_search below rely
    // on.
    if (STATUS status = nsf::ForEachRow(
            c, kSelEntries, [&](sqlite3_stmt *stmt) { sqlite3_bind_int64(stmt, 1, view); },
            [&](sqlite3_stmt *stmt) -> STATUS {
                entries.push_back(RowPlace(stmt));
                return NOERROR;
            }))
        return status;
    std::vector<Mark> below;  // the marks of the level below, in order
    for (int level = 1; level <= kTopLevel; level++) {
        std::vector<Mark> marks;
        if (STATUS status = nsf::ForEachRow(
                c, kSelMarksOfLevel,
                [&](sqlite3_stmt *stmt) {
                    sqlite3_bind_int64(stmt, 1, view);
                    sqlite3_bind_int(stmt, 2, level);
                },
                [&](sqlite3_stmt *stmt) -> STATUS {
                    marks.push_back({RowPlace(stmt), sqlite3_column_int64(stmt, 2)});
                    return NOERROR;
                }))
            return status;
        // The first mark in order must be the head; a level with no rows fails here too.
        if (marks.empty() || !marks[0].place.key.empty() || marks[0].place.id != 0) {
            *problem = ViewProblem("a view index without its head mark", view);
            return ERR_DB_DAMAGED;
        }
        // Where each mark stands among the entries: the head before the first.
        std::vector<size_t> at(marks.size(), 0);
        for (size_t i = 1; i < marks.size(); i++) {
            const Place &place = marks[i].place;
            // lower_bound gives the first entry not before the mark; the mark is an entry only
            // when that entry is not greater than it.
            auto entry = std::lower_bound(entries.begin(), entries.end(), place);
            // Nesting: above level 1, every mark must also be a mark of the level below, searched
            // for in that level's sorted rows.
            const bool marked =
                level == 1 ||
                std::binary_search(below.begin(), below.end(), marks[i],
                                   [](const Mark &a, const Mark &b) { return a.place < b.place; });
            if (entry == entries.end() || place < *entry || !marked) {
                *problem = ViewProblem("a view mark that is no entry or no mark below", view);
                return ERR_DB_DAMAGED;
            }
            at[i] = static_cast<size_t>(entry - entries.begin());
        }
        // A mark's span must equal the entries from its index to the next mark's index, or to the
        // end for the last mark. With 40 entries and marks at 0 (head), 12 and 30, the spans must
        // be 12, 18 and 10.
        for (size_t i = 0; i < marks.size(); i++) {
            const size_t end = i + 1 < marks.size() ? at[i + 1] : entries.size();
            if (marks[i].span != static_cast<int64_t>(end - at[i])) {
                *problem = ViewProblem("a view mark whose count does not fit the entries", view);
                return ERR_DB_DAMAGED;
            }
        }
        // The next level's marks must nest in this one.
        below = std::move(marks);
    }
    return NOERROR;
}

}  // namespace

// Compares keys with std::string::compare and then note IDs. CheckView's searches assume this is
// the order the SQL queries return.
bool operator<(const Place &a, const Place &b) {
    const int order = a.key.compare(b.key);
    return order < 0 || (order == 0 && a.id < b.id);
}

STATUS InsertEntry(Connection &c, NOTEID view, const std::string &key, NOTEID id, bool *added) {
    bool changed = false;
    STATUS status = StepForEntry(c, kInsEntry, view, key, id, &changed);
    // When the step fails, *added stays false.
    if (added != nullptr)
        *added = changed;
    return status;
}

STATUS AddEntry(Connection &c, NOTEID view, const std::string &key, NOTEID id) {
    bool added = false;
    if (STATUS status = InsertEntry(c, view, key, id, &added))
        return status;
    // A duplicate leaves the marks alone, so adding the same entry twice counts it once.
    if (!added)
        return NOERROR;
    const Place entry{key, id};
    // The level comes from the hash, so the same entry always gets the same levels. RemoveEntry
    // reads the stored marks instead.
    const int level = LevelOf(key, id);
    // Bottom up: a new mark's span comes from the marks of the level below.
    for (int l = 1; l <= kTopLevel; l++) {
        // Above the entry's level there is no new mark; the mark whose run now holds the entry
        // grows by one.
        if (l > level) {
            if (STATUS status = AddToPredecessor(c, view, l, entry, 1))
                return status;
            continue;
        }
        Mark before;
        if (STATUS status = Predecessor(c, view, l, entry, &before))
            return status;
        int64_t kept = 0;
        // kept is the number of entries in before's run that come before the new entry; they stay
        // with before. The previous pass has already split level l-1 at the entry, so its spans in
        // [before, entry) stop there. Going top down, the l-1 predecessor's span would still reach
        // past the entry.
        if (STATUS status = EntriesBetween(c, view, l - 1, before.place, entry, &kept))
            return status;
        // The new mark takes the rest of the old run and itself. before.span 10 and kept 4 leave
        // before with 4 and give the new mark 10 + 1 - 4 = 7.
        const Mark mark{entry, before.span + 1 - kept};
        before.span = kept;
        if (STATUS status = SetSpan(c, view, l, before))
            return status;
        if (STATUS status = InsertMark(c, view, l, mark))
            return status;
    }
    return NOERROR;
}

STATUS RemoveEntry(Connection &c, NOTEID view, const std::string &key, NOTEID id) {
    bool removed = false;
    if (STATUS status = StepForEntry(c, kDelEntry, view, key, id, &removed))
        return status;
    // Removing an absent entry changes no marks.
    if (!removed)
        return NOERROR;
    sqlite3_stmt *stmt = nullptr;
    const Place entry{key, id};
    // Marks nest: the first level without this entry's mark ends them.
    bool marked = true;
    for (int l = 1; l <= kTopLevel; l++) {
        int64_t span = 0;
        if (marked) {
            if (STATUS status = PrepareForMark(c, kSelSpan, view, l, entry, &stmt))
                return status;
            StmtScope scope{stmt};
            // The row flag tells whether this level has a mark at the entry. Once it is false it
            // stays false, so higher levels skip the lookup.
            if (STATUS status = c.Step(stmt, &marked))
                return status;
            span = marked ? sqlite3_column_int64(stmt, 0) : 0;
        }
        if (!marked) {
            // With no mark here, the entry was in its predecessor's run, which shrinks by one.
            if (STATUS status = AddToPredecessor(c, view, l, entry, -1))
                return status;
            continue;
        }
        // The mark's entries, but for itself, go to the mark before it.
        Mark before;
        if (STATUS status = Predecessor(c, view, l, entry, &before))
            return status;
        // A predecessor span of 4 and a removed mark span of 7 give 4 + 7 - 1 = 10.
        before.span += span - 1;
        if (STATUS status = SetSpan(c, view, l, before))
            return status;
        if (STATUS status = PrepareForMark(c, kDelMark, view, l, entry, &stmt))
            return status;
        // Each prepared statement gets its own scope, since the same stmt variable is prepared
        // again on the next level.
        StmtScope scope{stmt};
        if (STATUS status = c.Step(stmt))
            return status;
    }
    return NOERROR;
}

STATUS MarkEntries(Connection &c, NOTEID view) {
    // The old marks go first, so this can run again on a view that is already marked.
    if (STATUS status = DropMarks(c, view))
        return status;
    // The mark of each level that the entries are being counted into.
    std::vector<Mark> open(kTopLevel + 1, Mark{kHead, 0});
    if (STATUS status = nsf::ForEachRow(
            c, kSelEntries, [&](sqlite3_stmt *stmt) { sqlite3_bind_int64(stmt, 1, view); },
            [&](sqlite3_stmt *stmt) -> STATUS {
                const Place entry = RowPlace(stmt);
                const int level = LevelOf(entry.key, entry.id);
                // An entry of level k closes the open mark of levels 1 to k, storing it with its
                // final span, and opens its own mark there with span 0. Index 0 of open is never
                // used.
                for (int l = 1; l <= level; l++) {
                    if (STATUS status = InsertMark(c, view, l, open[l]))
                        return status;
                    open[l] = Mark{entry, 0};
                }
                // Every level's open mark counts the entry, and a new mark counts itself. Entries
                // a (level 0), b (level 1), c (level 0) store head 1 and then b 2 at level 1,
                // while level 2 keeps head 3.
                for (int l = 1; l <= kTopLevel; l++)
                    open[l].span++;
                return NOERROR;
            }))
        return status;
    // The last open mark of each level is stored after the pass. In an empty view that is the head
    // with span 0, so every level still has its head.
    for (int l = 1; l <= kTopLevel; l++) {
        if (STATUS status = InsertMark(c, view, l, open[l]))
            return status;
    }
    return NOERROR;
}

STATUS DropMarks(Connection &c, NOTEID view) {
    return nsf::ExecForNote(c, kDelMarksOfView, view);
}

STATUS CountEntries(Connection &c, NOTEID view, int64_t *out) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSumTop, &stmt))
        return status;
    StmtScope scope{stmt};
    sqlite3_bind_int64(stmt, 1, view);
    // Every level's spans add up to the number of entries; the top level has the fewest rows, so
    // it is the one summed.
    sqlite3_bind_int(stmt, 2, kTopLevel);
    bool row = false;
    if (STATUS status = c.Step(stmt, &row))
        return status;
    if (!row || sqlite3_column_int64(stmt, 1) == 0)
        return ERR_DB_DAMAGED;  // a built view has its head marks
    *out = sqlite3_column_int64(stmt, 0);
    return NOERROR;
}

STATUS CountBefore(Connection &c, NOTEID view, const Place &bound, int64_t *out) {
    // From the top down: the spans of the marks before the bound but the
    // last, whose span may reach past it; the level below goes on from it.
    Place start = kHead;
    int64_t counted = 0;
    for (int l = kTopLevel; l >= 1; l--) {
        sqlite3_stmt *stmt = nullptr;
        if (STATUS status = PrepareForMark(c, kSelLastBefore, view, l, start, &stmt))
            return status;
        StmtScope scope{stmt};
        BindPlace(stmt, 5, bound);
        bool row = false;
        if (STATUS status = c.Step(stmt, &row))
            return status;
        if (!row)
            continue;  // the bound stands before every entry
        Place last = RowPlace(stmt);
        if (last < start)
            return ERR_DB_DAMAGED;  // start is no mark of this level
        // Column 3 is the sum of the spans from start up to the bound; removing the last mark's
        // own span leaves the entries before that mark. Head 100 and M 50 give 150 - 50 = 100, and
        // the next level goes on from M.
        counted += sqlite3_column_int64(stmt, 3) - sqlite3_column_int64(stmt, 2);
        // By nesting, last is also a mark of every lower level, so the next level's sum can start
        // there.
        start = std::move(last);
    }
    int64_t below = 0;
    // What is left is at most one level-1 run, counted entry by entry from start.
    if (STATUS status = EntriesBetween(c, view, 0, start, bound, &below))
        return status;
    *out = counted + below;
    return NOERROR;
}

STATUS EntriesIn(Connection &c, NOTEID view, const Place &from, const Place &to, int64_t limit,
                 std::vector<Place> *out) {
    // Reads entries directly, without marks: from inclusive, to exclusive, at most limit rows.
    return ReadPlaces(
        c, kSelEntriesIn, view, from,
        [&](sqlite3_stmt *stmt) {
            BindPlace(stmt, 4, to);
            sqlite3_bind_int64(stmt, 6, limit);
        },
        out);
}

STATUS EntryAt(Connection &c, NOTEID view, int64_t place, Place *out) {
    // Places count from 1; 0 or less names no entry.
    if (place < 1)
        return ERR_DB_DAMAGED;
    Place start = kHead;
    int64_t skip = place - 1;  // entries from start up to the one asked for
    for (int l = kTopLevel; l >= 1; l--) {
        bool found = false;
        if (STATUS status = WalkMarks(c, view, l, start, [&](const Mark &mark) {
                // A mark whose whole run comes before the wanted entry is skipped. The first run
                // that reaches it becomes the start for the level below, with skip now counted
                // from there. Level-1 marks head 15 and A 16 with place 20: skip 19 drops to 4,
                // and A's 16 is more than 4.
                if (mark.span <= skip) {
                    skip -= mark.span;
                    return true;
                }
                start = mark.place;
                found = true;
                return false;
            }))
            return status;
        if (!found)
            return ERR_DB_DAMAGED;  // the spans promised more entries
    }
    // Start is an entry or the head, so OFFSET skip and LIMIT 1 read exactly the entry asked for;
    // in the example above, the fifth entry read from A.
    std::vector<Place> found;
    if (STATUS status = ReadPlaces(
            c, kSelEntriesUp, view, start,
            [&](sqlite3_stmt *stmt) {
                sqlite3_bind_int64(stmt, 4, 1);
                sqlite3_bind_int64(stmt, 5, skip);
            },
            &found))
        return status;
    // No row means the spans counted an entry that is not there.
    if (found.empty())
        return ERR_DB_DAMAGED;
    *out = std::move(found[0]);
    return NOERROR;
}

STATUS EntriesFrom(Connection &c, NOTEID view, const Place &from, bool forward, int64_t count,
                   std::vector<Place> *out) {
    return ReadPlaces(
        c, forward ? kSelEntriesUp : kSelEntriesDown, view, from,
        [&](sqlite3_stmt *stmt) {
            sqlite3_bind_int64(stmt, 4, count);
            // Only the forward query has ?5. It is 0, so the read starts at from, or at the first
            // entry after it when from is a bound.
            if (forward)
                sqlite3_bind_int64(stmt, 5, 0);
        },
        out);
}

STATUS CheckMarks(Connection &c, std::string *problem) {
    std::vector<NOTEID> built;
    // Only views that have a views row, that is, built ones, are checked.
    if (STATUS status = nsf::ForEachRow(c, kSelBuiltViews, [&](sqlite3_stmt *stmt) -> STATUS {
            built.push_back(static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)));
            return NOERROR;
        }))
        return status;
    // Stops at the first damaged view, whose text stays in *problem.
    for (NOTEID view : built) {
        if (STATUS status = CheckView(c, view, problem))
            return status;
    }
    return NOERROR;
}

}  // namespace views
}  // namespace notes_internal
