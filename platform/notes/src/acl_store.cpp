// The access control list's rows, checks and DXL form (acl_store.h).
#include "acl_store.h"

#include <sqlite3.h>

#include <cstring>

#include "collation.h"
#include "nsf_internal.h"
#include "nsf_sql.h"
#include "os_error.h"

namespace notes_internal {
namespace acl {

namespace {

// The ORDER BY matters: ReadRows expects the default entry as the first row, at position 0, and
// WriteRows numbers the rows so that it is.
const char kSelEntries[] =
    "SELECT pos, name, level, flags, privileges FROM acl_entries ORDER BY pos";
const char kSelRoles[] = "SELECT slot, name FROM acl_roles ORDER BY slot";
// When this dbinfo row is absent, ReadRows falls back to manager access.
const char kSelInternet[] = "SELECT value FROM dbinfo WHERE key='acl_internet'";
// When this dbinfo row is absent, ReadRows treats the list as not consistent (0).
const char kSelConsistent[] = "SELECT value FROM dbinfo WHERE key='acl_consistent'";
// WriteRows clears both tables and then writes every row again, so no row of an earlier list
// survives.
const char kDelEntries[] = "DELETE FROM acl_entries";
const char kDelRoles[] = "DELETE FROM acl_roles";
const char kInsEntry[] =
    "INSERT INTO acl_entries(pos, name, level, flags, privileges) VALUES(?1, ?2, ?3, ?4, ?5)";
const char kInsRole[] = "INSERT INTO acl_roles(slot, name) VALUES(?1, ?2)";
// INSERT OR REPLACE keeps a single row per dbinfo key; each store overwrites the value.
const char kSetInternet[] = "INSERT OR REPLACE INTO dbinfo(key, value) VALUES('acl_internet', ?1)";
const char kSetConsistent[] =
    "INSERT OR REPLACE INTO dbinfo(key, value) VALUES('acl_consistent', ?1)";

// The rights flags and their DXL attributes, in the order an export writes
// them. The replicate right is written as its absence ("noreplicate");
// "replicateorcopydocs", the stand-in's older name for it, is still read.
struct Right {
    WORD flag;
    const char *attribute;
    // For an inverted attribute, the attribute's value is the opposite of the flag:
    // noreplicate='true' means ACL_FLAG_REPLICATE is off.
    bool inverted;  // "true" means the right is off
};
// RightsToDxl walks this array, so its order is the order of the attributes in an export.
const Right kRights[] = {
    {ACL_FLAG_PUBLICREADER, "readpublicdocs", false},
    {ACL_FLAG_PUBLICWRITER, "writepublicdocs", false},
    {ACL_FLAG_CREATE_DOCS, "createdocs", false},
    {ACL_FLAG_DELETE_DOCS, "deletedocs", false},
    {ACL_FLAG_CREATE_PRAGENT, "createpersonalagents", false},
    {ACL_FLAG_CREATE_PRFOLDER, "createpersonalviews", false},
    {ACL_FLAG_CREATE_FOLDER, "createsharedviews", false},
    {ACL_FLAG_CREATE_SCRIPT, "createlsjavaagents", false},
    {ACL_FLAG_REPLICATE, "noreplicate", true},
};
// This entry is outside kRights, so FindRight still accepts the older attribute name but
// RightsToDxl never writes it.
const Right kOldReplicate = {ACL_FLAG_REPLICATE, "replicateorcopydocs", false};
constexpr WORD kAllRights = ACL_FLAG_PUBLICREADER | ACL_FLAG_PUBLICWRITER | ACL_FLAG_CREATE_DOCS |
                            ACL_FLAG_DELETE_DOCS | ACL_FLAG_CREATE_PRAGENT |
                            ACL_FLAG_CREATE_PRFOLDER | ACL_FLAG_CREATE_FOLDER |
                            ACL_FLAG_CREATE_SCRIPT | ACL_FLAG_REPLICATE;

// An exact, case-sensitive comparison with each attribute, then with the older replicate name; any
// other attribute gives nullptr.
const Right *FindRight(const std::string &attribute) {
    for (const Right &right : kRights) {
        if (attribute == right.attribute)
            return &right;
    }
    return attribute == kOldReplicate.attribute ? &kOldReplicate : nullptr;
}

// The rights that a level fixes, which the format leaves out of an entry:
// those it always has and those it never has. A manager has every right
// but deleting documents; a designer has an editor's and makes the shared
// views of the design; an editor creates documents and reads and writes
// every one; an author and a reader read every document, public ones
// included; a reader creates and deletes none, and only a designer makes
// shared views; a depositor only creates documents, which it cannot read,
// so it deletes none. No access fixes nothing.
struct LevelRights {
    WORD always;
    WORD never;
};
// This table is indexed by access level, starting with no access at 0, which fixes nothing. For
// example, the reader row (index 2) always has ACL_FLAG_PUBLICREADER and never has create, delete
// or shared-view rights. The manager row holds kAllRights with only the delete right cleared.
const LevelRights kLevelRights[ACL_LEVEL_HIGHEST + 1] = {
    {0, 0},
    {ACL_FLAG_CREATE_DOCS, ACL_FLAG_DELETE_DOCS | ACL_FLAG_CREATE_FOLDER},
    {ACL_FLAG_PUBLICREADER, ACL_FLAG_CREATE_DOCS | ACL_FLAG_DELETE_DOCS | ACL_FLAG_CREATE_FOLDER},
    {ACL_FLAG_PUBLICREADER, ACL_FLAG_CREATE_FOLDER},
    {ACL_FLAG_CREATE_DOCS | ACL_FLAG_PUBLICREADER | ACL_FLAG_PUBLICWRITER, 0},
    {ACL_FLAG_CREATE_DOCS | ACL_FLAG_PUBLICREADER | ACL_FLAG_PUBLICWRITER | ACL_FLAG_CREATE_FOLDER,
     0},
    {kAllRights & static_cast<WORD>(~ACL_FLAG_DELETE_DOCS), 0},
};

// The kind flags of the DXL entry types, in the order of dxl::AclEntry::type.
const WORD kTypeFlags[dxl::kAclTypes] = {
    0,
    ACL_FLAG_PERSON,
    ACL_FLAG_SERVER,
    ACL_FLAG_GROUP,
    ACL_FLAG_PERSON | ACL_FLAG_GROUP,
    ACL_FLAG_SERVER | ACL_FLAG_GROUP,
};
// This is the mask ToDxl uses to pick out an entry's kind before matching it against kTypeFlags.
constexpr WORD kKindFlags = ACL_FLAG_PERSON | ACL_FLAG_SERVER | ACL_FLAG_GROUP;

// Names are stored in LMBCS; problem messages show them in UTF-8.
std::string Shown(const std::string &lmbcs) {
    return dxl::LmbcsToUtf8(lmbcs.data(), lmbcs.size());
}

// A query that finds no row gives fallback and NOERROR. A failing query passes its status on and
// leaves *out as QueryInt left it.
STATUS QueryOptionalInt(nsf::Connection &c, const char *sql, int64_t fallback, int64_t *out) {
    bool found = false;
    if (STATUS status = nsf::QueryInt(c, sql, out, &found))
        return status;
    if (!found)
        *out = fallback;
    return NOERROR;
}

}  // namespace

// The list holds only a default entry with manager access: there are no other entries and every
// role slot is empty.
Data Data::Default() {
    Data data;
    data.defaultEntry.name = ACL_DEFAULT_NAME;
    data.defaultEntry.level = ACL_LEVEL_MANAGER;
    return data;
}

// key must already be in NameKey form. Only the non-default entries are searched, and the first
// match is returned.
Entry *Data::Find(const std::string &key) {
    for (Entry &entry : entries) {
        if (NameKey(entry.name) == key)
            return &entry;
    }
    return nullptr;
}

// Roles are compared by collation key, so two spellings that collate alike find the same slot.
// Empty slots never match, and a missing role gives -1.
int Data::RoleSlot(const std::string &bracketed) const {
    const std::string key = CollationKey(bracketed);
    for (size_t i = 0; i < roles.size(); i++) {
        if (!roles[i].empty() && CollationKey(roles[i]) == key)
            return static_cast<int>(i);
    }
    return -1;
}

// For a bracketed name, the brackets are kept and only the text between them is normalised. A name
// shorter than 2 bytes, or one not wrapped in brackets, is normalised whole.
std::string NameKey(const std::string &name) {
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        return "[" + nsf::NormaliseName(name.substr(1, name.size() - 2)) + "]";
    return nsf::NormaliseName(name);
}

bool IsDefaultName(const std::string &name) {
    // The default name's key is computed once, on the first call.
    static const std::string key = NameKey(ACL_DEFAULT_NAME);
    return NameKey(name) == key;
}

STATUS CheckEntryName(const std::string &name) {
    // The length must stay below MAXUSERNAME so that the name fits with its terminator. An
    // embedded NUL would cut the name short, so it is refused.
    if (name.empty() || name.size() >= MAXUSERNAME || name.find('\0') != std::string::npos)
        return ERR_ACL_BAD_NAME;
    return NOERROR;
}

STATUS CheckLevel(WORD level) {
    return level > ACL_LEVEL_HIGHEST ? ERR_ACL_BAD_LEVEL : NOERROR;
}

STATUS CheckFlags(WORD flags) {
    // Bits outside ACL_FLAGS_DEFINED are refused. Person and server exclude each other, but group
    // may join either, as in kTypeFlags.
    if (flags & static_cast<WORD>(~ACL_FLAGS_DEFINED))
        return ERR_ACL_BAD_FLAGS;
    if ((flags & ACL_FLAG_PERSON) && (flags & ACL_FLAG_SERVER))
        return ERR_ACL_BAD_FLAGS;
    return NOERROR;
}

// Every privilege bit that is set must name a slot that holds a role; a bit on an empty slot is
// refused.
STATUS CheckPrivileges(const Data &data, const ACL_PRIVILEGES &privileges) {
    for (size_t slot = 0; slot < ACL_PRIVCOUNT; slot++) {
        if (ACLIsPrivSet(privileges, slot) && data.roles[slot].empty())
            return ERR_ACL_BAD_PRIV;
    }
    return NOERROR;
}

// "Admin" and "[Admin]" both give "[Admin]". Brackets inside the name, as in "[[x]]", are refused.
// The bracketed form must be shorter than ACL_PRIVSTRINGMAX so that it fits with its terminator.
STATUS RoleName(const std::string &given, std::string *bracketed) {
    std::string inner = given;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
        inner = inner.substr(1, inner.size() - 2);
    if (inner.empty() || inner.find_first_of("[]") != std::string::npos ||
        inner.find('\0') != std::string::npos || inner.size() + 2 >= ACL_PRIVSTRINGMAX)
        return ERR_ACL_BAD_NAME;
    *bracketed = "[" + inner + "]";
    return NOERROR;
}

// The result is built in a local Data and moved to *out only at the end, so on any failure *out
// keeps its old value.
STATUS ReadRows(nsf::Connection &c, Data *out) {
    Data data;
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kSelEntries, &stmt))
        return status;
    {
        nsf::StmtScope scope{stmt};
        bool first = true;
        for (;;) {
            bool row = false;
            if (STATUS status = c.Step(stmt, &row))
                return status;
            if (!row)
                break;
            Entry entry;
            entry.name = nsf::ColumnBytes(stmt, 1);
            const int64_t level = sqlite3_column_int64(stmt, 2);
            const int64_t flags = sqlite3_column_int64(stmt, 3);
            const std::string privileges = nsf::ColumnBytes(stmt, 4);
            // Any stored value outside the ranges that the checks allow counts as damage, not as a
            // bad parameter.
            if (level < 0 || level > ACL_LEVEL_HIGHEST || flags < 0 || flags > 0xFFFF ||
                privileges.size() != sizeof entry.privileges || CheckEntryName(entry.name) ||
                CheckFlags(static_cast<WORD>(flags)))
                return ERR_DB_DAMAGED;
            entry.level = static_cast<WORD>(level);
            entry.flags = static_cast<WORD>(flags);
            std::memcpy(entry.privileges.BitMask, privileges.data(), privileges.size());
            // The default entry comes first, once.
            const bool isDefault = IsDefaultName(entry.name);
            // The first row must be the default entry at position 0. A later row with the default
            // name, or a first row without it, is damage.
            if (isDefault != first || (first && sqlite3_column_int64(stmt, 0) != 0))
                return ERR_DB_DAMAGED;
            if (first)
                data.defaultEntry = std::move(entry);
            else
                data.entries.push_back(std::move(entry));
            first = false;
        }
        // An empty entries table lacks the default entry, which every list needs.
        if (first)
            return ERR_DB_DAMAGED;  // no default entry
    }
    if (STATUS status = c.Prepare(kSelRoles, &stmt))
        return status;
    {
        nsf::StmtScope scope{stmt};
        for (;;) {
            bool row = false;
            if (STATUS status = c.Step(stmt, &row))
                return status;
            if (!row)
                break;
            const int64_t slot = sqlite3_column_int64(stmt, 0);
            std::string name;
            // RoleName both validates the stored name and brackets it. A slot outside
            // 0..ACL_PRIVCOUNT-1 would index past the roles array, so it is treated as damage.
            if (slot < 0 || slot >= ACL_PRIVCOUNT ||
                RoleName(nsf::ColumnBytes(stmt, 1), &name) != NOERROR)
                return ERR_DB_DAMAGED;
            data.roles[static_cast<size_t>(slot)] = name;
        }
    }
    int64_t internet = 0, consistent = 0;
    if (STATUS status = QueryOptionalInt(c, kSelInternet, ACL_LEVEL_MANAGER, &internet))
        return status;
    if (STATUS status = QueryOptionalInt(c, kSelConsistent, 0, &consistent))
        return status;
    if (internet < 0 || internet > ACL_LEVEL_HIGHEST)
        return ERR_DB_DAMAGED;
    data.maxInternetAccess = static_cast<WORD>(internet);
    data.consistent = consistent != 0;
    *out = std::move(data);
    return NOERROR;
}

// No transaction is started here: Store and StoreFromDxl run this inside one, so a failure
// part-way is not committed. Positions are 0 for the default entry and then 1, 2, … in the
// vector's order.
STATUS WriteRows(nsf::Connection &c, const Data &data) {
    if (STATUS status = c.Exec(kDelEntries))
        return status;
    if (STATUS status = c.Exec(kDelRoles))
        return status;
    sqlite3_stmt *stmt = nullptr;
    if (STATUS status = c.Prepare(kInsEntry, &stmt))
        return status;
    {
        nsf::StmtScope scope{stmt};
        int64_t pos = 0;
        auto insert = [&](const Entry &entry) -> STATUS {
            // The reset lets the same prepared statement run once per entry. pos advances with
            // each call, whether or not the step succeeds.
            sqlite3_reset(stmt);
            sqlite3_bind_int64(stmt, 1, pos++);
            nsf::BindString(stmt, 2, entry.name);
            sqlite3_bind_int(stmt, 3, entry.level);
            sqlite3_bind_int(stmt, 4, entry.flags);
            nsf::BindBlob(stmt, 5, entry.privileges.BitMask, sizeof entry.privileges.BitMask);
            return c.Step(stmt);
        };
        if (STATUS status = insert(data.defaultEntry))
            return status;
        for (const Entry &entry : data.entries) {
            if (STATUS status = insert(entry))
                return status;
        }
    }
    if (STATUS status = c.Prepare(kInsRole, &stmt))
        return status;
    {
        nsf::StmtScope scope{stmt};
        // Empty slots are skipped, but each role keeps its slot number, so the entries' privilege
        // bits stay aligned with their roles.
        for (size_t slot = 0; slot < data.roles.size(); slot++) {
            if (data.roles[slot].empty())
                continue;
            sqlite3_reset(stmt);
            sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(slot));
            nsf::BindString(stmt, 2, data.roles[slot]);
            if (STATUS status = c.Step(stmt))
                return status;
        }
    }
    // Both settings are written on every store, so their dbinfo rows exist afterwards.
    const std::pair<const char *, int64_t> values[] = {{kSetInternet, data.maxInternetAccess},
                                                       {kSetConsistent, data.consistent ? 1 : 0}};
    for (const auto &value : values) {
        if (STATUS status = c.Prepare(value.first, &stmt))
            return status;
        nsf::StmtScope scope{stmt};
        sqlite3_bind_int64(stmt, 1, value.second);
        if (STATUS status = c.Step(stmt))
            return status;
    }
    return NOERROR;
}

STATUS Read(nsf::DbFile &file, Data *out) {
    return file.Read([&](nsf::Connection &c) { return ReadRows(c, out); });
}

// When Begin or WriteRows fails, the function returns before Commit, and the rows on file stay as
// they were.
STATUS Store(nsf::DbFile &file, const Data &data) {
    nsf::Transaction txn(file);
    if (STATUS status = txn.Begin())
        return status;
    if (STATUS status = WriteRows(txn.Sql(), data))
        return status;
    return txn.Commit();
}

bool IsRightAttribute(const std::string &attribute) {
    return FindRight(attribute) != nullptr;
}

namespace {

// The rights of an entry: what its level fixes, then the rights it gives;
// absent rights that the level does not fix are off.
STATUS RightsFromDxl(const dxl::AclEntry &e, WORD *flags, std::string *problem) {
    // A level beyond the table uses row 0, which fixes no right.
    const LevelRights &fixed = kLevelRights[e.level <= ACL_LEVEL_HIGHEST ? e.level : 0];
    WORD rights = fixed.always;
    WORD given = 0;
    for (const auto &option : e.options) {
        const Right *right = FindRight(option.first);
        if (right == nullptr)
            continue;  // a right the stand-in does not keep
        // For example, noreplicate='false' turns the replicate right on.
        const bool on = right->inverted ? !option.second : option.second;
        const bool fixedOn = (fixed.always & right->flag) != 0;
        const bool fixedOff = (fixed.never & right->flag) != 0;
        const std::string said = " (line " + std::to_string(e.line) + ") says " + option.first +
                                 "='" + (option.second ? "true" : "false") + "'";
        // An attribute that contradicts the level is an error, not something to overrule. For
        // example, a reader entry with createdocs='true' fails here.
        if ((fixedOn && !on) || (fixedOff && on)) {
            *problem = "the entry \"" + Shown(e.name) + "\"" + said + ", but its level " +
                       dxl::AclLevelName(e.level) + (fixedOn ? " always has" : " never has") +
                       " that right";
            return ERR_DXL_BAD_ACL;
        }
        // A right given twice must be given alike both times. This also holds across noreplicate
        // and replicateorcopydocs, which set the same flag.
        if ((given & right->flag) && ((rights & right->flag) != 0) != on) {
            *problem = "the entry \"" + Shown(e.name) + "\"" + said +
                       ", against what it says of the same right before";
            return ERR_DXL_BAD_ACL;
        }
        given |= right->flag;
        rights = on ? (rights | right->flag) : (rights & static_cast<WORD>(~right->flag));
    }
    *flags |= rights;
    return NOERROR;
}

// The rights of an entry that its level does not fix, each as its
// attribute says it.
void RightsToDxl(const Entry &entry, dxl::AclEntry *out) {
    // Only the rights the level leaves open are written, in kRights order; RightsFromDxl puts back
    // the fixed ones on import.
    const LevelRights &fixed = kLevelRights[entry.level <= ACL_LEVEL_HIGHEST ? entry.level : 0];
    for (const Right &right : kRights) {
        if ((fixed.always | fixed.never) & right.flag)
            continue;
        const bool on = (entry.flags & right.flag) != 0;
        out->options.emplace_back(right.attribute, right.inverted ? !on : on);
    }
}

}  // namespace

// The result reaches *out only when the whole text converts, and *problem is set only on
// ERR_DXL_BAD_ACL.
STATUS FromDxl(const dxl::Acl &in, Data *out, std::string *problem) {
    Data data = Data::Default();
    // A text without a default entry yields a default entry with no access, not the manager access
    // of Data::Default.
    data.defaultEntry.level = ACL_LEVEL_NOACCESS;  // unless the text has a default entry
    data.maxInternetAccess = in.maxInternetAccess;
    data.consistent = in.consistent;
    if (in.roles.size() > ACL_PRIVCOUNT) {
        *problem = "more than " + std::to_string(ACL_PRIVCOUNT) + " roles";
        return ERR_DXL_BAD_ACL;
    }
    for (size_t slot = 0; slot < in.roles.size(); slot++) {
        std::string name;
        if (RoleName(in.roles[slot], &name) != NOERROR) {
            *problem =
                "the role \"" + Shown(in.roles[slot]) + "\" cannot be held by an ACL (at most " +
                std::to_string(ACL_PRIVSTRINGMAX - 1) + " bytes with its brackets, none inside)";
            return ERR_DXL_BAD_ACL;
        }
        // A role is found if an earlier slot holds a name with the same collation key, so names
        // differing only in a way the collation ignores count as duplicates.
        if (data.RoleSlot(name) >= 0) {
            *problem = "the role \"" + Shown(name) + "\" is declared twice";
            return ERR_DXL_BAD_ACL;
        }
        // Each role takes its position in the text as its slot, so the slots come out packed from
        // 0.
        data.roles[slot] = name;
    }
    bool haveDefault = false;
    for (const dxl::AclEntry &e : in.entries) {
        Entry entry;
        entry.name = e.name;
        if (CheckEntryName(e.name) != NOERROR) {
            *problem = "the entry name \"" + Shown(e.name) + "\" is longer than " +
                       std::to_string(MAXUSERNAME - 1) + " bytes";
            return ERR_DXL_BAD_ACL;
        }
        entry.level = e.level;
        // A type outside the table gives no kind flags.
        entry.flags = e.type < dxl::kAclTypes ? kTypeFlags[e.type] : 0;
        if (STATUS status = RightsFromDxl(e, &entry.flags, problem))
            return status;
        for (const std::string &role : e.roles) {
            std::string name;
            // An entry's role must already be declared in the text's role list; an invalid name
            // counts as undeclared too.
            int slot = RoleName(role, &name) == NOERROR ? data.RoleSlot(name) : -1;
            if (slot < 0) {
                *problem = "the role \"" + Shown(role) + "\" is not declared in <acl>";
                return ERR_DXL_BAD_ACL;
            }
            ACLSetPriv(entry.privileges, slot);
        }
        // An entry becomes the default either because it is marked so or because it bears the
        // default name. Its name is then replaced by ACL_DEFAULT_NAME, so ReadRows later finds it
        // as the first row.
        if (e.isDefault || IsDefaultName(e.name)) {
            if (haveDefault) {
                *problem = "a second default entry (\"" + Shown(e.name) + "\")";
                return ERR_DXL_BAD_ACL;
            }
            haveDefault = true;
            entry.name = ACL_DEFAULT_NAME;
            data.defaultEntry = std::move(entry);
        } else {
            data.entries.push_back(std::move(entry));
        }
    }
    *out = std::move(data);
    return NOERROR;
}

// The output is reset first, so nothing from an earlier conversion remains. Roles are listed
// without their empty slots, and each entry names its roles by text rather than by slot.
void ToDxl(const Data &in, dxl::Acl *out) {
    *out = dxl::Acl();
    out->found = true;
    out->maxInternetAccess = in.maxInternetAccess;
    out->consistent = in.consistent;
    for (const std::string &role : in.roles) {
        if (!role.empty())
            out->roles.push_back(role);
    }
    auto convert = [&](const Entry &entry, bool isDefault) {
        dxl::AclEntry e;
        e.name = entry.name;
        e.level = entry.level;
        e.isDefault = isDefault;
        const WORD kind = entry.flags & kKindFlags;
        // The type whose flags equal the entry's kind is chosen. When no type matches, e.type
        // keeps the value that dxl::AclEntry starts with.
        for (WORD type = 0; type < dxl::kAclTypes; type++) {
            if (kTypeFlags[type] == kind)
                e.type = type;
        }
        RightsToDxl(entry, &e);
        for (size_t slot = 0; slot < in.roles.size(); slot++) {
            if (ACLIsPrivSet(entry.privileges, slot) && !in.roles[slot].empty())
                e.roles.push_back(in.roles[slot]);
        }
        out->entries.push_back(std::move(e));
    };
    // The default entry is written first and marked isDefault, matching the order FromDxl accepts.
    convert(in.defaultEntry, true);
    for (const Entry &entry : in.entries)
        convert(entry, false);
}

// The text is converted in full before anything is written, so a bad ACL leaves the rows
// untouched. The writes join the caller's transaction and are committed with it.
STATUS StoreFromDxl(nsf::TxnContext &txn, const dxl::Acl &acl, std::string *problem) {
    Data data;
    if (STATUS status = FromDxl(acl, &data, problem))
        return status;
    return WriteRows(txn.Sql(), data);
}

}  // namespace acl
}  // namespace notes_internal
