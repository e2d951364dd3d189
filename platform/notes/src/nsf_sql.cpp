#include "nsf_sql.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fault.h"
#include "ini_file.h"
#include "os_error.h"
#include "runtime_state.h"

namespace notes_internal {
namespace nsf {

STATUS StatusOfSqlite(int code) {
    // Extended result codes are enabled at open, so the low byte is masked off. For example,
    // SQLITE_IOERR_SHORT_READ, 522, becomes 10, SQLITE_IOERR, and maps to ERR_DB_IO.
    switch (code & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return NOERROR;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERR_DB_BUSY;
        case SQLITE_NOMEM:
            return ERR_MEMORY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERR_ACCESS_DENIED;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA:
        case SQLITE_MISMATCH:
        case SQLITE_ERROR:  // our statements are fixed: an error means a wrong schema
        case SQLITE_CONSTRAINT:
        case SQLITE_RANGE:
            return ERR_DB_DAMAGED;
        case SQLITE_TOOBIG:
            return ERR_ITEM_TOO_BIG;
        default:  // IOERR, FULL, CANTOPEN, PROTOCOL, ...
            return ERR_DB_IO;
    }
}

int BusyTimeoutMs() {
    // The ini file is read on every call, so a change takes effect at the next open or Begin. A
    // value that is not a number parses as 0 and, like anything at or above a day, keeps the 60000
    // default.
    int ms = 60000;
    std::string ini = IniPath();
    if (!ini.empty()) {
        if (auto value = IniGet(ini, "StandinDbBusyTimeout")) {
            long parsed = std::strtol(value->c_str(), nullptr, 10);
            if (parsed > 0 && parsed < 24L * 3600 * 1000)
                ms = static_cast<int>(parsed);
        }
    }
    return ms;
}

Connection::~Connection() {
    // Statements are finalized first, since sqlite3_close_v2 would otherwise leave the handle as a
    // zombie until they were.
    for (auto &entry : statements_)
        sqlite3_finalize(entry.second);
    sqlite3_close_v2(db_);
}

STATUS Connection::Open(const std::string &absPath, const std::string &relPath, int flags,
                        std::unique_ptr<Connection> *out,
                        const std::function<STATUS(Connection &)> &check) {
    sqlite3 *db = nullptr;
    // NOMUTEX drops SQLite's own locking of the connection, so one Connection must not be used
    // from two threads at once.
    int rc = sqlite3_open_v2(absPath.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        STATUS status = StatusOfSqlite(rc);
        // SQLite may return a handle even when the open fails. It is read for the OS error and
        // then closed.
        if (db != nullptr && sqlite3_system_errno(db) == EACCES)
            status = ERR_ACCESS_DENIED;
        sqlite3_close_v2(db);
        // No statement has run yet, so a code that would elsewhere mean a wrong schema is reported
        // as an I/O failure.
        return status == ERR_DB_DAMAGED ? static_cast<STATUS>(ERR_DB_IO) : status;
    }
    // With no checkpoint on close, closing never writes the log back into the file.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BusyTimeoutMs());
    // The log and its index stay beside the file when the last connection
    // closes: no close removes them by name, which would take them from a
    // file made at that path since, and opening a file costs no making of
    // the two files.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    std::unique_ptr<Connection> c(new Connection(db, relPath));
    if (check) {
        if (STATUS status = check(*c))
            return status;
    }
    // Durable against a crash of the process; the last commits may be lost
    // only when the whole machine stops.
    if (STATUS status = c->Exec("PRAGMA synchronous=NORMAL", false))
        return status;
    // 4194304 bytes is 4 MiB. A log left larger than this after a checkpoint is truncated back to
    // it.
    if (STATUS status = c->Exec("PRAGMA journal_size_limit=4194304", false))
        return status;
    *out = std::move(c);
    return NOERROR;
}

STATUS Connection::ReadHead(unsigned char *buffer, size_t length, size_t *got, int64_t *size) {
    sqlite3_file *file = nullptr;
    // Goes through the VFS file object, so the bytes come straight from the file rather than
    // through a query.
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr)
        return ERR_DB_IO;
    sqlite3_int64 bytes = 0;
    if (file->pMethods->xFileSize(file, &bytes) != SQLITE_OK)
        return ERR_DB_IO;
    *size = bytes;
    *got = static_cast<uint64_t>(bytes) < length ? static_cast<size_t>(bytes) : length;
    if (*got == 0)
        return NOERROR;
    int rc = file->pMethods->xRead(file, buffer, static_cast<int>(*got), 0);
    return rc == SQLITE_OK ? static_cast<STATUS>(NOERROR) : static_cast<STATUS>(ERR_DB_IO);
}

STATUS Connection::Prepare(const char *sql, sqlite3_stmt **out) {
    // A cached statement is reset and its bindings cleared, so every caller starts from a fresh
    // statement. Cached statements belong to the connection and are finalized in its destructor.
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        *out = it->second;
        return NOERROR;
    }
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_finalize accepts a null statement. A failed prepare is not cached, so the next
        // call prepares again.
        sqlite3_finalize(stmt);
        return StatusOfSqlite(rc);
    }
    statements_.emplace(sql, stmt);
    *out = stmt;
    return NOERROR;
}

STATUS Connection::Step(sqlite3_stmt *stmt, bool *row, bool faults) {
    // The fault check runs before the step, so an injected failure leaves the statement unstepped.
    if (faults) {
        if (STATUS fault = FaultCheck("SQLiteStep", relPath_.c_str()))
            return fault;
    }
    int rc = sqlite3_step(stmt);
    // row is false on SQLITE_DONE and on any error.
    if (row)
        *row = (rc == SQLITE_ROW);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE)
        return NOERROR;
    return StatusOfSqlite(rc);
}

STATUS Connection::Exec(const char *sql, bool faults) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = Prepare(sql, &stmt))
        return status;
    STATUS status = Step(stmt, nullptr, faults);
    // Reset at once, so the statement holds no read or write open after Exec returns.
    sqlite3_reset(stmt);
    return status;
}

STATUS Connection::ExecOnce(const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return StatusOfSqlite(rc);
    }
    STATUS status = Step(stmt);
    sqlite3_finalize(stmt);
    return status;
}

STATUS Connection::Begin(bool write) {
    const char *sql = write ? "BEGIN IMMEDIATE" : "BEGIN";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BusyTimeoutMs());
    for (;;) {
        // Retries only ERR_DB_BUSY, every 5 ms, until the timeout counted from this call. Any
        // other status, or BUSY past the deadline, is returned.
        STATUS status = Exec(sql);
        if (status != ERR_DB_BUSY || std::chrono::steady_clock::now() >= deadline)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

STATUS Connection::Commit() {
    return Exec("COMMIT");
}

void Connection::Rollback() {
    // Runs only when a transaction is open. Faults are off, so an injected failure never stops a
    // rollback.
    if (!sqlite3_get_autocommit(db_))
        Exec("ROLLBACK", false);
}

int Connection::Changes() const {
    return sqlite3_changes(db_);
}

StmtScope::~StmtScope() {
    if (stmt)
        sqlite3_reset(stmt);
}

void BindBlob(sqlite3_stmt *stmt, int index, const void *data, size_t size) {
    // A zero-length blob given a null pointer would be bound as SQL NULL. Pointing at a static
    // byte instead gives NOT NULL columns an empty blob.
    static const unsigned char empty = 0;
    sqlite3_bind_blob64(stmt, index, size ? data : &empty, size, SQLITE_STATIC);
}

void BindText(sqlite3_stmt *stmt, int index, const std::string &s) {
    // With SQLITE_STATIC, s must not change or be destroyed before the statement is stepped and
    // reset.
    sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string ColumnBytes(sqlite3_stmt *stmt, int column) {
    // The blob is fetched before its size, so the size is that of the blob form. NULL and empty
    // both give an empty string.
    const void *bytes = sqlite3_column_blob(stmt, column);
    int size = sqlite3_column_bytes(stmt, column);
    if (bytes == nullptr || size <= 0)
        return std::string();
    return std::string(static_cast<const char *>(bytes), static_cast<size_t>(size));
}

STATUS ExecForNote(Connection &c, const char *sql, NOTEID id) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(sql, &stmt))
        return status;
    StmtScope scope{stmt};
    // The note id goes to ?1. The step's status is returned, and the scope then resets the
    // statement.
    sqlite3_bind_int64(stmt, 1, id);
    return c.Step(stmt);
}

STATUS QueryInt(Connection &c, const char *sql, int64_t *out, bool *found) {
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(sql, &stmt))
        return status;
    StmtScope scope{stmt};
    bool row = false;
    if (STATUS status = c.Step(stmt, &row))
        return status;
    if (found)
        *found = row;
    // With no row and found given, the call succeeds and *out is left as it was. Without found, a
    // missing row is ERR_DB_DAMAGED.
    if (!row)
        return found ? NOERROR : ERR_DB_DAMAGED;
    *out = sqlite3_column_int64(stmt, 0);
    return NOERROR;
}

}  // namespace nsf
}  // namespace notes_internal
