/*
 * Builds and upgrades the database schema from an ordered list of steps, each tagged with the
 * version it produces and the tables it adds. CreateSchema and Upgrade both run the steps through
 * ApplySteps, which sets user_version only after the last step succeeds, so a file is never marked
 * newer than its tables. CheckSchema uses the same list to require every table up to the file's
 * version. PrepareSchema reads the cookie, then runs the check, the upgrade and the dbinfo key
 * count in that order, and fills a SchemaMark that ReadSchemaMark can later compare against in one
 * query.
 */
#include "nsf_schema.h"

#include <sqlite3.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collation.h"
#include "nsf_sql.h"
#include "nsf_store.h"
#include "os_error.h"

namespace notes_internal {
namespace nsf {

namespace {

// Runs constant statements in order.
STATUS ExecAll(Connection &c, const char *const *statements, size_t count) {
    // Stops at the first statement that fails and returns its status. The statements before it
    // stay applied, so both callers run this inside a transaction that is not committed on
    // failure.
    for (size_t i = 0; i < count; i++) {
        if (STATUS status = c.Exec(statements[i]))
            return status;
    }
    return NOERROR;
}

// Takes the count from the array's own size, so adding a statement to a step's list needs no count
// kept by hand.
template <size_t N>
STATUS ExecAll(Connection &c, const char *const (&statements)[N]) {
    return ExecAll(c, statements, N);
}

// Version 1: the first layout, as it was written before there were steps.
STATUS StepFirstTables(Connection &c) {
    static const char *const kSql[] = {
        "CREATE TABLE dbinfo(key TEXT PRIMARY KEY, value) WITHOUT ROWID",
        "CREATE TABLE notes(note_id INTEGER PRIMARY KEY, unid BLOB NOT NULL UNIQUE,"
        " seq INTEGER NOT NULL, seq_time INTEGER NOT NULL, note_class INTEGER NOT NULL,"
        " flags INTEGER NOT NULL, modified INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX notes_by_class ON notes(note_class)",
        "CREATE TABLE items(note_id INTEGER NOT NULL, pos INTEGER NOT NULL, name BLOB NOT NULL,"
        " name_key BLOB NOT NULL, type INTEGER NOT NULL, flags INTEGER NOT NULL,"
        " value BLOB NOT NULL)",
        "CREATE UNIQUE INDEX items_by_note ON items(note_id, pos)",
        "CREATE INDEX items_by_name ON items(name_key, note_id)",
        "CREATE TABLE profiles(name_key BLOB NOT NULL, user_key BLOB NOT NULL,"
        " note_id INTEGER NOT NULL UNIQUE, PRIMARY KEY(name_key, user_key)) WITHOUT ROWID",
        "CREATE TABLE special(note_class INTEGER PRIMARY KEY, note_id INTEGER NOT NULL)",
    };
    return ExecAll(c, kSql);
}

// Version 2: the change counter and the record of whole indexes. Notes
// stored before count as changed at 0; no index is recorded whole, so each
// is rebuilt once.
STATUS StepChangeCounter(Connection &c) {
    // The DEFAULT gives every existing row changed=0. OR IGNORE keeps a 'changes' row that is
    // already there.
    static const char *const kSql[] = {
        "ALTER TABLE notes ADD COLUMN changed INTEGER NOT NULL DEFAULT 0",
        "CREATE INDEX notes_by_change ON notes(changed)",
        "INSERT OR IGNORE INTO dbinfo(key, value) VALUES('changes', 0)",
        "CREATE TABLE indexes(name TEXT PRIMARY KEY, built INTEGER NOT NULL) WITHOUT ROWID",
    };
    return ExecAll(c, kSql);
}

const char kSelItemNames[] = "SELECT rowid, name, name_key FROM items";
const char kSetItemKey[] = "UPDATE items SET name_key=?2 WHERE rowid=?1";
const char kSelProfileKeys[] = "SELECT name_key, user_key, note_id FROM profiles ORDER BY note_id";
const char kSetProfileKeys[] =
    "UPDATE OR IGNORE profiles SET name_key=?2, user_key=?3 WHERE note_id=?1";
const char kDelProfileRow[] = "DELETE FROM profiles WHERE note_id=?1";

// Version 3: keys through the collation. Only keys that change are
// written. Two profiles whose names now fold alike become one: the older
// note keeps the name, the newer one stays a plain document.
STATUS StepRefoldKeys(Connection &c) {
    // Every item is read first and written only after the scan is reset, so no update runs while
    // the select still walks the items table. Only rows whose stored key differs from the new
    // collation key are collected.
    sqlite3_stmt *stmt = nullptr;
    std::vector<std::pair<int64_t, std::string>> items;
    if (STATUS status = c.Prepare(kSelItemNames, &stmt))
        return status;
    {
        StmtScope scope{stmt};
        for (;;) {
            bool row = false;
            if (STATUS status = c.Step(stmt, &row))
                return status;
            if (!row)
                break;
            std::string key = CollationKey(ColumnBytes(stmt, 1));
            if (key != ColumnBytes(stmt, 2))
                items.emplace_back(sqlite3_column_int64(stmt, 0), std::move(key));
        }
    }
    // Prepare hands back the cached statement reset and with its bindings cleared. The StmtScope
    // inside the loop resets it after each row, so the next pass can bind again.
    if (STATUS status = c.Prepare(kSetItemKey, &stmt))
        return status;
    for (const auto &item : items) {
        StmtScope scope{stmt};
        sqlite3_bind_int64(stmt, 1, item.first);
        BindString(stmt, 2, item.second);
        if (STATUS status = c.Step(stmt))
            return status;
    }

    struct ProfileKeys {
        int64_t noteId;
        std::string key, userKey;
    };
    std::vector<ProfileKeys> profiles;
    // Ascending note_id means the lower id is rekeyed first and claims a key that two profiles
    // come to share.
    if (STATUS status = c.Prepare(kSelProfileKeys, &stmt))
        return status;
    {
        StmtScope scope{stmt};
        for (;;) {
            bool row = false;
            if (STATUS status = c.Step(stmt, &row))
                return status;
            if (!row)
                break;
            std::string name = ColumnBytes(stmt, 0), user = ColumnBytes(stmt, 1);
            ProfileKeys keys{sqlite3_column_int64(stmt, 2), CollationKey(name), CollationKey(user)};
            if (keys.key != name || keys.userKey != user)
                profiles.push_back(std::move(keys));
        }
    }
    // Example: notes 5 and 9 have names that both yield key K. Note 5's update sets K. Note 9's
    // update then hits the primary key (name_key, user_key) and is dropped by OR IGNORE, which
    // leaves Changes() at 0, so note 9's profile row is deleted.
    for (const ProfileKeys &keys : profiles) {
        // Prepared again on each pass because the delete below puts a different statement into the
        // same variable.
        if (STATUS status = c.Prepare(kSetProfileKeys, &stmt))
            return status;
        {
            StmtScope scope{stmt};
            sqlite3_bind_int64(stmt, 1, keys.noteId);
            BindString(stmt, 2, keys.key);
            BindString(stmt, 3, keys.userKey);
            if (STATUS status = c.Step(stmt))
                return status;
        }
        // Changes() counts the rows of the update just stepped. Since note_id is unique and the
        // row exists, 0 here can only mean the ignored conflict.
        if (c.Changes() > 0)
            continue;
        if (STATUS status = c.Prepare(kDelProfileRow, &stmt))
            return status;
        StmtScope scope{stmt};
        sqlite3_bind_int64(stmt, 1, keys.noteId);
        if (STATUS status = c.Step(stmt))
            return status;
    }
    return NOERROR;
}

// Version 4: the design notes by class and title; the upgrade's rebuild
// fills it.
STATUS StepDesignIndex(Connection &c) {
    // Deleting the 'design' row from indexes marks that index as not whole, which is what makes
    // the later rebuild fill it.
    static const char *const kSql[] = {
        "CREATE TABLE design(note_class INTEGER NOT NULL, title_key BLOB NOT NULL,"
        " note_id INTEGER NOT NULL, PRIMARY KEY(note_class, title_key, note_id)) WITHOUT ROWID",
        "CREATE INDEX design_by_note ON design(note_id)",
        "DELETE FROM indexes WHERE name='design'",
    };
    return ExecAll(c, kSql);
}

// Version 5: the indexes of the views. They start empty: each view is built
// by its first reader.
STATUS StepViewIndexes(Connection &c) {
    static const char *const kSql[] = {
        "CREATE TABLE views(view_id INTEGER PRIMARY KEY, selection BLOB,"
        " key_formula BLOB NOT NULL, built INTEGER NOT NULL)",
        "CREATE TABLE view_entries(view_id INTEGER NOT NULL, key BLOB NOT NULL,"
        " note_id INTEGER NOT NULL, PRIMARY KEY(view_id, key, note_id)) WITHOUT ROWID",
        "CREATE INDEX view_entries_by_note ON view_entries(note_id)",
        "DELETE FROM indexes WHERE name='views'",
    };
    return ExecAll(c, kSql);
}

// Version 6: the access control list (acl_store.h). Every database, new
// or upgraded, starts with the default ACL: the default entry alone, at
// manager level, which lets everyone do everything, as before.
STATUS StepAcl(Connection &c) {
    // A plain INSERT is enough for the default entry because acl_entries was created two
    // statements earlier and is always empty here. The dbinfo keys use OR IGNORE so a file keeps
    // values it already has.
    static const char *const kSql[] = {
        "CREATE TABLE acl_entries(pos INTEGER PRIMARY KEY, name BLOB NOT NULL,"
        " level INTEGER NOT NULL, flags INTEGER NOT NULL, privileges BLOB NOT NULL)",
        "CREATE TABLE acl_roles(slot INTEGER PRIMARY KEY, name BLOB NOT NULL)",
        "INSERT INTO acl_entries(pos, name, level, flags, privileges)"
        " VALUES(0, CAST('-Default-' AS BLOB), 6, 0, zeroblob(10))",
        "INSERT OR IGNORE INTO dbinfo(key, value) VALUES('acl_internet', 6),"
        " ('acl_consistent', 0)",
    };
    return ExecAll(c, kSql);
}

// Version 7: the marks of the view indexes (nif_view.h), which count the
// entries so that a reader finds a place without reading the entries
// before it. Indexes built without them are dropped: each view is built
// again, marks and all, by its next reader.
STATUS StepViewMarks(Connection &c) {
    // Both view_entries and views are emptied, so no entry is left behind for a view row that is
    // gone.
    static const char *const kSql[] = {
        "CREATE TABLE view_marks(view_id INTEGER NOT NULL, level INTEGER NOT NULL,"
        " key BLOB NOT NULL, note_id INTEGER NOT NULL, span INTEGER NOT NULL,"
        " PRIMARY KEY(view_id, level, key, note_id)) WITHOUT ROWID",
        "DELETE FROM view_entries",
        "DELETE FROM views",
    };
    return ExecAll(c, kSql);
}

// Versions must rise through the list. ApplySteps skips by version, and CheckSchema stops at the
// first step beyond a file's version.
struct Step {
    int version;  // the version a file has after the step
    STATUS (*apply)(Connection &c);
    // CheckSchema requires every listed table of each step at or below a file's version. Step 3
    // adds none, because it only rewrites keys.
    std::vector<const char *> tables;  // the tables the step adds
};

const std::vector<Step> &Steps() {
    // Allocated once and never freed, so the list stays valid even for calls made during static
    // destruction. The function-local static makes its construction on first use thread-safe.
    static const auto *steps = new std::vector<Step>{
        {1, StepFirstTables, {"dbinfo", "notes", "items", "profiles", "special"}},
        {2, StepChangeCounter, {"indexes"}},
        {3, StepRefoldKeys, {}},
        {4, StepDesignIndex, {"design"}},
        {5, StepViewIndexes, {"views", "view_entries"}},
        {6, StepAcl, {"acl_entries", "acl_roles"}},
        {7, StepViewMarks, {"view_marks"}},
    };
    return *steps;
}

const char kSelMark[] =
    "SELECT a.application_id, u.user_version, s.schema_version,"
    " (SELECT count(*) FROM dbinfo WHERE key IN ('build', 'next_note_id', 'changes'))"
    " FROM pragma_application_id a, pragma_user_version u, pragma_schema_version s";
const char kSelTables[] = "SELECT name FROM sqlite_master WHERE type='table'";
const char kSelDbinfoKeys[] =
    "SELECT count(*) FROM dbinfo WHERE key IN ('build', 'next_note_id', 'changes')";

// from is the file's current version, and 0 runs every step. Example: from 4 runs steps 5, 6 and
// 7, then sets user_version to kSchemaVersion.
STATUS ApplySteps(Connection &c, int from) {
    for (const Step &step : Steps()) {
        if (step.version <= from)
            continue;
        if (STATUS status = step.apply(c))
            return status;
    }
    // Run through ExecOnce rather than the statement cache because the text is built at run time.
    // It comes last so that the version changes only once every step has succeeded.
    return c.ExecOnce("PRAGMA user_version=" + std::to_string(kSchemaVersion));
}

STATUS Upgrade(Connection &c, int64_t *cookie) {
    Transaction txn(c);
    if (STATUS status = txn.Begin())
        return status;
    // Another connection may have upgraded the file since it was looked at.
    int64_t version = 0;
    // The version is read again only after Begin, under the write lock. A file found newer here
    // fails with ERR_DB_NEWER_SCHEMA just as it would in CheckSchema.
    if (STATUS status = QueryInt(c, "PRAGMA user_version", &version))
        return status;
    if (version > kSchemaVersion)
        return ERR_DB_NEWER_SCHEMA;
    // There is nothing to upgrade, but the cookie is still taken inside the transaction so the
    // caller's mark matches the schema as it now is.
    if (version == kSchemaVersion) {
        if (STATUS status = QueryInt(c, "PRAGMA schema_version", cookie))
            return status;
        return txn.Commit();
    }
    if (STATUS status = ApplySteps(c, static_cast<int>(version)))
        return status;
    // Rebuilds, within the same transaction, every index not recorded whole, such as those that
    // steps 4 and 5 removed from the indexes table.
    if (STATUS status = txn.RebuildStaleIndexes())
        return status;
    // Read after the steps because their DDL changed schema_version. The cookie the caller read
    // earlier would no longer match a later mark.
    if (STATUS status = QueryInt(c, "PRAGMA schema_version", cookie))
        return status;
    return txn.Commit();
}

}  // namespace

STATUS CreateSchema(Transaction &txn) {
    // Running from 0 makes a new file by exactly the steps an old file is upgraded by.
    return ApplySteps(txn.Sql(), 0);
}

STATUS CheckSchema(Connection &c, int *version) {
    int64_t appId = 0, value = 0;
    // The order of the checks decides the error: a file that is not ours reports ERR_NOT_NSF
    // before its version is looked at.
    if (STATUS status = QueryInt(c, "PRAGMA application_id", &appId))
        return status;
    if (appId != kApplicationId)
        return ERR_NOT_NSF;
    if (STATUS status = QueryInt(c, "PRAGMA user_version", &value))
        return status;
    if (value > kSchemaVersion)
        return ERR_DB_NEWER_SCHEMA;
    // A file marked as ours but at version 0 never had even the first step applied.
    if (value < 1)
        return ERR_DB_DAMAGED;
    *version = static_cast<int>(value);

    std::set<std::string> tables;
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSelTables, &stmt))
        return status;
    // The scope resets the statement on every return, including an error in the middle of the
    // scan.
    StmtScope scope{stmt};
    for (;;) {
        bool row = false;
        if (STATUS status = c.Step(stmt, &row))
            return status;
        if (!row)
            break;
        tables.insert(ColumnBytes(stmt, 0));
    }
    // Example: a version 5 file must have the tables of steps 1 to 5, dbinfo through view_entries,
    // but not acl_entries or view_marks.
    for (const Step &step : Steps()) {
        if (step.version > *version)
            break;
        for (const char *table : step.tables) {
            if (tables.count(table) == 0)
                return ERR_DB_DAMAGED;
        }
    }
    return NOERROR;
}

STATUS ReadSchemaMark(Connection &c, SchemaMark *out) {
    bool row = false;
    if (STATUS status = ForEachRow(c, kSelMark, [&](sqlite3_stmt *stmt) -> STATUS {
            *out = SchemaMark{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1),
                              sqlite3_column_int64(stmt, 2), sqlite3_column_int64(stmt, 3)};
            row = true;
            return NOERROR;
        }))
        return status;
    return row ? static_cast<STATUS>(NOERROR) : static_cast<STATUS>(ERR_DB_DAMAGED);
}

STATUS PrepareSchema(Connection &c, SchemaMark *mark) {
    // Read before the checks: a change made meanwhile shows as a changed
    // mark later, never as one checked.
    int64_t cookie = 0;
    if (STATUS status = QueryInt(c, "PRAGMA schema_version", &cookie))
        return status;
    int version = 0;
    if (STATUS status = CheckSchema(c, &version))
        return status;
    // Upgrade overwrites cookie with the value read after its steps. When the file is already
    // current, the value read before the checks stands.
    if (version < kSchemaVersion) {
        if (STATUS status = Upgrade(c, &cookie))
            return status;
    }
    int64_t keys = 0;
    if (STATUS status = QueryInt(c, kSelDbinfoKeys, &keys))
        return status;
    // All three keys (build, next_note_id and changes) must be present. Duplicates cannot inflate
    // the count, since key is dbinfo's primary key.
    if (keys != 3)
        return ERR_DB_DAMAGED;
    // The mark is filled from the constants and the checked values rather than read again. It
    // describes the file as it stands after the checks and any upgrade.
    if (mark != nullptr) {
        mark->appId = kApplicationId;
        mark->version = kSchemaVersion;
        mark->cookie = cookie;
        mark->dbinfoKeys = keys;
    }
    return NOERROR;
}

}  // namespace nsf
}  // namespace notes_internal
