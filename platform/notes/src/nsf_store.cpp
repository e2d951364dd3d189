/*
 * Stores notes in a SQLite file and manages that file's connections. Transaction wraps one write
 * transaction on a Connection. It reads the note-ID and change counters from dbinfo once, keeps
 * them in memory and writes them back at Commit. Each save or delete goes through the indexers
 * before and after the row writes. DbFile opens, checks, caches, creates and pools connections for
 * one path. Its read helpers take a pooled connection through WithConnection, and those reading
 * several rows take a snapshot through Read. The first failure inside a Transaction blocks its
 * later writes and its Commit, so the destructor rolls everything back.
 */
#include "nsf_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>

#include "collation.h"
#include "nsf_indexers.h"
#include "nsf_internal.h"
#include "nsf_newfile.h"
#include "nsf_note.h"
#include "nsf_schema.h"
#include "nsf_sql.h"
#include "os_error.h"

namespace notes_internal {
namespace nsf {

namespace {

// Puts Innards[1] in the high 32 bits and Innards[0] in the low ones. For example, Innards[0]=5
// and Innards[1]=2 give 2·2^32+5 = 8589934597. The cast to signed keeps all 64 bits, so UnpackTime
// gets the same pair back.
int64_t PackTime(const TIMEDATE &t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.Innards[1]) << 32) | t.Innards[0]);
}

// Goes through uint64_t so that a negative stored value splits into the same two words that
// PackTime packed.
TIMEDATE UnpackTime(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    TIMEDATE t;
    t.Innards[0] = static_cast<DWORD>(u & 0xFFFFFFFFu);
    t.Innards[1] = static_cast<DWORD>(u >> 32);
    return t;
}

// The File half is 64 random bits and the Note half is the current time. The generator is per
// thread and seeded again in each process, so a forked child does not repeat its parent's stream.
UNID RandomUnid() {
    // Reseeded in a forked child, so that two processes never share a stream.
    thread_local std::mt19937_64 generator;
    // No process has the ID 0, so the first call in each thread always seeds the generator.
    thread_local pid_t seededFor = 0;
    if (seededFor != getpid()) {
        std::random_device device;
        std::seed_seq seed{
            device(), device(), static_cast<unsigned>(getpid()),
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
        generator.seed(seed);
        seededFor = getpid();
    }
    // The low 32 bits of the draw go to Innards[0] and the high 32 bits to Innards[1].
    uint64_t file = generator();
    UNID unid;
    unid.File.Innards[0] = static_cast<DWORD>(file);
    unid.File.Innards[1] = static_cast<DWORD>(file >> 32);
    unid.Note = NowTimedate();
    return unid;
}

// Statements, kept prepared per connection (keyed by their address).
const char kSelBuild[] = "SELECT value FROM dbinfo WHERE key='build'";
const char kSetBuild[] = "UPDATE dbinfo SET value=?1 WHERE key='build'";
const char kSelNextId[] = "SELECT value FROM dbinfo WHERE key='next_note_id'";
const char kSetNextId[] = "UPDATE dbinfo SET value=?1 WHERE key='next_note_id'";
const char kSelChanges[] = "SELECT value FROM dbinfo WHERE key='changes'";
const char kSetChanges[] = "UPDATE dbinfo SET value=?1 WHERE key='changes'";
// Seeds next_note_id with 4, so the first NewNoteId gives 4, then 8, 12 and so on.
const char kInsDbinfo[] =
    "INSERT INTO dbinfo(key, value) VALUES('build', ?1), ('class', ?2), ('next_note_id', 4)";
// Column order is the one ReadNoteHeader reads by index, 0 to 6. A change here must be made there
// too.
const char kSelNote[] =
    "SELECT unid, seq, seq_time, note_class, flags, modified, deleted FROM notes"
    " WHERE note_id=?1";
const char kSelItems[] = "SELECT name, type, flags, value FROM items WHERE note_id=?1 ORDER BY pos";
const char kSelSeq[] = "SELECT seq, deleted, unid FROM notes WHERE note_id=?1";
// ?3 fills both seq_time and modified with the same time. changed takes the transaction's change
// number.
const char kUpdNote[] =
    "UPDATE notes SET seq=?2, seq_time=?3, note_class=?4, flags=?5, modified=?3, changed=?6"
    " WHERE note_id=?1";
// The parameters are bound out of order. modified (?3) is always the time of the save, while
// seq_time (?8) may be an imported time.
const char kInsNote[] =
    "INSERT INTO notes(note_id, unid, seq, seq_time, note_class, flags, modified, changed)"
    " VALUES(?1, ?2, ?7, ?8, ?4, ?5, ?3, ?6)";
// Keeps the row as a stub with deleted=1, so the UNID and ID stay taken. The items are deleted by
// a separate statement.
const char kStubNote[] =
    "UPDATE notes SET deleted=1, seq=?2, seq_time=?3, modified=?3, changed=?4 WHERE note_id=?1";
const char kSelUnid[] = "SELECT 1 FROM notes WHERE unid=?1";
const char kDelItems[] = "DELETE FROM items WHERE note_id=?1";
const char kInsItem[] =
    "INSERT INTO items(note_id, pos, type, flags, value, name, name_key)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
const char kSelItemRows[] =
    "SELECT pos, name, type, flags, value FROM items WHERE note_id=?1 ORDER BY pos";
const char kUpdItem[] =
    "UPDATE items SET type=?3, flags=?4, value=?5, name=?6, name_key=?7"
    " WHERE note_id=?1 AND pos=?2";
const char kUpdItemValue[] =
    "UPDATE items SET type=?3, flags=?4, value=?5 WHERE note_id=?1 AND pos=?2";
// Removes stored rows from a position onward. Used when a note shrinks or its positions are not
// contiguous.
const char kDelItemsFrom[] = "DELETE FROM items WHERE note_id=?1 AND pos>=?2";
const char kSelIds[] = "SELECT note_id FROM notes ORDER BY note_id";
const char kSelClass[] = "SELECT value FROM dbinfo WHERE key='class'";
const char kSelByUnid[] = "SELECT note_id, deleted FROM notes WHERE unid=?1";
const char kSelProfileOf[] = "SELECT name_key, user_key FROM profiles WHERE note_id=?1";
// Matches a note if any bit of its class is in the mask, so a mask of 0 matches nothing. Stubs are
// excluded.
const char kSelLiveIds[] =
    "SELECT note_id FROM notes WHERE deleted=0 AND (note_class & ?1)<>0 ORDER BY note_id";

// A stored note read whole, with items that its SaveItems point into.
struct LoadedNote {
    // The header as ReadNoteHeader filled it.
    StoredNote header;
    // Parallel vectors: entry i of each describes item i, in position order.
    std::vector<std::string> names, keys, values;
    std::vector<WORD> types, flags;
    std::vector<SaveItem> items;

    // Call only after the last push_back. Growing the vectors may move the strings, and items
    // would then no longer point at them.
    void Link() {
        items.clear();
        for (size_t i = 0; i < names.size(); i++)
            items.push_back({&names[i], &keys[i], types[i], flags[i],
                             reinterpret_cast<const unsigned char *>(values[i].data()),
                             values[i].size()});
    }
};

// Makes of new files in this process, and the sweeps of what dead makes
// left: a sweep removes this process's own temporary names without asking
// their lock, so it must not run beside a make of this process. Recursive:
// a make's fill may open another database.
std::recursive_mutex &MakesMutex() {
    // Allocated and never freed, so it stays usable while static objects are destroyed at exit.
    static auto *mutex = new std::recursive_mutex;
    return *mutex;
}
// The files whose leftovers this process has swept away at their first open
// (under MakesMutex).
std::set<std::string> &Swept() {
    // Holds absolute paths. It is cleared by ForgetAll, so a later open sweeps again.
    static auto *swept = new std::set<std::string>;
    return *swept;
}

}  // namespace

// Note images

bool NoteImage::FindItem(const char *name, size_t nameLength, WORD *type,
                         const unsigned char **bytes, size_t *size) const {
    // A linear scan comparing by collation, not bytes. With duplicate names the first item wins.
    for (const SaveItem &item : items_) {
        if (CollationEqual(name, nameLength, item.name->data(), item.name->size())) {
            *type = item.type;
            *bytes = item.value;
            *size = item.size;
            return true;
        }
    }
    // On a miss the out parameters are not touched.
    return false;
}

// Copies of notes

void NoteCopy::Add(const unsigned char *name, size_t nameLen, WORD type, WORD itemFlags,
                   const unsigned char *value, size_t size) {
    // Keeps the collation key beside each name, so SetText can match names by key rather than
    // bytes.
    const char *text = reinterpret_cast<const char *>(name);
    names.emplace_back(text, nameLen);
    keys.push_back(CollationKey(text, nameLen));
    types.push_back(type);
    flags.push_back(itemFlags);
    values.emplace_back(reinterpret_cast<const char *>(value), size);
}

// Matches names by collation key. The first match becomes TYPE_TEXT with the new text, keeping its
// own name and flags. Every later match is removed. For example, keys [A, B, A] with name A leave
// [A(text), B]. With no match, a summary text item is appended.
void NoteCopy::SetText(const std::string &name, const std::string &text) {
    const std::string key = CollationKey(name);
    bool set = false;
    for (size_t i = 0; i < keys.size();) {
        if (keys[i] != key) {
            i++;
            continue;
        }
        if (!set) {
            types[i] = TYPE_TEXT;
            values[i] = text;
            set = true;
            i++;
            continue;
        }
        // No i++ after an erase: the next entry has moved into slot i.
        names.erase(names.begin() + i);
        keys.erase(keys.begin() + i);
        types.erase(types.begin() + i);
        flags.erase(flags.begin() + i);
        values.erase(values.begin() + i);
    }
    if (!set)
        Add(reinterpret_cast<const unsigned char *>(name.data()), name.size(), TYPE_TEXT,
            ITEM_SUMMARY, reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

// The request points into this copy's vectors and strings, so the copy must outlive the request's
// use and must not gain items meanwhile.
void NoteCopy::Fill(SaveRequest *request) const {
    request->note = header;
    request->items.clear();
    for (size_t i = 0; i < names.size(); i++)
        request->items.push_back({&names[i], &keys[i], types[i], flags[i],
                                  reinterpret_cast<const unsigned char *>(values[i].data()),
                                  values[i].size()});
    // Profile keys go out only for profile notes; otherwise the pointers are null.
    request->profileKey = isProfile ? &profileKey : nullptr;
    request->profileUserKey = isProfile ? &profileUserKey : nullptr;
}

// Reading notes

namespace {}  // namespace

// A deleted stub is returned normally with deleted set. A missing row gives ERR_INVALID_NOTE.
STATUS ReadNoteHeader(Connection &c, NOTEID id, StoredNote *note) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSelNote, &stmt))
        return status;
    StmtScope scope{stmt};
    sqlite3_bind_int64(stmt, 1, id);
    bool row = false;
    if (STATUS status = c.Step(stmt, &row))
        return status;
    if (!row)
        return ERR_INVALID_NOTE;
    // The ID is set before the UNID check, so on ERR_DB_DAMAGED the output is partly filled.
    note->id = id;
    // The stored UNID blob must be exactly sizeof(UNID) bytes before it is copied.
    if (sqlite3_column_bytes(stmt, 0) != sizeof(UNID))
        return ERR_DB_DAMAGED;
    std::memcpy(&note->unid, sqlite3_column_blob(stmt, 0), sizeof(UNID));
    note->seq = static_cast<DWORD>(sqlite3_column_int64(stmt, 1));
    note->seqTime = UnpackTime(sqlite3_column_int64(stmt, 2));
    note->noteClass = static_cast<WORD>(sqlite3_column_int(stmt, 3));
    note->flags = static_cast<WORD>(sqlite3_column_int(stmt, 4));
    note->modified = UnpackTime(sqlite3_column_int64(stmt, 5));
    note->deleted = sqlite3_column_int(stmt, 6) != 0;
    return NOERROR;
}

// Sends items to the sink one at a time in pos order. A non-zero sink status stops the walk and is
// returned. A stub gives ERR_NOTE_DELETED and no items.
STATUS ReadNoteRows(Connection &c, NOTEID id, StoredNote *note, const ItemSink &sink) {
    if (STATUS status = ReadNoteHeader(c, id, note))
        return status;
    if (note->deleted)
        return ERR_NOTE_DELETED;
    return ForEachRow(
        c, kSelItems, [&](sqlite3_stmt *stmt) { sqlite3_bind_int64(stmt, 1, id); },
        [&](sqlite3_stmt *stmt) -> STATUS {
            // These pointers belong to SQLite and stay valid only until the next step, so the sink
            // must copy what it keeps. An empty name or value may come with a null pointer and
            // size 0.
            const void *name = sqlite3_column_blob(stmt, 0);
            size_t nameLen = static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
            const void *value = sqlite3_column_blob(stmt, 3);
            size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, 3));
            return sink(static_cast<const unsigned char *>(name), nameLen,
                        static_cast<WORD>(sqlite3_column_int(stmt, 1)),
                        static_cast<WORD>(sqlite3_column_int(stmt, 2)),
                        static_cast<const unsigned char *>(value), size);
        });
}

// Transactions

STATUS TxnContext::LoadCounters() {
    // Reads both counters once per transaction. After that they live in memory and only Commit
    // writes them back. A missing dbinfo row gives ERR_DB_DAMAGED through QueryInt.
    if (countersLoaded_)
        return NOERROR;
    if (STATUS status = QueryInt(*c_, kSelNextId, &nextId_))
        return status;
    if (STATUS status = QueryInt(*c_, kSelChanges, &changes_))
        return status;
    countersLoaded_ = true;
    return NOERROR;
}

// The current change number, without taking a new one. RebuildIndex uses it to stamp the index.
STATUS TxnContext::Counter(int64_t *out) {
    if (STATUS status = LoadCounters())
        return status;
    *out = changes_;
    return NOERROR;
}

// Hands each live note of the classes in the mask, in ascending ID order, to visit as a whole
// image. A non-zero status from visit stops the walk and is returned.
STATUS TxnContext::ForEachNote(WORD classMask,
                               const std::function<STATUS(const NoteImage &)> &visit) {
    // The IDs first: the visit may write while no statement reads notes.
    std::vector<NOTEID> ids;
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c_->Prepare(kSelLiveIds, &stmt))
        return status;
    {
        StmtScope scope{stmt};
        // The mask works as in kSelLiveIds: any shared bit.
        sqlite3_bind_int(stmt, 1, classMask);
        for (;;) {
            bool row = false;
            if (STATUS status = c_->Step(stmt, &row))
                return status;
            if (!row)
                break;
            ids.push_back(static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)));
        }
    }
    for (NOTEID id : ids) {
        // A new LoadedNote for each note. The image passed to visit points into it, so it is valid
        // only during that call.
        LoadedNote note;
        STATUS status =
            ReadNoteRows(*c_, id, &note.header,
                         [&](const unsigned char *name, size_t nameLen, WORD type, WORD flags,
                             const unsigned char *value, size_t size) {
                             const char *text = reinterpret_cast<const char *>(name);
                             note.names.emplace_back(text, nameLen);
                             note.keys.push_back(CollationKey(text, nameLen));
                             note.types.push_back(type);
                             note.flags.push_back(flags);
                             note.values.emplace_back(reinterpret_cast<const char *>(value), size);
                             return static_cast<STATUS>(NOERROR);
                         });
        if (status != NOERROR)
            return status;
        // Linked only once every row has been appended, so the pointers stay valid.
        note.Link();
        if (STATUS visited = visit(NoteImage(note.header, note.items, false)))
            return visited;
    }
    return NOERROR;
}

// The connection is taken from the file's pool in Begin, not here.
Transaction::Transaction(DbFile &file) : file_(&file) {}

// Borrows the connection. owned_ stays empty, so the destructor returns nothing to a pool.
Transaction::Transaction(Connection &connection) {
    c_ = &connection;
}

// Rolls back anything not committed. A failed Commit leaves open_ set, so this path also undoes
// it.
Transaction::~Transaction() {
    if (open_)
        c_->Rollback();
    if (owned_)
        file_->Release(std::move(owned_));
}

// Refused while open, after a recorded failure, or while a file-based transaction still holds its
// connection. A failure of Acquire or BEGIN is recorded, so every later call is refused too.
STATUS Transaction::Begin() {
    if (open_ || failed_ != NOERROR || (file_ != nullptr && owned_))
        return ERR_INVALID_HANDLE;  // one transaction per object
    if (file_ != nullptr) {
        if (STATUS status = file_->Acquire(&owned_))
            return failed_ = status;
        c_ = owned_.get();
    }
    if (STATUS status = c_->Begin(true))
        return failed_ = status;
    open_ = true;
    return NOERROR;
}

// ERR_INVALID_HANDLE before Begin and after Commit. Otherwise the first recorded failure, or
// NOERROR.
STATUS Transaction::Usable() const {
    if (!open_)
        return ERR_INVALID_HANDLE;
    return failed_;
}

// Keeps only the first failure and passes the status through unchanged. After it, Usable refuses
// further saves, deletes, reads and Commit.
STATUS Transaction::Failed(STATUS status) {
    if (status != NOERROR && failed_ == NOERROR)
        failed_ = status;
    return status;
}

// Increments in memory. For example, changes_ 41 gives 42. The flag makes Commit write the
// counters back.
STATUS Transaction::NextChange(int64_t *out) {
    if (STATUS status = LoadCounters())
        return status;
    *out = ++changes_;
    countersChanged_ = true;
    return NOERROR;
}

// Hands out nextId_ and then adds 4. A value outside the range checked here counts as a damaged
// file. An ID taken by a save that later fails is undone by the rollback.
STATUS Transaction::NewNoteId(NOTEID *out) {
    if (STATUS status = LoadCounters())
        return status;
    if (nextId_ <= 0 || nextId_ >= 0x7FFFFFF0)
        return ERR_DB_DAMAGED;
    *out = static_cast<NOTEID>(nextId_);
    nextId_ += 4;
    countersChanged_ = true;
    return NOERROR;
}

// A failure in SaveOne is recorded, which blocks Commit.
STATUS Transaction::SaveNote(SaveRequest *request) {
    if (STATUS status = Usable())
        return status;
    return Failed(SaveOne(request));
}

STATUS Transaction::DeleteNote(NOTEID id, StoredNote *result) {
    if (STATUS status = Usable())
        return status;
    return Failed(DeleteOne(id, result));
}

// A read failure is not recorded, so a missing note does not block the transaction.
STATUS Transaction::ReadNote(NOTEID id, StoredNote *note, const ItemSink &sink) {
    if (STATUS status = Usable())
        return status;
    return ReadNoteRows(*c_, id, note, sink);
}

// Takes the first match reported by LookupDesign.
STATUS Transaction::FindDesign(WORD noteClass, const char *name, size_t length, NOTEID *out) {
    if (STATUS status = Usable())
        return status;
    std::vector<DbFile::DesignMatch> matches;
    if (STATUS status = LookupDesign(*c_, noteClass, name, length, false, &matches))
        return status;
    *out = matches.front().id;
    return NOERROR;
}

// An unknown indexer gives ERR_BAD_PARAM without blocking the transaction. The current change
// number, without an increment, goes into change_ before Rebuild, and then the index is marked
// built.
STATUS Transaction::RebuildIndex(const char *name) {
    if (STATUS status = Usable())
        return status;
    Indexer *indexer = FindIndexer(name);
    if (indexer == nullptr)
        return ERR_BAD_PARAM;
    if (STATUS status = Failed(Counter(&change_)))
        return status;
    if (STATUS status = Failed(indexer->Rebuild(*this)))
        return status;
    return Failed(SetIndexBuilt(*this, name));
}

// Rebuilds each indexer whose build record is not whole, in Indexers() order, and stops at the
// first error.
STATUS Transaction::RebuildStaleIndexes() {
    if (STATUS status = Usable())
        return status;
    for (Indexer *indexer : Indexers()) {
        bool whole = false;
        int64_t builtAt = 0;
        if (STATUS status = Failed(IndexBuiltAt(*c_, indexer->Name(), &whole, &builtAt)))
            return status;
        if (whole)
            continue;
        if (STATUS status = RebuildIndex(indexer->Name()))
            return status;
    }
    return NOERROR;
}

// Both counter rows are written whenever either changed. open_ is cleared only after a successful
// COMMIT. Any failure leaves the transaction open and recorded, for the destructor to roll back.
STATUS Transaction::Commit() {
    if (STATUS status = Usable())
        return status;
    if (countersChanged_) {
        const std::pair<const char *, int64_t> writes[] = {{kSetNextId, nextId_},
                                                           {kSetChanges, changes_}};
        for (const auto &write : writes) {
            sqlite3_stmt *stmt = nullptr;
            if (STATUS status = Failed(c_->Prepare(write.first, &stmt)))
                return status;
            StmtScope scope{stmt};
            sqlite3_bind_int64(stmt, 1, write.second);
            if (STATUS status = Failed(c_->Step(stmt)))
                return status;
        }
    }
    if (STATUS status = Failed(c_->Commit()))
        return status;
    open_ = false;
    return NOERROR;
}

// The order is: indexers' BeforeSave, a new change number, the note row (update or insert), the
// items, then the indexers' OnSave. Any error returns at once, and the caller's transaction
// records it.
STATUS Transaction::SaveOne(SaveRequest *request) {
    StoredNote note = request->note;
    for (Indexer *indexer : Indexers()) {
        NOTEID claim = 0;
        if (STATUS status = indexer->BeforeSave(*this, *request, &claim))
            return status;
        // An indexer may turn a request without an ID into a save of an existing note. Only the
        // first non-zero claim counts.
        if (claim != 0 && note.id == 0)
            note.id = claim;
    }
    const bool isNew = note.id == 0;
    const TIMEDATE now = NowTimedate();
    int64_t change = 0;
    // Drawn before the row is written, because the row's changed column needs it.
    if (STATUS status = NextChange(&change))
        return status;
    sqlite3_stmt *stmt = nullptr;

    if (!isNew) {
        if (STATUS status = c_->Prepare(kSelSeq, &stmt))
            return status;
        StmtScope scope{stmt};
        sqlite3_bind_int64(stmt, 1, note.id);
        bool row = false;
        if (STATUS status = c_->Step(stmt, &row))
            return status;
        if (!row)
            return ERR_INVALID_NOTE;
        // A deleted stub cannot be saved again.
        if (sqlite3_column_int(stmt, 1) != 0)
            return ERR_NOTE_DELETED;
        DWORD stored = static_cast<DWORD>(sqlite3_column_int64(stmt, 0));
        // The caller's sequence must equal the stored one unless force is set. Otherwise someone
        // else saved in between and the result is ERR_CONFLICT.
        if (stored != request->note.seq && !request->force)
            return ERR_CONFLICT;
        if (sqlite3_column_bytes(stmt, 2) != sizeof(UNID))
            return ERR_DB_DAMAGED;
        // An existing note keeps its stored UNID, whatever the request holds.
        std::memcpy(&note.unid, sqlite3_column_blob(stmt, 2), sizeof(UNID));
        // One past the larger sequence. For example, stored 7 with a forced request of 3 gives 8,
        // and a forced request of 9 gives 10.
        note.seq = (stored > request->note.seq ? stored : request->note.seq) + 1;
        note.seqTime = now;
        note.modified = now;
        sqlite3_stmt *upd = nullptr;
        if (STATUS status = c_->Prepare(kUpdNote, &upd))
            return status;
        StmtScope updScope{upd};
        sqlite3_bind_int64(upd, 1, note.id);
        sqlite3_bind_int64(upd, 2, note.seq);
        sqlite3_bind_int64(upd, 3, PackTime(now));
        sqlite3_bind_int(upd, 4, note.noteClass);
        sqlite3_bind_int(upd, 5, note.flags);
        sqlite3_bind_int64(upd, 6, change);
        if (STATUS status = c_->Step(upd))
            return status;
    } else {
        if (STATUS status = NewNoteId(&note.id))
            return status;
        // A fresh UNID is random; one the caller gave must be unused.
        for (int attempt = 0;; attempt++) {
            if (!request->unidGiven)
                note.unid = RandomUnid();
            if (STATUS status = c_->Prepare(kSelUnid, &stmt))
                return status;
            StmtScope scope{stmt};
            BindBlob(stmt, 1, &note.unid, sizeof(UNID));
            bool row = false;
            if (STATUS status = c_->Step(stmt, &row))
                return status;
            if (!row)
                break;
            if (request->unidGiven || attempt > 8)
                return ERR_CONFLICT;
        }
        // An imported note keeps its sequence, so that an export of it tells
        // the same as the file it came from.
        const bool keepSeq = request->seqGiven && request->note.seq != 0;
        // With no imported sequence, or an imported 0, a new note starts at 1 with seq_time set to
        // now.
        note.seq = keepSeq ? request->note.seq : 1;
        note.seqTime = keepSeq ? request->note.seqTime : now;
        note.modified = now;
        if (STATUS status = c_->Prepare(kInsNote, &stmt))
            return status;
        StmtScope scope{stmt};
        sqlite3_bind_int64(stmt, 1, note.id);
        BindBlob(stmt, 2, &note.unid, sizeof(UNID));
        sqlite3_bind_int64(stmt, 3, PackTime(now));
        sqlite3_bind_int(stmt, 4, note.noteClass);
        sqlite3_bind_int(stmt, 5, note.flags);
        sqlite3_bind_int64(stmt, 6, change);
        sqlite3_bind_int64(stmt, 7, note.seq);
        sqlite3_bind_int64(stmt, 8, PackTime(note.seqTime));
        if (STATUS status = c_->Step(stmt))
            return status;
    }
    note.deleted = false;

    // The stored flag is true for an update, so only changed item rows are written.
    if (STATUS status = WriteItems(note.id, request->items, !isNew))
        return status;

    // Set before OnSave so the indexers stamp their rows with this save's change number.
    change_ = change;
    // Profile keys reach the indexers only for new notes. An update of a profile note carries
    // none.
    NoteImage image(note, request->items, isNew, isNew ? request->profileKey : nullptr,
                    isNew ? request->profileUserKey : nullptr);
    for (Indexer *indexer : Indexers()) {
        if (STATUS status = indexer->OnSave(*this, image))
            return status;
    }
    request->result = note;
    return NOERROR;
}

namespace {

// Rows per batch insert: 32 × 7 = 224 parameters per statement.
constexpr size_t kItemBatch = 32;

// kInsItem for kItemBatch rows; one text, so that its statement is kept
// prepared like the constant ones.
const char *ItemBatchSql() {
    // Built once and never freed, so its address stays fixed and Prepare's per-address cache
    // reuses it. Row i uses ?(7i+1) to ?(7i+7), in kInsItem's column order. For example, row 1
    // uses ?8 to ?14.
    static const std::string *sql = [] {
        auto *text = new std::string(
            "INSERT INTO items(note_id, pos, type, flags, value, name, name_key) VALUES");
        for (size_t i = 0; i < kItemBatch; i++) {
            const size_t at = i * 7;
            *text += i == 0 ? "(" : ",(";
            for (size_t column = 1; column <= 7; column++)
                *text += "?" + std::to_string(at + column) + (column < 7 ? "," : ")");
        }
        return text;
    }();
    return sql->c_str();
}

// The rows of a note's items that a save must write: each item whose row
// at its position differs (by name, or only by type, flags or value), and
// the position from which stored rows are left over.
struct ItemChanges {
    // renamed positions need the whole row rewritten, including name and key. revalued positions
    // need only type, flags and value.
    std::vector<size_t> renamed, revalued;
    // Count of stored rows found, in order, from position 0.
    size_t stored = 0;
    bool irregular = false;  // positions not 0, 1, 2, ...: all rows are written anew
};

// Compares lengths first. For zero length it skips memcmp, whose blob pointer may be null.
bool SameBytes(sqlite3_stmt *stmt, int column, const void *bytes, size_t size) {
    return static_cast<size_t>(sqlite3_column_bytes(stmt, column)) == size &&
           (size == 0 || std::memcmp(sqlite3_column_blob(stmt, column), bytes, size) == 0);
}

// Walks stored rows in pos order, compares each with the item at that position, and counts them.
// Rows past the end of items are only counted. Names are compared bytewise, so a change of case
// alone counts as a rename.
STATUS CompareItems(Connection &c, NOTEID id, const std::vector<SaveItem> &items,
                    ItemChanges *out) {
    return ForEachRow(
        c, kSelItemRows, [&](sqlite3_stmt *stmt) { sqlite3_bind_int64(stmt, 1, id); },
        [&](sqlite3_stmt *stmt) -> STATUS {
            const int64_t pos = sqlite3_column_int64(stmt, 0);
            // A gap or a duplicate position stops the walk. ERR_INVALID_NOTE here is only a stop
            // signal, which WriteItems recognises by irregular.
            if (pos != static_cast<int64_t>(out->stored)) {
                out->irregular = true;
                return ERR_INVALID_NOTE;  // ends the walk
            }
            out->stored++;
            if (static_cast<size_t>(pos) >= items.size())
                return NOERROR;
            const SaveItem &item = items[static_cast<size_t>(pos)];
            if (!SameBytes(stmt, 1, item.name->data(), item.name->size()))
                out->renamed.push_back(static_cast<size_t>(pos));
            else if (sqlite3_column_int(stmt, 2) != item.type ||
                     sqlite3_column_int(stmt, 3) != item.flags ||
                     !SameBytes(stmt, 4, item.value, item.size))
                out->revalued.push_back(static_cast<size_t>(pos));
            return NOERROR;
        });
}

}  // namespace

// For a new note every item is inserted. For a stored note only changed rows are updated, a longer
// tail is deleted, and extra items are inserted from the first unstored position.
STATUS Transaction::WriteItems(NOTEID id, const std::vector<SaveItem> &items, bool stored) {
    // A stored note gets only the rows that changed: most saves change a
    // few items of many, and each row written costs three b-trees.
    ItemChanges changes;
    if (stored) {
        STATUS compared = CompareItems(*c_, id, items, &changes);
        const bool irregular = changes.irregular;
        // Irregular rows are all replaced: stored goes back to 0, so the delete below takes every
        // row and every item is inserted anew.
        if (irregular)
            changes = ItemChanges();
        else if (compared != NOERROR)
            return compared;
        // For example, 5 stored rows and 3 items delete positions 3 and up, and an irregular note
        // deletes from 0.
        if (irregular || changes.stored > items.size()) {
            sqlite3_stmt *del = nullptr;
            if (STATUS status = c_->Prepare(kDelItemsFrom, &del))
                return status;
            StmtScope scope{del};
            sqlite3_bind_int64(del, 1, id);
            sqlite3_bind_int64(del, 2,
                               static_cast<int64_t>(changes.stored < items.size() ? changes.stored
                                                                                  : items.size()));
            if (STATUS status = c_->Step(del))
                return status;
        }
    }
    // named also binds name and key for the statements with ?6 and ?7. kUpdItemValue has no such
    // parameters. The strings are bound without a copy and stay alive until the scope resets the
    // statement.
    auto write = [&](const char *sql, size_t pos, bool named) -> STATUS {
        sqlite3_stmt *stmt = nullptr;
        if (STATUS status = c_->Prepare(sql, &stmt))
            return status;
        StmtScope scope{stmt};
        const SaveItem &item = items[pos];
        sqlite3_bind_int64(stmt, 1, id);
        sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(pos));
        sqlite3_bind_int(stmt, 3, item.type);
        sqlite3_bind_int(stmt, 4, item.flags);
        BindBlob(stmt, 5, item.value, item.size);
        if (named) {
            BindString(stmt, 6, *item.name);
            BindString(stmt, 7, *item.key);
        }
        return c_->Step(stmt);
    };
    for (size_t pos : changes.renamed) {
        if (STATUS status = write(kUpdItem, pos, true))
            return status;
    }
    for (size_t pos : changes.revalued) {
        if (STATUS status = write(kUpdItemValue, pos, false))
            return status;
    }
    // New rows go in batches: one statement for many rows costs its fixed
    // part (the statement's transaction, its end) once.
    size_t pos = changes.stored;
    // Batches only while at least 32 items remain. For example, 70 new items from position 0 go in
    // two batches (0–31, 32–63) and then 6 single inserts.
    if (pos + kItemBatch <= items.size()) {
        sqlite3_stmt *batch = nullptr;
        if (STATUS status = c_->Prepare(ItemBatchSql(), &batch))
            return status;
        StmtScope scope{batch};
        for (; pos + kItemBatch <= items.size(); pos += kItemBatch) {
            // Reset before rebinding. All 224 parameters are bound again each round, so nothing
            // stale remains.
            sqlite3_reset(batch);
            for (size_t i = 0; i < kItemBatch; i++) {
                const SaveItem &item = items[pos + i];
                const int at = static_cast<int>(i * 7);
                sqlite3_bind_int64(batch, at + 1, id);
                sqlite3_bind_int64(batch, at + 2, static_cast<int64_t>(pos + i));
                sqlite3_bind_int(batch, at + 3, item.type);
                sqlite3_bind_int(batch, at + 4, item.flags);
                BindBlob(batch, at + 5, item.value, item.size);
                BindString(batch, at + 6, *item.name);
                BindString(batch, at + 7, *item.key);
            }
            if (STATUS status = c_->Step(batch))
                return status;
        }
    }
    // The remainder, fewer than kItemBatch, goes in one row at a time.
    for (; pos < items.size(); pos++) {
        if (STATUS status = write(kInsItem, pos, true))
            return status;
    }
    return NOERROR;
}

// Turns a live note into a stub with its sequence plus one, then removes its items. OnDelete gets
// the header as it was before the delete, and *result gets the stub. Deleting a stub again gives
// ERR_NOTE_DELETED.
STATUS Transaction::DeleteOne(NOTEID id, StoredNote *result) {
    StoredNote note;
    if (STATUS status = ReadNoteHeader(*c_, id, &note))
        return status;
    if (note.deleted)
        return ERR_NOTE_DELETED;
    int64_t change = 0;
    if (STATUS status = NextChange(&change))
        return status;
    const TIMEDATE now = NowTimedate();
    StoredNote stub = note;
    stub.deleted = true;
    stub.seq = note.seq + 1;
    stub.seqTime = now;
    stub.modified = now;
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c_->Prepare(kStubNote, &stmt))
        return status;
    {
        StmtScope scope{stmt};
        sqlite3_bind_int64(stmt, 1, id);
        sqlite3_bind_int64(stmt, 2, stub.seq);
        sqlite3_bind_int64(stmt, 3, PackTime(now));
        sqlite3_bind_int64(stmt, 4, change);
        if (STATUS status = c_->Step(stmt))
            return status;
    }
    if (STATUS status = c_->Prepare(kDelItems, &stmt))
        return status;
    {
        StmtScope scope{stmt};
        sqlite3_bind_int64(stmt, 1, id);
        if (STATUS status = c_->Step(stmt))
            return status;
    }
    change_ = change;
    for (Indexer *indexer : Indexers()) {
        if (STATUS status = indexer->OnDelete(*this, note))
            return status;
    }
    if (result)
        *result = stub;
    return NOERROR;
}

// Files

namespace {

// The first bytes of every SQLite file.
const char kMagic[] = "SQLite format 3";  // and a NUL: 16 bytes

// Reads 4 bytes most significant first, as SQLite stores header integers.
uint32_t BigEndian32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Whether a log or journal beside the file may hold pages that the file
// itself does not have yet.
bool HasLogBeside(const std::string &path) {
    // A WAL log counts only when it is non-empty. A rollback journal counts as soon as it exists.
    struct stat st {};
    if (stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0)
        return true;
    return stat((path + "-journal").c_str(), &st) == 0;
}

}  // namespace

// No bytes means no database (ERR_NOT_NSF). Bytes that start differently from the magic mean
// ERR_NOT_NSF too. A file that starts right but is shorter than the 100-byte header, or has a bad
// header, is ERR_DB_DAMAGED.
STATUS CheckFileHeader(Connection &c, const std::string &path) {
    unsigned char header[100] = {};
    size_t got = 0;
    int64_t size = 0;
    if (STATUS status = c.ReadHead(header, sizeof header, &got, &size))
        return status;
    if (got == 0)
        return ERR_NOT_NSF;
    // The magic is 16 bytes with its NUL. A shorter read is compared over what was read, so a
    // 10-byte file holding the magic's first 10 bytes reaches the damaged case below.
    size_t magic = got < sizeof kMagic ? got : sizeof kMagic;
    if (std::memcmp(header, kMagic, magic) != 0)
        return ERR_NOT_NSF;
    if (got < sizeof header)
        return ERR_DB_DAMAGED;
    // Bytes 16–17 hold the page size in big-endian order. The value 1 is SQLite's encoding of
    // 65536.
    uint32_t pageSize = (uint32_t{header[16]} << 8) | header[17];
    if (pageSize == 1)
        pageSize = 65536;
    // Must be a power of two in range: 4096 & 4095 = 0 passes, while 1000 fails.
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
        return ERR_DB_DAMAGED;
    // The page count is valid when the version it was written for is the
    // file's change counter.
    uint32_t pages = BigEndian32(header + 28);
    // Offset 28 is the page count, offset 24 the change counter and offset 92 the version the
    // count was written for.
    bool countValid = pages > 0 && BigEndian32(header + 24) == BigEndian32(header + 92);
    // For example, 10 pages of 4096 bytes need at least 40960 bytes. A shorter file is damaged
    // unless a log or journal may hold the rest.
    if (countValid && static_cast<uint64_t>(size) < uint64_t{pages} * pageSize &&
        !HasLogBeside(path))
        return ERR_DB_DAMAGED;
    return NOERROR;
}

namespace {

// Creates missing parent folders from the top down by recursion. For example, "/a/b/c.nsf" creates
// "/a" and then "/a/b". A path with no slash, or only a leading one, needs nothing. An existing
// non-folder on the way gives ERR_BAD_PATH.
STATUS MakeFolders(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return NOERROR;
    std::string folder = path.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? NOERROR : ERR_BAD_PATH;
    if (STATUS status = MakeFolders(folder))
        return status;
    // EEXIST is tolerated in case the folder appeared between stat and mkdir.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return errno == EACCES ? ERR_ACCESS_DENIED : ERR_DB_IO;
    return NOERROR;
}

// Fills the empty temporary file in one transaction: schema, dbinfo rows, indexes, the caller's
// fill and an icon note. It then checkpoints so that the file alone holds the database. On any
// early return txn is destroyed before c, which was declared first, so the rollback runs before
// the connection closes.
STATUS BuildNewFile(const std::string &tmp, const std::string &relPath, WORD dbClass,
                    WORD buildVersion, const std::string &title,
                    const std::function<STATUS(Transaction &)> &fill) {
    // The file is there already, empty (NewFile::Make).
    std::unique_ptr<Connection> c;
    if (STATUS status = Connection::Open(tmp, relPath, SQLITE_OPEN_READWRITE, &c))
        return status;
    // ExecOnce because this text is built at run time, and Prepare keys its cache by address.
    if (STATUS status = c->ExecOnce("PRAGMA application_id=" + std::to_string(kApplicationId)))
        return status;
    if (STATUS status = c->Exec("PRAGMA journal_mode=WAL"))
        return status;
    Transaction txn(*c);
    if (STATUS status = txn.Begin())
        return status;
    if (STATUS status = CreateSchema(txn))
        return status;
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c->Prepare(kInsDbinfo, &stmt))
        return status;
    {
        StmtScope scope{stmt};
        sqlite3_bind_int(stmt, 1, buildVersion);
        sqlite3_bind_int(stmt, 2, dbClass);
        if (STATUS status = c->Step(stmt))
            return status;
    }
    // Builds every index of the empty database before fill saves notes through the indexers.
    if (STATUS status = txn.RebuildStaleIndexes())
        return status;
    NOTEID iconId = 0;
    if (fill) {
        if (STATUS status = fill(txn))
            return status;
        // ERR_SPECIAL_ID means fill left no icon note, so a default one is made below.
        STATUS status = LookupSpecial(*c, NOTE_CLASS_ICON, &iconId);
        if (status != NOERROR && status != ERR_SPECIAL_ID)
            return status;
    }
    if (iconId == 0) {
        // Static so that the SaveItem's pointers outlive the save. The title is passed by pointer
        // and lives for the whole call.
        static const std::string name = "$TITLE";
        static const std::string key = CollationKey(name);
        SaveRequest icon;
        icon.note.noteClass = NOTE_CLASS_ICON;
        icon.items.push_back({&name, &key, TYPE_TEXT, ITEM_SUMMARY,
                              reinterpret_cast<const unsigned char *>(title.data()), title.size()});
        if (STATUS status = txn.SaveNote(&icon))
            return status;
    }
    if (STATUS status = txn.Commit())
        return status;
    // Connections close without a checkpoint: the new file must hold
    // everything before its log is removed.
    return c->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

// Records the creating process, so that a forked child can spot the connections it inherited.
DbFile::DbFile(std::string absPath, std::string relPath)
    : absPath_(std::move(absPath)), relPath_(std::move(relPath)), pid_(getpid()) {}

// A child does not close inherited connections. release() drops them without calling SQLite.
DbFile::~DbFile() {
    // Closing a connection of the parent process could fold its log into the
    // file under it: inherited connections are left as they are.
    if (pid_ != getpid()) {
        for (auto &connection : idle_)
            (void)connection.release();
    }
}

// Reuses a cached file whose head bytes and schema mark are unchanged. Otherwise the cached entry
// is retired and the file is opened afresh. Leftovers of dead makes beside the path are swept the
// first time this process opens it.
STATUS DbFile::Open(const std::string &absPath, const std::string &relPath,
                    std::shared_ptr<DbFile> *out) {
    FileStamp stamp;
    if (STATUS status = StampFile(absPath, false, &stamp))
        return status;
    if (std::shared_ptr<DbFile> cached = CachedFile(stamp)) {
        if (cached->Unchanged()) {
            *out = std::move(cached);
            return NOERROR;
        }
        RetireFile(cached.get());
    }
    {
        // Once per file and process: what a killed make left beside it.
        std::lock_guard<std::recursive_mutex> lock(MakesMutex());
        // insert().second is true only the first time a path is inserted, so each path is swept
        // once.
        if (Swept().insert(absPath).second)
            SweepLeftovers(absPath);
    }
    // Opened outside the cache's lock: an upgrade, or a file busy elsewhere,
    // must not hold up the opens of other databases.
    std::shared_ptr<DbFile> file;
    if (STATUS status = OpenFresh(absPath, relPath, stamp, &file))
        return status;
    *out = AdoptFile(std::move(file));
    return NOERROR;
}

// Opens a connection with a header check, prepares the schema mark and records the head bytes and
// the stamp. It succeeds once the file's ID equals the one stamped before the open. Otherwise the
// file was replaced during the open: it tries again with a new stamp and gives ERR_DB_BUSY after
// the third mismatch.
STATUS DbFile::OpenFresh(const std::string &absPath, const std::string &relPath, FileStamp before,
                         std::shared_ptr<DbFile> *out) {
    for (int attempt = 1;; attempt++) {
        if (attempt > 1) {
            if (STATUS status = StampFile(absPath, false, &before))
                return status;
        }
        std::unique_ptr<Connection> c;
        if (STATUS status = Connection::Open(
                absPath, relPath, SQLITE_OPEN_READWRITE, &c,
                [&](Connection &fresh) { return CheckFileHeader(fresh, absPath); }))
            return status;
        std::shared_ptr<DbFile> file(new DbFile(absPath, relPath));
        if (STATUS status = PrepareSchema(*c, &file->mark_))
            return status;
        unsigned char head[100];
        size_t got = 0;
        int64_t size = 0;
        if (STATUS status = c->ReadHead(head, sizeof head, &got, &size))
            return status;
        // The head bytes that Unchanged and FoldLog compare against later.
        file->head_.assign(reinterpret_cast<const char *>(head), got);
        // The side files exist once the connection has read the file.
        if (STATUS status = StampFile(absPath, true, &file->stamp_))
            return status;
        // The checking connection becomes the pool's first idle connection.
        file->idle_.push_back(std::move(c));
        // A file put in place while the connection opened: the connection
        // may be on either.
        if (file->stamp_.id == before.id) {
            *out = std::move(file);
            return NOERROR;
        }
        if (attempt == 3)
            return ERR_DB_BUSY;
    }
}

namespace {

// Equal only if the same number of bytes was read and they match. A read failure counts as a
// difference.
bool SameHead(Connection &c, const std::string &head) {
    unsigned char bytes[100];
    size_t got = 0;
    int64_t size = 0;
    return c.ReadHead(bytes, sizeof bytes, &got, &size) == NOERROR &&
           head.compare(0, std::string::npos, reinterpret_cast<const char *>(bytes), got) == 0;
}

}  // namespace

// False if no connection is available. The schema mark is read again only when data_version
// differs from the version this connection last confirmed. A match records that version, so the
// next check skips the read.
bool DbFile::Unchanged() {
    std::unique_ptr<Connection> c;
    if (Acquire(&c) != NOERROR)
        return false;
    int64_t version = 0;
    SchemaMark mark;
    bool same = SameHead(*c, head_) && QueryInt(*c, "PRAGMA data_version", &version) == NOERROR;
    if (same && version != c->markedVersion) {
        same = ReadSchemaMark(*c, &mark) == NOERROR && mark == mark_;
        if (same)
            c->markedVersion = version;
    }
    Release(std::move(c));
    return same;
}

// A missing or zero-size -wal file counts as empty.
bool DbFile::LogEmpty() const {
    struct stat st {};
    return stat((absPath_ + "-wal").c_str(), &st) != 0 || st.st_size == 0;
}

// Runs only in the creating process and only with an idle connection. The mutex keeps that
// connection from being handed out meanwhile. The checkpoint result is ignored.
void DbFile::FoldLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ != getpid() || idle_.empty())
        return;
    Connection &c = *idle_.back();
    // A file changed behind SQLite's back must not get the old log's pages.
    FileStamp now;
    if (StampFile(absPath_, true, &now) != NOERROR || !(now == stamp_) || !SameHead(c, head_))
        return;
    // Nobody waits for it: a log in use elsewhere stays as it is.
    sqlite3_busy_timeout(c.db(), 0);
    sqlite3_wal_checkpoint_v2(c.db(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Refuses an existing path without force, and a non-regular one in any case. It builds the
// database in a temporary file under MakesMutex, removes old side files, and then puts the new
// file in place.
STATUS DbFile::Create(const std::string &absPath, const std::string &relPath, WORD dbClass,
                      WORD buildVersion, const std::string &title, bool force,
                      const std::function<STATUS(Transaction &)> &fill) {
    struct stat st {};
    bool exists = stat(absPath.c_str(), &st) == 0;
    if (exists && !force)
        return ERR_DB_EXISTS;
    if (exists && !S_ISREG(st.st_mode))
        return ERR_BAD_PATH;
    // In use here, it cannot be replaced under its users; a copy that the
    // cache holds unused is closed.
    if (STATUS status = VacateFile(absPath))
        return status;
    if (STATUS status = MakeFolders(absPath))
        return status;

    // Held to the end: this process's own makes stay out of its sweeps.
    std::lock_guard<std::recursive_mutex> lock(MakesMutex());
    SweepLeftovers(absPath);
    NewFile made;
    if (STATUS status = made.Make(absPath))
        return status;
    if (STATUS status = BuildNewFile(made.path(), relPath, dbClass, buildVersion, title, fill))
        return status;
    // The new file holds everything (BuildNewFile checkpointed it). Side
    // files of an earlier database of that name must not be replayed into
    // the new one.
    RemoveSideFiles(absPath);
    return made.Place(force);
}

// Also clears Swept, so the next open of each path sweeps it again.
void DbFile::ForgetAll() {
    CloseCachedFiles();
    std::lock_guard<std::recursive_mutex> lock(MakesMutex());
    Swept().clear();
}

// In a forked child, inherited idle connections are dropped unclosed and the pool starts empty for
// this process. Otherwise the most recently released connection is reused. A new connection is
// opened outside the lock and refused with ERR_DB_IO if the path's file is no longer the pooled
// one.
STATUS DbFile::Acquire(std::unique_ptr<Connection> *out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ != getpid()) {
            for (auto &connection : idle_)
                (void)connection.release();
            idle_.clear();
            pid_ = getpid();
        }
        if (!idle_.empty()) {
            *out = std::move(idle_.back());
            idle_.pop_back();
            return NOERROR;
        }
    }
    std::unique_ptr<Connection> c;
    if (STATUS status = Connection::Open(absPath_, relPath_, SQLITE_OPEN_READWRITE, &c))
        return status;
    // Another connection must be on the same file as the others: a file put
    // in place at the path since is another database.
    FileStamp now;
    if (StampFile(absPath_, false, &now) != NOERROR || !(now.id == stamp_.id))
        return ERR_DB_IO;
    *out = std::move(c);
    return NOERROR;
}

// Keeps one idle connection and hands the rest to spare, so they can be closed outside the lock. A
// child process trims nothing.
void DbFile::TrimPool(std::vector<std::unique_ptr<Connection>> *spare) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (idle_.size() > 1 && pid_ == getpid()) {
        spare->push_back(std::move(idle_.back()));
        idle_.pop_back();
    }
}

// Rolls back outside the lock, so no pooled connection holds an open transaction. Beyond eight
// idle connections the new one is closed instead of kept.
void DbFile::Release(std::unique_ptr<Connection> connection) {
    connection->Rollback();
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < 8)
        idle_.push_back(std::move(connection));
}

// Always releases the connection, whatever body returns, and passes body's status on.
template <class F>
STATUS DbFile::WithConnection(F &&body) {
    std::unique_ptr<Connection> c;
    if (STATUS status = Acquire(&c))
        return status;
    STATUS status = body(*c);
    Release(std::move(c));
    return status;
}

// The stored value is cut to a WORD.
STATUS DbFile::BuildVersion(WORD *out) {
    return WithConnection([&](Connection &c) -> STATUS {
        int64_t value = 0;
        if (STATUS status = QueryInt(c, kSelBuild, &value))
            return status;
        *out = static_cast<WORD>(value);
        return NOERROR;
    });
}

// Uses a Transaction on the acquired connection without touching the counters. A failed step
// returns, and txn's destructor rolls back before Release.
STATUS DbFile::SetBuildVersion(WORD version) {
    return WithConnection([&](Connection &c) -> STATUS {
        Transaction txn(c);
        if (STATUS status = txn.Begin())
            return status;
        sqlite3_stmt *stmt = nullptr;
        if (STATUS status = c.Prepare(kSetBuild, &stmt))
            return status;
        StmtScope scope{stmt};
        sqlite3_bind_int(stmt, 1, version);
        if (STATUS status = c.Step(stmt))
            return status;
        return txn.Commit();
    });
}

STATUS DbFile::SpecialNote(WORD noteClass, NOTEID *out) {
    return WithConnection([&](Connection &c) { return LookupSpecial(c, noteClass, out); });
}

// BEGIN without IMMEDIATE takes a read snapshot, so the header and items match. The rollback only
// ends it.
STATUS DbFile::ReadNote(NOTEID id, StoredNote *note, const ItemSink &sink) {
    return WithConnection([&](Connection &c) -> STATUS {
        // One snapshot for the note's row and its items.
        if (STATUS status = c.Begin(false))
            return status;
        STATUS status = ReadNoteRows(c, id, note, sink);
        c.Rollback();
        return status;
    });
}

// One transaction per save. On an error txn's destructor rolls back and returns the connection.
STATUS DbFile::SaveNote(SaveRequest *request) {
    Transaction txn(*this);
    if (STATUS status = txn.Begin())
        return status;
    if (STATUS status = txn.SaveNote(request))
        return status;
    return txn.Commit();
}

STATUS DbFile::DeleteNote(NOTEID id, StoredNote *result) {
    Transaction txn(*this);
    if (STATUS status = txn.Begin())
        return status;
    if (STATUS status = txn.DeleteNote(id, result))
        return status;
    return txn.Commit();
}

STATUS DbFile::FindProfile(const std::string &key, const std::string &userKey, NOTEID *out) {
    return WithConnection([&](Connection &c) { return LookupProfile(c, key, userKey, out); });
}

STATUS DbFile::ReadProfileItem(const std::string &key, const std::string &userKey,
                               const std::string &itemKey, WORD *type,
                               std::vector<unsigned char> *value) {
    return WithConnection(
        [&](Connection &c) { return LookupProfileItem(c, key, userKey, itemKey, type, value); });
}

// Takes the first of the matches that LookupDesign reports.
STATUS DbFile::FindDesign(WORD noteClass, const char *name, size_t length, NOTEID *out) {
    std::vector<DesignMatch> matches;
    if (STATUS status = WithConnection([&](Connection &c) {
            return LookupDesign(c, noteClass, name, length, false, &matches);
        }))
        return status;
    *out = matches.front().id;
    return NOERROR;
}

STATUS DbFile::FindDesigns(WORD noteClass, const char *name, size_t length,
                           std::vector<DesignMatch> *out) {
    return WithConnection(
        [&](Connection &c) { return LookupDesign(c, noteClass, name, length, true, out); });
}

STATUS DbFile::DesignFlags(NOTEID id, std::string *flags) {
    return WithConnection([&](Connection &c) { return ReadDesignFlags(c, id, flags); });
}

STATUS DbFile::DbClass(WORD *out) {
    return WithConnection([&](Connection &c) -> STATUS {
        int64_t value = 0;
        if (STATUS status = QueryInt(c, kSelClass, &value))
            return status;
        *out = static_cast<WORD>(value);
        return NOERROR;
    });
}

STATUS DbFile::ReadHeader(NOTEID id, StoredNote *out) {
    return WithConnection([&](Connection &c) { return ReadNoteHeader(c, id, out); });
}

// Stubs are found too; *deleted tells them apart. Both outputs are set only on a row.
STATUS DbFile::FindUnid(const UNID &unid, NOTEID *id, bool *deleted) {
    return WithConnection([&](Connection &c) -> STATUS {
        sqlite3_stmt *stmt = nullptr;
        if (STATUS status = c.Prepare(kSelByUnid, &stmt))
            return status;
        StmtScope scope{stmt};
        BindBlob(stmt, 1, &unid, sizeof unid);
        bool row = false;
        if (STATUS status = c.Step(stmt, &row))
            return status;
        if (!row)
            return ERR_INVALID_NOTE;
        *id = static_cast<NOTEID>(sqlite3_column_int64(stmt, 0));
        *deleted = sqlite3_column_int(stmt, 1) != 0;
        return NOERROR;
    });
}

namespace {

STATUS SelectLive(Connection &c, WORD classMask, std::vector<NOTEID> *ids) {
    return ForEachRow(
        c, kSelLiveIds, [&](sqlite3_stmt *stmt) { sqlite3_bind_int(stmt, 1, classMask); },
        [&](sqlite3_stmt *stmt) -> STATUS {
            ids->push_back(static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)));
            return NOERROR;
        });
}

}  // namespace

// Collects the IDs first, then the headers, all inside one snapshot, so the list is consistent.
STATUS DbFile::LiveNotes(WORD classMask, std::vector<StoredNote> *out) {
    out->clear();
    return Read([&](Connection &c) -> STATUS {
        std::vector<NOTEID> ids;
        if (STATUS status = SelectLive(c, classMask, &ids))
            return status;
        for (NOTEID id : ids) {
            StoredNote note;
            if (STATUS status = ReadNoteHeader(c, id, &note))
                return status;
            out->push_back(note);
        }
        return NOERROR;
    });
}

// Each copy holds its items, plus profile keys when a profiles row exists for it. The whole list
// comes from one snapshot.
STATUS DbFile::ReadNotes(WORD classMask, std::vector<NoteCopy> *out) {
    out->clear();
    return Read([&](Connection &c) -> STATUS {
        std::vector<NOTEID> ids;
        if (STATUS status = SelectLive(c, classMask, &ids))
            return status;
        for (NOTEID id : ids) {
            NoteCopy note;
            if (STATUS status =
                    ReadNoteRows(c, id, &note.header,
                                 [&](const unsigned char *name, size_t nameLen, WORD type,
                                     WORD flags, const unsigned char *value, size_t size) {
                                     note.Add(name, nameLen, type, flags, value, size);
                                     return static_cast<STATUS>(NOERROR);
                                 }))
                return status;
            sqlite3_stmt *stmt = nullptr;
            if (STATUS status = c.Prepare(kSelProfileOf, &stmt))
                return status;
            // Reset at the end of each round, so the next note's reads start with no open
            // statement.
            StmtScope scope{stmt};
            sqlite3_bind_int64(stmt, 1, id);
            bool row = false;
            if (STATUS status = c.Step(stmt, &row))
                return status;
            if (row) {
                note.isProfile = true;
                note.profileKey = ColumnBytes(stmt, 0);
                note.profileUserKey = ColumnBytes(stmt, 1);
            }
            out->push_back(std::move(note));
        }
        return NOERROR;
    });
}

// The committed counter, not one a transaction holds in memory.
STATUS DbFile::ChangeCounter(int64_t *out) {
    return WithConnection([&](Connection &c) { return QueryInt(c, kSelChanges, out); });
}

STATUS DbFile::IndexBuiltAt(const std::string &name, bool *whole, int64_t *builtAt) {
    return WithConnection(
        [&](Connection &c) { return nsf::IndexBuiltAt(c, name, whole, builtAt); });
}

// Runs body inside a read snapshot. The rollback ends it whatever body returns.
STATUS DbFile::Read(const std::function<STATUS(Connection &)> &body) {
    return WithConnection([&](Connection &c) -> STATUS {
        if (STATUS status = c.Begin(false))
            return status;
        STATUS status = body(c);
        c.Rollback();
        return status;
    });
}

// Every ID in ascending order, stubs included. No transaction is taken, so the list comes from the
// single SELECT's view.
STATUS DbFile::NoteIds(std::vector<NOTEID> *out) {
    return WithConnection([&](Connection &c) -> STATUS {
        sqlite3_stmt *stmt = nullptr;
        if (STATUS status = c.Prepare(kSelIds, &stmt))
            return status;
        StmtScope scope{stmt};
        out->clear();
        for (;;) {
            bool row = false;
            if (STATUS status = c.Step(stmt, &row))
                return status;
            if (!row)
                return NOERROR;
            out->push_back(static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)));
        }
    });
}

// Reads the icon note if one exists (ERR_SPECIAL_ID means none), sets the text item and saves with
// force so that no sequence check can fail. With no icon, the header keeps ID 0 and the save
// creates one.
STATUS SetIconText(Transaction &txn, const std::string &item, const std::string &text) {
    NoteCopy icon;
    icon.header.noteClass = NOTE_CLASS_ICON;
    NOTEID id = 0;
    STATUS status = LookupSpecial(txn.Sql(), NOTE_CLASS_ICON, &id);
    if (status == NOERROR) {
        status = txn.ReadNote(id, &icon.header,
                              [&](const unsigned char *name, size_t nameLen, WORD type, WORD flags,
                                  const unsigned char *value, size_t size) {
                                  icon.Add(name, nameLen, type, flags, value, size);
                                  return static_cast<STATUS>(NOERROR);
                              });
        if (status != NOERROR)
            return status;
    } else if (status != ERR_SPECIAL_ID) {
        return status;
    }
    icon.SetText(item, text);
    SaveRequest request;
    icon.Fill(&request);
    request.force = true;
    return txn.SaveNote(&request);
}

}  // namespace nsf
}  // namespace notes_internal
