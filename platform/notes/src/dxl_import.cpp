// Storing parsed DXL notes, all of one text in one transaction, and the
// calls of standin/dxl.h.
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "acl_store.h"
#include "collation.h"
#include "dxl.h"
#include "fault.h"
#include "lmbcs.h"
#include "nsf_indexers.h"
#include "nsf_internal.h"
#include "nsf_note.h"
#include "nsf_sql.h"
#include "os_error.h"
#include "standin/dxl.h"
#include "standin/text.h"
#include "value_codec.h"

namespace notes_internal {
namespace dxl {

namespace {

// Finds the note of a UNID whether it is live or a deletion stub; Save reads the deleted column to
// refuse a stub instead of writing over it.
const char kSelByUnid[] = "SELECT note_id, deleted FROM notes WHERE unid=?1";
// Only live notes, in increasing note ID, so that ReadAllNotes and everything built on it (Export,
// CopyDesign) meet notes in that order.
const char kSelLive[] = "SELECT note_id FROM notes WHERE deleted=0 ORDER BY note_id";
// A row here means the note is a profile; its two keys rebuild a missing "$Name" in ReadAllNotes.
const char kSelProfileOf[] = "SELECT name_key, user_key FROM profiles WHERE note_id=?1";

// Guards HookSlot: SetAclHook swaps it and ImportSink::OnAcl copies it, possibly on different
// threads.
std::mutex g_hookMutex;

// Made on first use, so that the ACL family's store is in place whatever
// the order in which the library's files are initialised.
AclHook &HookSlot() {
    // The slot is allocated on first call and never deleted, so it is not destroyed at exit.
    static AclHook *hook = new AclHook(acl::StoreFromDxl);
    return *hook;
}

// The platform's text of the status followed by its low 14 bits in hex; a status of 0x4123 ends in
// " (0x0123)".
std::string StatusText(STATUS status) {
    char text[256] = {};
    OSLoadString(nullptr, status, text, sizeof text);
    char code[16];
    std::snprintf(code, sizeof code, " (0x%04X)", status & 0x3FFF);
    return text + std::string(code);
}

std::string Where(unsigned long line) {
    return line ? "line " + std::to_string(line) + ": " : std::string();
}

// For messages only: names and texts in them are shown as UTF-8.
std::string Utf8(const std::string &lmbcs) {
    return LmbcsToUtf8(lmbcs.data(), lmbcs.size());
}

// The first text of an item of that name, or false.
bool FirstText(const Note &note, const char *name, std::string *out) {
    // Names match by collation, not by bytes. Only the first item of that name counts: if it is
    // not text, the result is false even when a later item of that name is text. TextEntry's 0
    // asks for the list's first entry.
    for (const Item &item : note.items) {
        if (!CollationEqual(item.name.data(), item.name.size(), name, std::strlen(name)))
            continue;
        const unsigned char *text = nullptr;
        size_t length = 0;
        if (!TextEntry(item.type, reinterpret_cast<const unsigned char *>(item.value.data()),
                       item.value.size(), 0, &text, &length))
            return false;
        out->assign(reinterpret_cast<const char *>(text), length);
        return true;
    }
    return false;
}

// The notes of one text, or of one copy, stored in one transaction.
class Store {
  public:
    // Begin is not called here: the transaction opens on the first note or ACL to store, so a text
    // that stores nothing never opens one.
    explicit Store(nsf::DbFile &file) : txn_(file) {}

    // Safe to call again; OnAcl and every Save call it, and only the first begins.
    STATUS Begin() {
        if (begun_)
            return NOERROR;
        if (STATUS status = txn_.Begin())
            return status;
        begun_ = true;
        return NOERROR;
    }
    bool Begun() const { return begun_; }
    nsf::Transaction &Txn() { return txn_; }
    // With nothing begun there is nothing to commit, and that counts as success.
    STATUS Commit() { return begun_ ? txn_.Commit() : NOERROR; }

    STATUS Save(const Note &note, Problem *problem, bool *isProfile);

  private:
    // Fills the problem with the status, the line and the line-prefixed message, and passes the
    // status back so callers can return it in one step.
    STATUS Fail(STATUS status, unsigned long line, const std::string &message, Problem *problem) {
        problem->status = status;
        problem->line = line;
        problem->message = Where(line) + message;
        return status;
    }

    nsf::Transaction txn_;
    bool begun_ = false;
    // What this Store has saved so far, each with the line of its first note, so a second note of
    // the same UNID, profile or once-only class in one text (or copy) is refused and the message
    // can point at the first.
    std::map<std::string, unsigned long> unids_;     // UNID bytes -> line
    std::map<std::string, unsigned long> profiles_;  // keys -> line
    std::map<WORD, unsigned long> onceOnly_;         // class -> line
};

// Checks run in a fixed order (profile name, then UNID, then once-only class) and each may set the
// target note ID and force before SaveNote writes; the first refusal fills problem and stops,
// leaving the transaction begun.
STATUS Store::Save(const Note &note, Problem *problem, bool *isProfile) {
    *isProfile = false;
    const unsigned long line = note.line;
    if (STATUS status = Begin())
        return Fail(status, line, "the database cannot be written: " + StatusText(status), problem);

    nsf::SaveRequest request;
    request.note.noteClass = note.noteClass;
    request.note.seq = note.seq;
    // A note without a sequence time gets the current time.
    if (note.seqTimeGiven)
        request.note.seqTime = note.seqTime;
    else
        request.note.seqTime = nsf::NowTimedate();
    // seq 0 means none was given, so the store picks the sequence number.
    request.seqGiven = note.seq != 0;

    // A profile: its "$Name" tells its name and user.
    std::string profileKey, userKey;
    std::string profileName;
    // A document whose first "$Name" text starts with "$profile_" (compared by collation over
    // those 9 bytes) must then parse fully as a profile name, or the note is refused as a bad
    // value rather than stored as a plain document.
    if ((note.noteClass & static_cast<WORD>(~NOTE_CLASS_DEFAULT)) == NOTE_CLASS_DOCUMENT &&
        FirstText(note, "$Name", &profileName) && profileName.size() >= 9 &&
        CollationEqual(profileName.data(), 9, "$profile_", 9)) {
        std::string name, user;
        if (!ParseProfileName(profileName, &name, &user))
            return Fail(ERR_DXL_BAD_VALUE, line,
                        "the \"$Name\" \"" + Utf8(profileName) +
                            "\" is no profile name (\"$profile_\", the name's length in three "
                            "digits, the name, \"_\", the user name)",
                        problem);
        // The profile's identity: the folded name and the normalised user, or an empty user key
        // for a profile of no user.
        profileKey = nsf::FoldName(name.data(), name.size());
        userKey = user.empty() ? std::string() : nsf::NormaliseName(user);
        // Both keys joined by a NUL byte form one map key for the duplicate check.
        std::string both = profileKey + std::string(1, '\0') + userKey;
        auto seen = profiles_.find(both);
        if (seen != profiles_.end())
            return Fail(ERR_DXL_CONFLICT, line,
                        "a second profile \"" + Utf8(name) + "\"" +
                            (user.empty() ? "" : " of \"" + Utf8(user) + "\"") +
                            " (the first at line " + std::to_string(seen->second) + ")",
                        problem);
        profiles_[both] = line;
        // These point at locals of this call; SaveNote below uses them before they go out of
        // scope.
        request.profileKey = &profileKey;
        request.profileUserKey = &userKey;
        request.force = true;  // over the database's profile of that name
        *isProfile = true;
    }

    nsf::Connection &c = txn_.Sql();
    bool found = false;
    // A UNID seen twice in the text is refused. A UNID of a live note in the database makes this
    // note overwrite that one under the same note ID; a UNID of a deletion stub refuses the note.
    if (note.unidGiven) {
        // The UNID's raw bytes serve as the map key.
        std::string bytes(reinterpret_cast<const char *>(&note.unid), sizeof(UNID));
        auto seen = unids_.find(bytes);
        if (seen != unids_.end())
            return Fail(ERR_DXL_CONFLICT, line,
                        "a second note of UNID " + UnidToText(note.unid) + " (the first at line " +
                            std::to_string(seen->second) + ")",
                        problem);
        unids_[bytes] = line;
        request.note.unid = note.unid;
        request.unidGiven = true;
        sqlite3_stmt *stmt = nullptr;
        if (STATUS status = c.Prepare(kSelByUnid, &stmt))
            return Fail(status, line, "the database cannot be read: " + StatusText(status),
                        problem);
        nsf::StmtScope scope{stmt};
        nsf::BindBlob(stmt, 1, &note.unid, sizeof(UNID));
        bool row = false;
        if (STATUS status = c.Step(stmt, &row))
            return Fail(status, line, "the database cannot be read: " + StatusText(status),
                        problem);
        if (row) {
            if (sqlite3_column_int(stmt, 1) != 0)
                return Fail(ERR_DXL_CONFLICT, line,
                            "the database holds a deletion stub of UNID " + UnidToText(note.unid),
                            problem);
            // Taken over: the stored note's ID, with force so the save replaces it.
            request.note.id = static_cast<NOTEID>(sqlite3_column_int64(stmt, 0));
            request.force = true;
            found = true;
        }
    }

    // A note of a class the database holds once is its special note of that
    // class, written with default='true' or without; the special notes are
    // kept by their class alone.
    const WORD plainClass = note.noteClass & static_cast<WORD>(~NOTE_CLASS_DEFAULT);
    // The special note is stored under its plain class (the default bit is cleared), and a second
    // note of that class in one text is refused.
    if (OnceOnlyClass(plainClass)) {
        request.note.noteClass = plainClass;
        auto seen = onceOnly_.find(plainClass);
        if (seen != onceOnly_.end()) {
            bool isDefault = false;
            return Fail(ERR_DXL_CONFLICT, line,
                        "a second note of the class " + ClassToXml(plainClass, &isDefault) +
                            ", which a database holds once (the first at line " +
                            std::to_string(seen->second) + ")",
                        problem);
        }
        onceOnly_[plainClass] = line;
        NOTEID held = 0;
        // When the UNID already matched a note, the lookup is skipped and ERR_SPECIAL_ID stands
        // for "no held note", so the note replaces the one of its UNID instead.
        STATUS status =
            found ? static_cast<STATUS>(ERR_SPECIAL_ID) : nsf::LookupSpecial(c, plainClass, &held);
        if (status == NOERROR) {
            // With its own UNID, the text's note is saved as new after the held one is deleted;
            // without one it takes the held note's ID and overwrites it.
            if (note.unidGiven) {
                // The file's note comes with its own UNID: the held one goes.
                if (STATUS deleted = txn_.DeleteNote(held))
                    return Fail(deleted, line,
                                "the database's note of that class cannot be replaced: " +
                                    StatusText(deleted),
                                problem);
            } else {
                request.note.id = held;
                request.force = true;
            }
        } else if (status != ERR_SPECIAL_ID) {
            // Any lookup failure other than ERR_SPECIAL_ID (no special note held) refuses the
            // note.
            return Fail(status, line, "the database cannot be read: " + StatusText(status),
                        problem);
        }
    }

    // All keys are made before any pointer into the vector is taken, so no later growth can move
    // what request.items points at.
    std::vector<std::string> keys;
    keys.reserve(note.items.size());
    for (const Item &item : note.items)
        keys.push_back(CollationKey(item.name));
    for (size_t i = 0; i < note.items.size(); i++) {
        const Item &item = note.items[i];
        request.items.push_back(nsf::SaveItem{
            &item.name, &keys[i], item.type, item.flags,
            reinterpret_cast<const unsigned char *>(item.value.data()), item.value.size()});
    }
    // A store conflict is reported as a DXL conflict; every other failure keeps its own status.
    if (STATUS status = txn_.SaveNote(&request)) {
        if (status == ERR_CONFLICT)
            return Fail(ERR_DXL_CONFLICT, line,
                        "the note conflicts with a note of the database: " + StatusText(status),
                        problem);
        return Fail(status, line, "the note cannot be stored: " + StatusText(status), problem);
    }
    return NOERROR;
}

// Connects the parser to the Store: notes and the ACL go into the one transaction, counts and
// notices go into the result.
class ImportSink : public Sink {
  public:
    ImportSink(Store &store, ImportResult *result, const ImportOptions &options)
        : store_(store), result_(result), options_(options) {}

    STATUS OnNote(Note &note, Problem *problem) override {
        // With notes left out, a note is counted but not saved; Import then reports how many were
        // read.
        if (!options_.notes) {
            result_->notes++;
            return NOERROR;
        }
        bool isProfile = false;
        if (STATUS status = store_.Save(note, problem, &isProfile))
            return status;
        // Counted only after a successful save; a failure ends the parse with the status.
        result_->notes++;
        if (isProfile)
            result_->profiles++;
        return NOERROR;
    }

    void Tell(const std::string &what, unsigned long line) override {
        result_->told.Add(what, line);
    }

    // The ACL as read is kept in the result in every case; it is stored only when the options ask
    // for it and a hook is set.
    STATUS OnAcl(Acl &acl, Problem *problem) override {
        result_->acl = acl;
        if (!options_.acl)
            return NOERROR;
        AclHook hook;
        {
            std::lock_guard<std::mutex> lock(g_hookMutex);
            // The hook is copied under the lock and called without it, so a SetAclHook during the
            // store does not change this import.
            hook = HookSlot();
        }
        if (!hook)
            return NOERROR;
        // The ACL joins the notes' transaction, so it is committed or rolled back with them.
        if (STATUS status = store_.Begin()) {
            problem->status = status;
            problem->line = acl.line;
            problem->message =
                Where(acl.line) + "the database cannot be written: " + StatusText(status);
            return status;
        }
        std::string why;
        // The hook's own reason is used when it gives one, otherwise the status text.
        if (STATUS status = hook(store_.Txn(), acl, &why)) {
            problem->status = status;
            problem->line = acl.line;
            problem->message = Where(acl.line) + "the ACL cannot be stored: " +
                               (why.empty() ? StatusText(status) : why);
            return status;
        }
        result_->aclStored = true;
        // Told only after storing: the adminserver and every option that is not a right attribute
        // are named with their line, and they reach the result's note through told.
        if (!acl.adminServer.empty())
            Tell("the ACL's adminserver \"" + acl.adminServer + "\" is not kept", acl.line);
        for (const AclEntry &entry : acl.entries) {
            std::string others;
            for (const auto &option : entry.options) {
                if (!acl::IsRightAttribute(option.first))
                    others += (others.empty() ? "" : ", ") + option.first;
            }
            if (!others.empty())
                Tell("the rights " + others + " of the ACL entry \"" + Utf8(entry.name) +
                         "\" are not kept",
                     entry.line);
        }
        return NOERROR;
    }

  private:
    Store &store_;
    ImportResult *result_;
    // A reference: the ImportOptions must outlive the sink; in Import they are the caller's
    // argument.
    const ImportOptions &options_;
};

}  // namespace

// Swaps under the lock and gives back the previous hook, so a caller can put it back afterwards; a
// null hook turns ACL storing off.
AclHook SetAclHook(AclHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    AclHook previous = std::move(HookSlot());
    HookSlot() = std::move(hook);
    return previous;
}

// The result is reset first, then the text is parsed into one Store and committed only when the
// whole parse succeeded; a commit failure is reported like a refused text.
STATUS Import(nsf::DbFile &file, const ReadChunk &read, ImportResult *result,
              const ImportOptions &options) {
    *result = ImportResult();
    Store store(file);
    ImportSink sink(store, result, options);
    STATUS status = Parse(read, sink, &result->problem);
    if (status == NOERROR) {
        status = store.Commit();
        if (status != NOERROR) {
            result->problem.status = status;
            result->problem.message = "the notes cannot be stored: " + StatusText(status);
        }
    }
    if (status != NOERROR) {
        // The transaction rolls back: nothing of the text is stored.
        result->notes = 0;
        result->profiles = 0;
        result->aclStored = false;
        return status;
    }
    // Joins the parts of the result's note with "; ", as in "the ACL (3 entries, 2 roles) was read
    // and checked but not stored; 5 notes were read ...".
    auto tell = [&](const std::string &what) {
        result->note += (result->note.empty() ? "" : "; ") + what;
    };
    const Acl &acl = result->acl;
    // An ACL that was found but not stored (options, no hook) is named with its entry and role
    // counts.
    if (acl.found && !result->aclStored) {
        tell("the ACL (" + std::to_string(acl.entries.size()) + " entries, " +
             std::to_string(acl.roles.size()) + " roles) was read and checked but not stored");
    }
    if (!options.notes && result->notes > 0)
        tell(std::to_string(result->notes) + " notes were read and checked but not stored");
    if (!result->told.Empty())
        tell(result->told.Text());
    return NOERROR;
}

// Everything is read in one transaction so the notes come from one snapshot; note IDs are
// collected to the end of the statement before any note is read.
STATUS ReadAllNotes(nsf::DbFile &file, bool designOnly, std::vector<Note> *out) {
    out->clear();
    nsf::Transaction txn(file);
    if (STATUS status = txn.Begin())
        return status;
    nsf::Connection &c = txn.Sql();
    std::vector<NOTEID> ids;
    {
        sqlite3_stmt *stmt = nullptr;
        if (STATUS status = c.Prepare(kSelLive, &stmt))
            return status;
        nsf::StmtScope scope{stmt};
        for (;;) {
            bool row = false;
            if (STATUS status = c.Step(stmt, &row))
                return status;
            if (!row)
                break;
            ids.push_back(static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)));
        }
    }
    for (NOTEID id : ids) {
        nsf::StoredNote header;
        Note note;
        STATUS status =
            nsf::ReadNoteRows(c, id, &header,
                              [&](const unsigned char *name, size_t nameLen, WORD type, WORD flags,
                                  const unsigned char *value, size_t size) {
                                  Item item;
                                  item.name.assign(reinterpret_cast<const char *>(name), nameLen);
                                  item.type = type;
                                  item.flags = flags;
                                  item.value.assign(reinterpret_cast<const char *>(value), size);
                                  note.items.push_back(std::move(item));
                                  return static_cast<STATUS>(NOERROR);
                              });
        // A note reported deleted while its rows are read is skipped, not a failure.
        if (status == ERR_NOTE_DELETED)
            continue;
        if (status != NOERROR)
            return status;
        const bool document =
            (header.noteClass & static_cast<WORD>(~NOTE_CLASS_DEFAULT)) == NOTE_CLASS_DOCUMENT;
        // designOnly drops every document, profiles included, so CopyDesign never copies profiles.
        if (designOnly && document)
            continue;
        note.noteClass = header.noteClass;
        note.unidGiven = true;
        note.unid = header.unid;
        note.seq = header.seq;
        note.seqTimeGiven = true;
        note.seqTime = header.seqTime;
        note.id = id;
        if (document) {
            // A profile made through NSFProfileOpen has no "$Name": it gets
            // one, so that an import finds the profile again.
            sqlite3_stmt *stmt = nullptr;
            if (STATUS s = c.Prepare(kSelProfileOf, &stmt))
                return s;
            nsf::StmtScope scope{stmt};
            sqlite3_bind_int64(stmt, 1, id);
            bool row = false;
            if (STATUS s = c.Step(stmt, &row))
                return s;
            std::string existing;
            // Only a profile (a row in profiles) without a text "$Name" gets one, put first so
            // FirstText and Store::Save find it before any other item of that name.
            if (row && !FirstText(note, "$Name", &existing)) {
                Item name;
                name.name = "$Name";
                name.type = TYPE_TEXT;
                name.flags = ITEM_SUMMARY;
                name.value = MakeProfileName(nsf::ColumnBytes(stmt, 0), nsf::ColumnBytes(stmt, 1));
                note.items.insert(note.items.begin(), std::move(name));
            }
        }
        out->push_back(std::move(note));
    }
    return NOERROR;
}

// Reads all notes and the ACL, builds the whole text in memory, and only then writes it in one
// call, so a failure before the write sends nothing.
STATUS Export(nsf::DbFile &file, const WriteChunk &write, size_t *count, std::string *problem) {
    *count = 0;
    std::vector<Note> notes;
    if (STATUS status = ReadAllNotes(file, false, &notes)) {
        *problem = "the database cannot be read: " + StatusText(status);
        return status;
    }
    acl::Data aclData;
    if (STATUS status = acl::Read(file, &aclData)) {
        *problem = "the ACL cannot be read: " + StatusText(status);
        return status;
    }
    Acl aclText;
    acl::ToDxl(aclData, &aclText);
    // The information text: the first "$TITLE" of the icon note, the note
    // of that class with the lowest ID.
    std::vector<std::string> info;
    // Only the first icon note in ID order is used; its "$TITLE" is split at line breaks into at
    // most four parts, so "a\nb\nc\nd\ne" gives a, b, c and d, and anything after the fourth break
    // is dropped.
    for (const Note &note : notes) {
        if ((note.noteClass & static_cast<WORD>(~NOTE_CLASS_DEFAULT)) != NOTE_CLASS_ICON)
            continue;
        std::string title;
        if (FirstText(note, "$TITLE", &title)) {
            size_t start = 0;
            for (int part = 0; part < 4; part++) {
                size_t end = title.find('\n', start);
                // For the last piece end is npos, and substr then takes the rest.
                info.push_back(title.substr(start, end == std::string::npos ? end : end - start));
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
        }
        break;
    }
    // Every note is written to text first, so that a note that cannot be
    // written stops the export before any byte goes out.
    std::string text = ExportHead(file.relPath(), info) + ExportAcl(aclText);
    for (const Note &note : notes) {
        if (STATUS status = ExportNote(note, &text, problem))
            return status;
    }
    text += ExportTail();
    if (STATUS status = write(text.data(), text.size())) {
        *problem = "the text cannot be written: " + StatusText(status);
        return status;
    }
    *count = notes.size();
    return NOERROR;
}

// Reads the source's design notes on their own snapshot, then saves them all into the target in
// one transaction that commits only if every save succeeded; notes keep their UNIDs, so the
// Store's rules replace matching notes and special notes.
STATUS CopyDesign(nsf::DbFile &from, nsf::DbFile &to, size_t *count, std::string *problem) {
    *count = 0;
    std::vector<Note> notes;
    if (STATUS status = ReadAllNotes(from, true, &notes)) {
        *problem = "the design of " + from.relPath() + " cannot be read: " + StatusText(status);
        return status;
    }
    Store store(to);
    for (const Note &note : notes) {
        // The notes come from a database, so their line is 0 and p.message has no line prefix; the
        // note ID and source path say where instead.
        Problem p;
        bool isProfile = false;
        if (STATUS status = store.Save(note, &p, &isProfile)) {
            *problem =
                "note " + std::to_string(note.id) + " of " + from.relPath() + ": " + p.message;
            return status;
        }
    }
    if (STATUS status = store.Commit()) {
        *problem = "the design cannot be stored: " + StatusText(status);
        return status;
    }
    *count = notes.size();
    return NOERROR;
}

// The message is the problem on failure and the result's note on success, cut to the field.
void FillStandinResult(const ImportResult &result, STATUS status, StandinDxlResult *out) {
    std::memset(out, 0, sizeof *out);
    out->notes = static_cast<DWORD>(result.notes);
    out->profiles = static_cast<DWORD>(result.profiles);
    out->aclFound = result.acl.found;
    out->aclEntries = static_cast<DWORD>(result.acl.entries.size());
    out->aclRoles = static_cast<DWORD>(result.acl.roles.size());
    out->aclStored = result.aclStored;
    out->line = static_cast<DWORD>(result.problem.line);
    const std::string &text = status != NOERROR ? result.problem.message : result.note;
    // Cut to the field's size less one for the terminator; if the cut falls on a UTF-8
    // continuation byte (10xxxxxx), it moves back to that character's lead byte, so for "é" (C3
    // A9) split at A9 the C3 is left out too.
    size_t n = text.size() < sizeof out->message - 1 ? text.size() : sizeof out->message - 1;
    // Never cut inside a character of the UTF-8 message.
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    std::memcpy(out->message, text.data(), n);
    out->message[n] = '\0';
}

}  // namespace dxl
}  // namespace notes_internal

using notes_internal::nsf::DbForCall;
using notes_internal::nsf::DbObject;

namespace {

// Same cut as FillStandinResult; size must be at least 1, which the caller checks.
void CopyMessage(const std::string &text, char *out, size_t size) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Never cut inside a character of the UTF-8 message.
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

// The result is cleared before anything else, so even a bad handle leaves it zeroed; the handle is
// checked before the reader, so a bad handle reports its own status first.
STATUS StandinDxlImport(DBHANDLE hDB, STANDINDXLREADPROC Reader, void *Context,
                        StandinDxlResult *retResult) {
    if (retResult)
        std::memset(retResult, 0, sizeof *retResult);
    std::shared_ptr<DbObject> db;
    if (STATUS status = DbForCall("StandinDxlImport", hDB, &db))
        return status;
    if (Reader == nullptr)
        return ERR_BAD_PARAM;
    notes_internal::dxl::ImportResult result;
    STATUS status = notes_internal::dxl::Import(
        *db->file,
        [&](char *buffer, size_t capacity, size_t *got) {
            DWORD length = 0;
            // The reader takes DWORD lengths; its count of bytes read comes back through got.
            STATUS s = Reader(Context, buffer, static_cast<DWORD>(capacity), &length);
            *got = length;
            return s;
        },
        &result);
    // Filled on failure as well, where it carries the problem's line and message.
    if (retResult)
        notes_internal::dxl::FillStandinResult(result, status, retResult);
    return status;
}

// The note count and problem text are cleared up front; the problem is copied only when the export
// fails.
STATUS StandinDxlExport(DBHANDLE hDB, STANDINDXLWRITEPROC Writer, void *Context, DWORD *retNotes,
                        char *retProblem, WORD ProblemLength) {
    if (retNotes)
        *retNotes = 0;
    if (retProblem && ProblemLength > 0)
        retProblem[0] = '\0';
    std::shared_ptr<DbObject> db;
    if (STATUS status = DbForCall("StandinDxlExport", hDB, &db))
        return status;
    if (Writer == nullptr)
        return ERR_BAD_PARAM;
    size_t count = 0;
    std::string problem;
    STATUS status = notes_internal::dxl::Export(
        *db->file,
        [&](const char *bytes, size_t length) {
            // The writer takes DWORD lengths: an export of more goes in pieces.
            while (length > 0) {
                // Pieces of at most 0x40000000 bytes: 2.5 GiB goes out as 1 GiB, 1 GiB and 0.5
                // GiB.
                DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
                if (STATUS s = Writer(Context, bytes, piece))
                    return s;
                bytes += piece;
                length -= piece;
            }
            return static_cast<STATUS>(NOERROR);
        },
        &count, &problem);
    if (retNotes)
        *retNotes = static_cast<DWORD>(count);
    if (status != NOERROR && retProblem && ProblemLength > 0)
        CopyMessage(problem, retProblem, ProblemLength);
    return status;
}

// The target is resolved through DbForCall under this call's name, the source by a plain lookup;
// the problem text is dropped and only the status is returned.
STATUS StandinDbCopyDesign(DBHANDLE hFrom, DBHANDLE hTo, DWORD *retNotes) {
    if (retNotes)
        *retNotes = 0;
    std::shared_ptr<DbObject> to;
    if (STATUS status = DbForCall("StandinDbCopyDesign", hTo, &to))
        return status;
    std::shared_ptr<DbObject> from;
    if (STATUS status = notes_internal::nsf::LookupDb(hFrom, &from))
        return status;
    size_t count = 0;
    std::string problem;
    STATUS status = notes_internal::dxl::CopyDesign(*from->file, *to->file, &count, &problem);
    if (retNotes)
        *retNotes = static_cast<DWORD>(count);
    return status;
}

// A null pointer or nothing left gives 0 without calling LmbcsCharLength.
size_t StandinLmbcsCharLength(const unsigned char *p, size_t left) {
    if (p == nullptr || left == 0)
        return 0;
    return notes_internal::LmbcsCharLength(p, left);
}
