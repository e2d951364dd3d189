// Databases made from templates and the replacement of a design
// (nsf_dbcopy.h).
#include "nsf_dbcopy.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include "fault.h"
#include "nsf_db.h"
#include "nsf_internal.h"
#include "nsf_newfile.h"
#include "nsf_note.h"
#include "nsf_sql.h"
#include "os_error.h"
#include "standin/nsf.h"

using notes_internal::nsf::DbForCall;
using notes_internal::nsf::DbObject;
using notes_internal::nsf::NoteCopy;
using notes_internal::nsf::SaveRequest;
using notes_internal::nsf::Transaction;

namespace {

// A note counts as design when its bare class shares any bit with these and it is not private
// (IsDesign).
constexpr WORD kDesignClasses = NOTE_CLASS_INFO | NOTE_CLASS_FORM | NOTE_CLASS_VIEW |
                                NOTE_CLASS_DESIGN | NOTE_CLASS_HELP_INDEX | NOTE_CLASS_HELP |
                                NOTE_CLASS_FILTER | NOTE_CLASS_FIELD | NOTE_CLASS_REPLFORMULA;

// Stubs are read as well, so a UNID held only by a deletion stub is still seen.
const char kSelNotes[] = "SELECT note_id, unid, note_class, deleted FROM notes";

// Takes off NOTE_CLASS_DEFAULT, so that a default form or view compares by its plain class.
WORD BareClass(WORD noteClass) {
    return noteClass & static_cast<WORD>(~NOTE_CLASS_DEFAULT);
}

bool IsDesign(WORD noteClass) {
    return (BareClass(noteClass) & kDesignClasses) != 0 && (noteClass & NOTE_CLASS_PRIVATE) == 0;
}

// Unlike IsDesign, an icon is matched by its exact bare class.
bool IsIcon(WORD noteClass) {
    return BareClass(noteClass) == NOTE_CLASS_ICON;
}

// A database's file name without its folders.
std::string BaseName(const std::string &path) {
    // Either slash kind ends a folder. For example, "mail\\tpl.ntf" gives "tpl.ntf"; a name with
    // no slash comes back whole.
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The UNID's raw bytes serve as the map key, the same width NotesByUnid demands of the unid
// column.
std::string UnidKey(const UNID &unid) {
    return std::string(reinterpret_cast<const char *>(&unid), sizeof unid);
}

struct HeldNote {
    NOTEID id;
    WORD noteClass;
    bool deleted;
};

// Every note of the database by UNID, as the transaction sees it.
STATUS NotesByUnid(Transaction &txn, std::map<std::string, HeldNote> *out) {
    notes_internal::nsf::Connection &c = txn.Sql();
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSelNotes, &stmt))
        return status;
    notes_internal::nsf::StmtScope scope{stmt};
    for (;;) {
        bool row = false;
        if (STATUS status = c.Step(stmt, &row))
            return status;
        if (!row)
            return NOERROR;
        // A unid column that is not a UNID's size means the file is damaged. A later row with the
        // same UNID overwrites an earlier one in the map.
        if (sqlite3_column_bytes(stmt, 1) != sizeof(UNID))
            return ERR_DB_DAMAGED;
        (*out)[notes_internal::nsf::ColumnBytes(stmt, 1)] = {
            static_cast<NOTEID>(sqlite3_column_int64(stmt, 0)),
            static_cast<WORD>(sqlite3_column_int(stmt, 2)), sqlite3_column_int(stmt, 3) != 0};
    }
}

}  // namespace

// Reads the source's notes of NoteClass and its database class, and lets go of the source handle
// before the new file is made. The new file is created with every note saved under its own UNID,
// and gets an icon of its own when a template had none.
STATUS LNPUBLIC NSFDbCreateAndCopy(const char far *srcDb, const char far *dstDb, WORD NoteClass,
                                   WORD Limit, DWORD Flags, DBHANDLE far *retHandle) {
    (void)Limit;
    if (retHandle != nullptr)
        *retHandle = NULLHANDLE;
    // The injected fault is keyed by the destination's path and is tried before the parameters are
    // checked.
    if (STATUS fault = notes_internal::FaultCheck("NSFDbCreateAndCopy",
                                                  notes_internal::nsf::DbFaultPath(dstDb).c_str()))
        return fault;
    if (NoteClass == 0 || Flags != 0)
        return ERR_BAD_PARAM;
    DBHANDLE source = NULLHANDLE;
    if (STATUS status = notes_internal::nsf::OpenDatabaseHandle(srcDb, &source))
        return status;
    std::shared_ptr<DbObject> src;
    STATUS status = notes_internal::nsf::LookupDb(source, &src);
    std::vector<NoteCopy> notes;
    WORD srcClass = 0;
    if (status == NOERROR)
        status = src->file->ReadNotes(NoteClass, &notes);
    if (status == NOERROR)
        status = src->file->DbClass(&srcClass);
    // src is null when LookupDb failed; the empty name is never used, because the status check
    // below returns first.
    const std::string templateName = BaseName(src ? src->file->relPath() : std::string());
    // The handle is released and forgotten before status is tested, so failing reads let go of it
    // too.
    src.reset();
    notes_internal::ReleaseHandle(notes_internal::HandleKind::Database, source);
    notes_internal::nsf::Forget(notes_internal::HandleKind::Database, source);
    if (status != NOERROR)
        return status;
    const bool fromTemplate = srcClass == DBCLASS_TEMPLATEFILE;

    std::string made;
    status = notes_internal::nsf::CreateDatabaseWith(
        dstDb, STANDIN_DEFAULT_BUILD_VERSION, &made,
        [&](Transaction &txn, const std::string &title) -> STATUS {
            bool icon = false;
            for (NoteCopy &note : notes) {
                if (IsIcon(note.header.noteClass)) {
                    icon = true;
                    // A template's icon is given the template's file name, so that the new
                    // database records where its design came from.
                    if (fromTemplate)
                        note.SetText(TEMPLATE_FILE_NAME_ITEM, templateName);
                }
                SaveRequest request;
                note.Fill(&request);
                // ID 0 lets the save assign a new ID; the UNID is kept, and the sequence is kept
                // only when it is nonzero.
                request.note.id = 0;
                request.unidGiven = true;
                request.seqGiven = note.header.seq != 0;
                if (STATUS saved = txn.SaveNote(&request))
                    return saved;
            }
            // An icon of its own is added only for a template that had none.
            if (icon || !fromTemplate)
                return NOERROR;
            NoteCopy own;
            own.header.noteClass = NOTE_CLASS_ICON;
            own.SetText("$TITLE", title);
            own.SetText(TEMPLATE_FILE_NAME_ITEM, templateName);
            SaveRequest request;
            own.Fill(&request);
            return txn.SaveNote(&request);
        });
    if (status != NOERROR)
        return status;
    if (retHandle == nullptr)
        return NOERROR;
    status = notes_internal::nsf::OpenDatabaseHandle(dstDb, retHandle);
    // A file that was made but cannot be opened is removed together with its side files.
    if (status != NOERROR) {
        // Made but not to be opened: it goes, as the call promises.
        unlink(made.c_str());
        notes_internal::nsf::RemoveSideFiles(made);
    }
    return status;
}

STATUS LNPUBLIC DesignReplace(DBHANDLE hTemplateDB, DBHANDLE hDB, DWORD Flags, DWORD Options,
                              void far *Reserved1, void far *Reserved2) {
    std::shared_ptr<DbObject> db;
    if (STATUS status = DbForCall("DesignReplace", hDB, &db))
        return status;
    std::shared_ptr<DbObject> tpl;
    if (STATUS status = notes_internal::nsf::LookupDb(hTemplateDB, &tpl))
        return status;
    // Only full replacement that keeps the database's info is accepted, and a template that is the
    // same file as the database is refused.
    if (Flags != DESIGN_REPLACE_ALL || Options != DESIGN_REPLACE_KEEP_INFO ||
        Reserved1 != nullptr || Reserved2 != nullptr || tpl->file == db->file)
        return ERR_BAD_PARAM;
    std::vector<NoteCopy> design;
    if (STATUS status = tpl->file->ReadNotes(kDesignClasses, &design))
        return status;

    Transaction txn(*db->file);
    if (STATUS status = txn.Begin())
        return status;
    // The database's notes as they stood before any save. The deletion loop below relies on
    // replaced, not on this map, to skip the notes just overwritten.
    std::map<std::string, HeldNote> held;
    if (STATUS status = NotesByUnid(txn, &held))
        return status;
    std::set<NOTEID> replaced;
    for (NoteCopy &note : design) {
        // Private notes of a design class are not carried over.
        if (!IsDesign(note.header.noteClass))
            continue;
        SaveRequest request;
        note.Fill(&request);
        request.note.id = 0;
        request.unidGiven = true;
        auto found = held.find(UnidKey(note.header.unid));
        if (found != held.end()) {
            // A live design note with the same UNID is overwritten in place (force); a stub or
            // non-design note under that UNID is not reused.
            if (!found->second.deleted && IsDesign(found->second.noteClass)) {
                request.note.id = found->second.id;
                request.force = true;
                replaced.insert(found->second.id);
            } else {
                // A stub or a note of another kind holds the UNID: the
                // template's note comes in under a new one.
                request.unidGiven = false;
            }
        }
        if (STATUS status = txn.SaveNote(&request))
            return status;
    }
    // Live design notes that no template note replaced are deleted. For example, if the database
    // has forms 10 and 12 and the template holds only form 10's UNID, note 12 goes.
    for (const auto &entry : held) {
        const HeldNote &note = entry.second;
        if (note.deleted || !IsDesign(note.noteClass) || replaced.count(note.id))
            continue;
        if (STATUS status = txn.DeleteNote(note.id))
            return status;
    }
    // The icon records the template's base name, inside the same transaction as the design.
    if (STATUS status = notes_internal::nsf::SetIconText(txn, TEMPLATE_FILE_NAME_ITEM,
                                                         BaseName(tpl->file->relPath())))
        return status;
    return txn.Commit();
}
