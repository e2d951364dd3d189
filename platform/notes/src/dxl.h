// The DXL family: the stand-in's import and export format (standin/dxl.h
// tells the format). Three pieces:
//   dxl_values   the text forms of values (texts, numbers, times, base64)
//   dxl_reader   a streaming parser of DXL text into notes and an ACL
//   dxl_writer   notes as DXL text
// and dxl_import, which stores parsed notes in one transaction and serves
// the standin/dxl.h calls.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "global.h"
#include "nsf_note.h"
#include "nsf_store.h"

struct StandinDxlResult;

namespace notes_internal {
namespace dxl {

// One item as stored: its value is the bytes after the type word.
struct Item {
    std::string name;  // LMBCS
    WORD type = 0;
    WORD flags = 0;
    std::string value;
};

// The note's updaters and the times of its revisions, which the format
// carries in <updatedby> and <revisions>: their items as stored.
constexpr char kUpdatedByItem[] = "$UpdatedBy";  // a names list
constexpr WORD kUpdatedByFlags = ITEM_SUMMARY | ITEM_NAMES;
constexpr char kRevisionsItem[] = "$Revisions";  // a time list
constexpr WORD kRevisionsFlags = ITEM_SUMMARY;

// The platform's object type, of an attachment's "$FILE" item (nsf_note.h
// does not name it). The stand-in keeps no objects apart from notes: the
// item's value is an Attachment record (EncodeAttachment).
constexpr WORD kTypeObject = 0x0003;

// An attachment as <object><file> carries it: the file's attributes as
// given (UTF-8, in their order), its two times, and its bytes.
struct Attachment {
    bool found = false;
    std::vector<std::pair<std::string, std::string>> attributes;
    bool hasCreated = false, hasModified = false;
    TIMEDATE created{}, modified{};
    std::string bytes;
};
// The record: WORD count of attributes, each a WORD length and its name
// and a WORD length and its value; WORD flags (1 created, 2 modified); the
// two TIMEDATEs (zero when absent); DWORD length and the file's bytes. In
// the machine's byte order. False for an attribute over 65535 bytes or a
// file over 4 GiB.
bool EncodeAttachment(const Attachment &in, std::string *out);
// False for bytes that are not one whole record.
bool DecodeAttachment(const std::string &in, Attachment *out);

struct Note {
    WORD noteClass = 0;
    bool unidGiven = false;
    UNID unid{};
    DWORD seq = 0;  // 0: not given
    bool seqTimeGiven = false;
    TIMEDATE seqTime{};
    NOTEID id = 0;  // as exported (noteinfo noteid), never used by an import
    std::vector<Item> items;
    unsigned long line = 0;  // where its element starts
};

// ACL levels and entry types, in the order of their names in the format.
constexpr WORD kAclLevels = 7;  // noaccess .. manager
constexpr WORD kAclTypes = 6;   // unspecified .. servergroup
// Their names in the format; "" for a value out of range.
const char *AclLevelName(WORD level);
const char *AclTypeName(WORD type);

struct AclEntry {
    std::string name;  // LMBCS
    WORD level = 0;    // 0 noaccess .. 6 manager
    WORD type = 0;     // 0 unspecified, 1 person, 2 server, 3 mixedgroup, 4 persongroup,
                       // 5 servergroup
    bool isDefault = false;
    // The privilege booleans given, by their attribute names.
    std::vector<std::pair<std::string, bool>> options;
    std::vector<std::string> roles;
    unsigned long line = 0;
};

struct Acl {
    bool found = false;
    std::string adminServer;     // as given (UTF-8); read and not kept
    WORD maxInternetAccess = 6;  // as given, manager when not
    bool consistent = false;
    std::vector<std::string> roles;  // LMBCS, in order
    std::vector<AclEntry> entries;
    unsigned long line = 0;
};

// What refused a text: the status, the line (0 when none applies) and a
// message that names what and where ("line 3: unknown element <x> in <item>").
struct Problem {
    STATUS status = NOERROR;
    unsigned long line = 0;
    std::string message;
};

// What is said of a text, each thing with the lines it stands on, in the
// order first said: "line 3: <textproperties> was read and not kept";
// "lines 3, 17 and 40: ..."; past `shown` lines "lines 3, 17, 40, ... and
// 12 more: ...". Things are joined by "; ".
class Notices {
  public:
    void Add(const std::string &what, unsigned long line);
    bool Empty() const { return items_.empty(); }
    unsigned long FirstLine() const { return items_.empty() ? 0 : items_[0].second[0]; }
    std::string Text(size_t shown = 5) const;
    // "what (line 3), other (lines 4 and 9)".
    std::string List(size_t shown = 5) const;

  private:
    std::vector<std::pair<std::string, std::vector<unsigned long>>> items_;
};

// "line 3", "lines 3 and 9", "lines 3, 9, ... and 12 more" (past shown).
std::string LinesText(const std::vector<unsigned long> &lines, size_t shown);

// Values. Texts are LMBCS inside, UTF-8 in the text; a NUL byte inside is a
// line break in the text.

// UTF-8 text to LMBCS; false for text that is not UTF-8 or holds a
// character that XML cannot carry.
bool TextFromXml(const std::string &utf8, std::string *lmbcs);
// LMBCS to the UTF-8 of the text; false when that would not come back the
// same through TextFromXml (the caller then writes the value raw).
bool TextToXml(const std::string &lmbcs, std::string *utf8);
// LMBCS to UTF-8 in pieces of whole characters, for texts of any length.
std::string LmbcsToUtf8(const char *text, size_t length);
// UTF-8 to LMBCS in pieces of whole characters.
std::string Utf8ToLmbcs(const char *text, size_t length);

bool NumberFromXml(const std::string &text, NUMBER *out);
// False for a number that is not finite.
bool NumberToXml(NUMBER number, std::string *out);

// A time's text (see standin/dxl.h) and its dst attribute.
bool TimeFromXml(const std::string &text, bool dst, TIMEDATE *out);
// False for a value that the text cannot carry exactly.
bool TimeToXml(const TIMEDATE &time, std::string *text, bool *dst);
// The offset east of GMT (in ticks) in force at a value's instant, and
// whether daylight saving is in force then, as standin/dxl.h tells;
// false when the value's local clock is out of range.
bool OffsetInForce(const TIMEDATE &time, int64_t *offset, bool *inDst);

std::string Base64Encode(const std::string &bytes);
// Skips blanks and line breaks; false for anything else that is no base64.
bool Base64Decode(const std::string &text, std::string *bytes);

// The UNID's text: 32 upper-case hex digits; false for any other text.
std::string UnidToText(const UNID &unid);
bool UnidFromText(const std::string &text, UNID *out);

// The classes a database holds one note of, its special notes (a class
// word without NOTE_CLASS_DEFAULT).
bool OnceOnlyClass(WORD noteClass);
// The note class's text, and whether it is written as the default note of
// its class (NOTE_CLASS_DEFAULT, and every special note); and back (false
// for an unknown name or number).
std::string ClassToXml(WORD noteClass, bool *isDefault);
bool ClassFromXml(const std::string &text, bool isDefault, WORD *out);

// "$profile_" NNN name "_" user; false for any other text.
bool ParseProfileName(const std::string &lmbcs, std::string *name, std::string *user);
std::string MakeProfileName(const std::string &name, const std::string &user);

// Reader. Hands the next bytes into buffer (up to capacity), their number
// in *got, 0 at the end.
using ReadChunk = std::function<STATUS(char *buffer, size_t capacity, size_t *got)>;

class Sink {
  public:
    virtual ~Sink() = default;
    // A whole note; a non-zero status (with problem filled) ends the parse.
    virtual STATUS OnNote(Note &note, Problem *problem) = 0;
    // The whole <acl>, checked.
    virtual STATUS OnAcl(Acl &acl, Problem *problem) = 0;
    // Something of the text that is read and not kept, or kept in another
    // form, at that line.
    virtual void Tell(const std::string &what, unsigned long line) {
        (void)what;
        (void)line;
    }
};

// Parses a whole text; the first problem ends it (the sink sees nothing
// after it). A reader's failure is its status, with a message naming the
// line reached.
STATUS Parse(const ReadChunk &read, Sink &sink, Problem *problem);

// Writer. Takes the next bytes of the text.
using WriteChunk = std::function<STATUS(const char *bytes, size_t length)>;

// The text before the notes (with the parts of the database's
// information text, nsf_dbinfo.h, as attributes), the ACL, one note (with
// its signer, nsf_sign.h), and the text after them.
std::string ExportHead(const std::string &path, const std::vector<std::string> &infoParts);
std::string ExportAcl(const Acl &acl);
// ERR_DXL_UNWRITABLE (message naming the item) for an item name that the
// text cannot carry.
STATUS ExportNote(const Note &note, std::string *out, std::string *problem);
std::string ExportTail();

// Import.

// The ACL store: it stores the ACL in the import's transaction (a failure
// refuses the whole import, problem says why). It is the ACL family's
// (acl_store.h) until a caller sets another; SetAclHook gives back the one
// it replaces. Without one (nullptr) an ACL is checked and reported, never
// stored.
using AclHook = std::function<STATUS(nsf::TxnContext &txn, const Acl &acl, std::string *problem)>;
AclHook SetAclHook(AclHook hook);

// What an import stores of a text: its notes, its ACL, or both.
struct ImportOptions {
    bool notes = true;
    bool acl = true;
};

struct ImportResult {
    size_t notes = 0;
    size_t profiles = 0;
    Acl acl;  // the text's ACL as read (acl.found)
    bool aclStored = false;
    Problem problem;   // of a refused text
    std::string note;  // for a stored text: what was not stored
    Notices told;      // what the parser told (in note too)
};

// The result as standin/dxl.h gives it (the message cut to its field).
void FillStandinResult(const ImportResult &result, STATUS status, StandinDxlResult *out);

// Notes that the options leave out are read and counted, not stored.
STATUS Import(nsf::DbFile &file, const ReadChunk &read, ImportResult *result,
              const ImportOptions &options = ImportOptions());
// Every note that is not a stub (with designOnly, every one that is no
// document), in increasing note ID, on one snapshot; a profile without a
// "$Name" item gets one, first.
STATUS ReadAllNotes(nsf::DbFile &file, bool designOnly, std::vector<Note> *out);
STATUS Export(nsf::DbFile &file, const WriteChunk &write, size_t *count, std::string *problem);
STATUS CopyDesign(nsf::DbFile &from, nsf::DbFile &to, size_t *count, std::string *problem);

}  // namespace dxl
}  // namespace notes_internal
