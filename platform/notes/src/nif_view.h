// The view engine: the index of each view of a database (nif.h), kept by an
// indexer over the store (nsf_indexers.h), and what its readers (the
// collections, the directory) read of it.
//
// Tables (schema steps 5 and 7):
//   views(view_id, selection, key_formula, built)
//        one row per view whose index is built: its formulas as they were
//        when it was built (selection NULL: every document), and `built`,
//        the change counter up to which the index is current. Every write
//        moves `built` of each view that was current before it to the
//        write's change number, so a view whose `built` is below the
//        counter missed a write: its next reader builds it anew.
//   view_entries(view_id, key, note_id)
//        the entries of the built views, the key as its collation key
//        (collation.h); the primary key is the view's order.
//   view_marks(view_id, level, key, note_id, span)
//        counts over each built view's entries (nif_marks.h), kept with
//        them, through which a reader finds a place.
// A save or deletion of a view's design note drops its row, its entries
// and its marks, and so does the save of any note that stands under a
// view's ID: the next reader builds the view from its note as it then is.
// A save of a document changes only the entries whose keys it changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "nif_marks.h"
#include "nsf_sql.h"
#include "nsf_store.h"

namespace notes_internal {
namespace views {

// What a reader's body gives when a view it reads is not current. Never
// leaves the library: ReadCurrent builds the view and runs the body again.
constexpr STATUS kViewStale = 0x3FFF;

// Within a read transaction: NOERROR when the view's index is current,
// kViewStale when it is not built or missed a write.
STATUS CheckCurrent(nsf::Connection &c, NOTEID view);

// Builds the view's index in a write transaction of its own, unless it is
// current there (always when rebuild is set). ERR_INVALID_NOTE and
// ERR_NOTE_DELETED for the view's note, ERR_NOT_A_VIEW, ERR_VIEW_FORMULA.
STATUS Build(nsf::DbFile &file, NOTEID view, bool rebuild);

// Runs attempt until it runs with every view it reads current: an attempt
// that finds a view stale sets *stale to it and returns kViewStale; the view
// is then built and the attempt runs again. ERR_DB_BUSY when the views keep
// changing under it.
STATUS UntilCurrent(nsf::DbFile &file, const std::function<STATUS(NOTEID *stale)> &attempt);

// Runs body on a read snapshot of the file until it runs with every view
// it reads current: a body that finds a view stale (CheckCurrent) sets
// *stale to it and returns kViewStale; the view is then built and the body
// runs again on a new snapshot. ERR_DB_BUSY when the views keep changing
// under it.
STATUS ReadCurrent(nsf::DbFile &file,
                   const std::function<STATUS(nsf::Connection &c, NOTEID *stale)> &body);

// The documents whose entries have that collation key, in note ID order.
STATUS EntriesWithKey(nsf::Connection &c, NOTEID view, const std::string &key,
                      std::vector<NOTEID> *out);
// The first of them; 0 when there is none.
STATUS FirstWithKey(nsf::Connection &c, NOTEID view, const std::string &key, NOTEID *out);

// An open view: a read transaction on a pooled connection of its own, held
// until the snapshot is dropped, so that every read sees the view as it was
// when it was taken, whatever is written meanwhile, here or in another
// process. Reads go through the marks: only the entries asked for are read,
// and a place is found in steps that grow with the logarithm of the view's
// size. One caller at a time. A forked process that inherits a snapshot
// never touches its parent's connection: it takes one of its own, on the
// view as it stands then.
class Snapshot {
  public:
    ~Snapshot();
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;

    // The view as it stands, built first when it is not current; *unid
    // (may be null) gets its note's UNID. The errors of Build.
    static STATUS Take(const std::shared_ptr<nsf::DbFile> &file, NOTEID view, UNID *unid,
                       std::unique_ptr<Snapshot> *out);

    // The number of entries.
    STATUS Count(size_t *out);
    // The entries whose key is that collation key, or begins with it
    // (prefix): *first gets the place of the first (counted from 1), 0 when
    // there is none, *count their number.
    STATUS Find(const std::string &key, bool prefix, size_t *first, size_t *count);
    // The note IDs of count entries from the place `from` (1 to Count()),
    // forward or backward, which the view must hold.
    STATUS Read(size_t from, bool forward, size_t count, std::vector<NOTEID> *out);

  private:
    Snapshot(std::shared_ptr<nsf::DbFile> file, NOTEID view);
    STATUS Begin(UNID *unid);
    STATUS Usable();

    std::shared_ptr<nsf::DbFile> file_;
    NOTEID view_;
    std::unique_ptr<nsf::Connection> c_;
    int pid_ = 0;  // the process that took the snapshot
    int64_t count_ = -1;
    // The entries last found or read, in the view's order, from the place
    // windowPlace_ on: a read of them, or of the entries just beyond, needs
    // no search.
    std::vector<Place> window_;
    size_t windowPlace_ = 0;
};

// The first item of a note whose name has that collation key: its type and
// bytes (after the type word). *found false when the note has none.
STATUS ItemValue(nsf::Connection &c, NOTEID id, const std::string &nameKey, bool *found, WORD *type,
                 std::string *bytes);

}  // namespace views
}  // namespace notes_internal
