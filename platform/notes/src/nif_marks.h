// The marks of the view indexes: counts over a view's entries, so that a
// reader finds how many entries stand before a key, or which entry stands
// at a place, in steps that grow with the logarithm of the view's size
// instead of reading every entry before it.
//
// Each entry has a level from 0 to kTopLevel, taken from a hash of its key
// and note ID: 1 or more for about one entry in 16, 2 or more for one in
// 256, and so on. The marks of a level L (1 to kTopLevel) are the entries
// of level L or more, and a head mark (key X'', note ID 0), which stands
// before every entry. Table view_marks(view_id, level, key, note_id, span)
// has one row per mark and level; its span is the number of entries from
// the mark (itself included; the head is no entry) up to the next mark of
// that level. So the spans of every level add up to the size of the view,
// a mark of a level is one of every level below, and between two marks of
// a level stand about 16 marks of the level below (16 entries below level
// 1): a reader walks about 16 rows a level, from the top down.
//
// Only that nesting and the spans make the counts right; the hash only
// keeps the levels even. Marks are ordered as entries are: by key (the
// collation key, compared as bytes), then note ID.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global.h"
#include "nsf_sql.h"

namespace notes_internal {
namespace views {

constexpr int kTopLevel = 5;

// A place in a view's order: an entry (its key and note ID), or a bound
// between entries: (key, 0) stands before every entry of that key,
// (key, kAfterKey) after them.
struct Place {
    std::string key;
    int64_t id = 0;
};
constexpr int64_t kAfterKey = int64_t{1} << 32;

bool operator<(const Place &a, const Place &b);

// In the write transaction that changes the index. Stores an entry alone,
// without marks (a build, which marks its entries after); nothing when the
// view has it. *added (may be null) tells whether it was stored.
STATUS InsertEntry(nsf::Connection &c, NOTEID view, const std::string &key, NOTEID id,
                   bool *added = nullptr);
// Adds an entry and keeps the marks; nothing when the view has the entry.
STATUS AddEntry(nsf::Connection &c, NOTEID view, const std::string &key, NOTEID id);
// Removes an entry and keeps the marks; nothing when the view lacks it.
STATUS RemoveEntry(nsf::Connection &c, NOTEID view, const std::string &key, NOTEID id);
// Marks a view's entries anew (a build stores the entries alone first).
STATUS MarkEntries(nsf::Connection &c, NOTEID view);
// Drops a view's marks.
STATUS DropMarks(nsf::Connection &c, NOTEID view);

// Readers, within a read transaction on a view that is current. Marks that
// do not fit the entries give ERR_DB_DAMAGED.
// The number of entries.
STATUS CountEntries(nsf::Connection &c, NOTEID view, int64_t *out);
// The number of entries before a place.
STATUS CountBefore(nsf::Connection &c, NOTEID view, const Place &bound, int64_t *out);
// Up to limit entries in [from, to), in order.
STATUS EntriesIn(nsf::Connection &c, NOTEID view, const Place &from, const Place &to, int64_t limit,
                 std::vector<Place> *out);
// The entry at a place counted from 1, which must be at most the number of
// entries.
STATUS EntryAt(nsf::Connection &c, NOTEID view, int64_t place, Place *out);
// Up to count entries, from the place `from` on (itself when it is an
// entry), forward or backward; fewer when the view ends.
STATUS EntriesFrom(nsf::Connection &c, NOTEID view, const Place &from, bool forward, int64_t count,
                   std::vector<Place> *out);

// For the check of a whole file: ERR_DB_DAMAGED, with *problem, when the
// marks of a built view do not fit its entries.
STATUS CheckMarks(nsf::Connection &c, std::string *problem);

}  // namespace views
}  // namespace notes_internal
