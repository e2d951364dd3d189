// Notes as DXL text. Every value is written in the element that carries it
// exactly, checked by encoding what was written back again; a value that
// does not come back the same is written as raw bytes.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "dxl.h"
#include "formula_calls.h"
#include "nsf_note.h"
#include "os_error.h"
#include "signature.h"
#include "value_codec.h"

namespace notes_internal {
namespace dxl {

namespace {

// Escapes for an attribute in single quotes, or for element text.
std::string Escape(const std::string &utf8, bool attribute) {
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                // A parser turns a carriage return it reads into a line feed.
                out += "&#13;";
                break;
            case '\'':
                out += attribute ? "&apos;" : "'";
                break;
            case '\n':
                // A parser normalizes a line feed or tab inside an attribute value into a space,
                // so only a character reference keeps it. In element text the plain character
                // survives.
                out += attribute ? "&#10;" : "\n";
                break;
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The data type in hexadecimal, as the platform writes it.
std::string RawElement(WORD type, const std::string &bytes) {
    // WORD is read as two bytes elsewhere here, so there are at most four hex digits plus the
    // terminator. The digits are lowercase with no 0x prefix: type 0x501 is written as "501".
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", type);
    return std::string("<rawitemdata type='") + hex + "'>" + Base64Encode(bytes) + "</rawitemdata>";
}

std::string TimeElement(const std::string &text, bool dst) {
    if (text.empty())
        return "<datetime/>";  // no time
    // The dst attribute appears only when true, so its absence means false.
    return dst ? "<datetime dst='true'>" + text + "</datetime>"
               : "<datetime>" + text + "</datetime>";
}

// A text's element: a line break (a NUL byte) is <break/>.
std::string TextElement(const char *tag, const std::string &utf8) {
    // Escaping comes first so that the <break/> tags added afterwards are not themselves escaped.
    // Text mode leaves each line feed literal for the loop below to replace: "a", line feed, "b"
    // becomes "<text>a<break/>b</text>".
    std::string escaped = Escape(utf8, false), out;
    out.reserve(escaped.size());
    for (char c : escaped) {
        if (c == '\n')
            out += "<break/>";
        else
            out += c;
    }
    if (out.empty())
        return std::string("<") + tag + "/>";
    return std::string("<") + tag + ">" + out + "</" + tag + ">";
}

// A time list with ranges: its entries, then each range as a pair; "" when
// the value is not such a list whose every time a text carries.
std::string TimePairsElement(const Item &item) {
    // The value is two WORDs (single-time count, pair count), then the single times, then two
    // times per pair. With count 1 and pairs 1, the size must be 4 plus three TIMEDATEs.
    const size_t size = item.value.size();
    if (item.type != TYPE_TIME_RANGE || size < 4)
        return "";
    WORD count = 0, pairs = 0;
    std::memcpy(&count, item.value.data(), 2);
    std::memcpy(&pairs, item.value.data() + 2, 2);
    // Zero pairs is handled by ValueEntries, which ValueElement tries first. This form is reached
    // only when that fails.
    if (pairs == 0 || size != 4 + sizeof(TIMEDATE) * (count + 2u * pairs))
        return "";
    std::string out = "<datetimelist>";
    for (size_t i = 0; i < count + 2u * pairs; i++) {
        TIMEDATE time;
        std::memcpy(&time, item.value.data() + 4 + i * sizeof time, sizeof time);
        std::string text;
        bool dst = false;
        // If TimeToXml rejects any one time, the whole value falls back to raw bytes.
        if (!TimeToXml(time, &text, &dst))
            return "";
        // Past the single times, even offsets open a pair and odd offsets close it. With count 1
        // and pairs 1: i=0 is plain, i=1 opens, i=2 closes.
        if (i >= count && (i - count) % 2 == 0)
            out += "<datetimepair>";
        out += TimeElement(text, dst);
        if (i >= count && (i - count) % 2 == 1)
            out += "</datetimepair>";
    }
    return out + "</datetimelist>";
}

// The entries of a value, each in its element (a text in <textTag>), and
// its kind and whether it is a list; false when only raw bytes carry the
// value exactly.
bool ValueEntries(const Item &item, const char *textTag, std::string *out, ValueKind *kind,
                  bool *list) {
    if (!IsCodecType(item.type))
        return false;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(item.value.data());
    Value value;
    // A value the codec cannot decode goes out as raw bytes.
    if (DecodeValue(item.type, bytes, item.value.size(), &value) != NOERROR)
        return false;
    // The entries of a range's pairs would come back as list entries.
    if ((item.type == TYPE_NUMBER_RANGE || item.type == TYPE_TIME_RANGE) &&
        (item.value.size() < 4 || item.value[2] != 0 || item.value[3] != 0))
        return false;
    *list = item.type == TYPE_TEXT_LIST || item.type == TYPE_NUMBER_RANGE ||
            item.type == TYPE_TIME_RANGE;
    // The decoded value is encoded again; the element is trusted to reproduce the item only when
    // the type and every byte match.
    WORD type = 0;
    std::string again;
    if (EncodeValue(value, *list, &type, &again) != NOERROR || type != item.type ||
        again != item.value)
        return false;

    *kind = value.kind;
    out->clear();
    // Each entry is converted on its own. A single conversion failure rejects the whole value
    // rather than writing part of it.
    switch (value.kind) {
        case ValueKind::Text:
            for (const std::string &text : value.texts) {
                std::string utf8;
                if (!TextToXml(text, &utf8))
                    return false;
                *out += TextElement(textTag, utf8);
            }
            return true;
        case ValueKind::Number:
            for (NUMBER number : value.numbers) {
                std::string text;
                if (!NumberToXml(number, &text))
                    return false;
                *out += "<number>" + text + "</number>";
            }
            return true;
        case ValueKind::Time:
            for (const TIMEDATE &time : value.times) {
                std::string text;
                bool dst = false;
                if (!TimeToXml(time, &text, &dst))
                    return false;
                *out += TimeElement(text, dst);
            }
            return true;
    }
    // Reached only for a kind outside the three cases above.
    return false;
}

// A formula as its text when it is the formula family's block of a text
// (without a name) that the text gives back; else its compiled form.
std::string FormulaElement(const Item &item) {
    // A block that carries a name is always written compiled.
    formula::BlockParts parts;
    if (formula::ReadBlock(reinterpret_cast<const unsigned char *>(item.value.data()),
                           item.value.size(), &parts) &&
        parts.nameLength == 0) {
        const std::string utf8 = LmbcsToUtf8(parts.text, parts.textLength);
        std::string checked;
        // The text is written only if TextFromXml accepts the UTF-8 and converting it back to
        // LMBCS yields the original text bytes. The checked output is discarded; only success
        // matters.
        if (TextFromXml(utf8, &checked) &&
            Utf8ToLmbcs(utf8.data(), utf8.size()) == std::string(parts.text, parts.textLength))
            return utf8.empty() ? "<formula/>" : "<formula>" + Escape(utf8, false) + "</formula>";
    }
    // Otherwise the whole item value, not just its text, is Base64-encoded.
    return "<formula compiled='true'>" + Base64Encode(item.value) + "</formula>";
}

// An attribute name as XML writes it.
bool XmlName(const std::string &name) {
    // The first character must be a letter or underscore; the rest letters, digits, underscore,
    // hyphen or dot. "x-1" passes, while "1x", "a:b" and "" fail.
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// An attachment's <object>, or "" when its value is no record that the
// element gives back exactly.
std::string ObjectElement(const Item &item) {
    Attachment file;
    std::string again;
    // Decoding and re-encoding must give back identical bytes, otherwise the item is written raw.
    if (!DecodeAttachment(item.value, &file) || !EncodeAttachment(file, &again) ||
        again != item.value)
        return "";
    std::string out = "<object><file";
    // Any attribute whose name or value fails its check rejects the whole object, not just that
    // attribute.
    for (const auto &a : file.attributes) {
        std::string checked;
        if (!XmlName(a.first) || !TextFromXml(a.second, &checked))
            return "";
        out += " " + a.first + "='" + Escape(a.second, true) + "'";
    }
    out += ">";
    // The entries hold references into file, so this table must not outlive it. Created is written
    // before modified, and a time whose flag is unset is skipped.
    const struct {
        bool has;
        const TIMEDATE &time;
        const char *tag;
    } times[] = {{file.hasCreated, file.created, "created"},
                 {file.hasModified, file.modified, "modified"}};
    for (const auto &t : times) {
        std::string text;
        bool dst = false;
        if (!t.has)
            continue;
        if (!TimeToXml(t.time, &text, &dst))
            return "";
        out += std::string("<") + t.tag + ">" + TimeElement(text, dst) + "</" + t.tag + ">";
    }
    return out + "<filedata>" + Base64Encode(file.bytes) + "</filedata></file></object>";
}

// The value's element, or "" when only raw bytes carry it exactly.
std::string ValueElement(const Item &item) {
    // Formulas and attachments have their own writers and never reach ValueEntries.
    if (item.type == TYPE_FORMULA)
        return FormulaElement(item);
    if (item.type == kTypeObject)
        return ObjectElement(item);
    std::string entries;
    ValueKind kind = ValueKind::Text;
    bool list = false;
    if (!ValueEntries(item, "text", &entries, &kind, &list))
        return TimePairsElement(item);
    // A single value has no list wrapper: a one-text item gives just "<text>x</text>".
    if (!list)
        return entries;
    const char *tag = kind == ValueKind::Text     ? "textlist"
                      : kind == ValueKind::Number ? "numberlist"
                                                  : "datetimelist";
    return std::string("<") + tag + ">" + entries + "</" + tag + ">";
}

// <updatedby> or <revisions> for an item as an import of them stores it,
// or "" for any other item.
std::string HistoryElement(const Item &item, bool updaters) {
    const char *name = updaters ? kUpdatedByItem : kRevisionsItem;
    // The name, flags and type must all match exactly; anything else is written as an ordinary
    // item.
    if (item.name != name || item.flags != (updaters ? kUpdatedByFlags : kRevisionsFlags) ||
        item.type != (updaters ? TYPE_TEXT_LIST : TYPE_TIME_RANGE))
        return "";
    std::string entries;
    ValueKind kind = ValueKind::Text;
    bool list = false;
    // Texts go in <name> elements. A revisions range with pairs fails in ValueEntries and so is
    // not lifted.
    if (!ValueEntries(item, "name", &entries, &kind, &list))
        return "";
    const char *tag = updaters ? "updatedby" : "revisions";
    return std::string("<") + tag + ">" + entries + "</" + tag + ">\n";
}

// ExportNote refuses any item carrying a flag outside this set.
constexpr WORD kWrittenFlags = ITEM_SIGN | ITEM_SEAL | ITEM_SUMMARY | ITEM_READWRITERS |
                               ITEM_NAMES | ITEM_PLACEHOLDER | ITEM_PROTECTED | ITEM_READERS;

std::string FlagAttributes(WORD flags, WORD type) {
    std::string out;
    // A text, number or time item is a summary item unless it says not.
    if (!(flags & ITEM_SUMMARY) && IsCodecType(type))
        out += " summary='false'";
    static const struct {
        WORD flag;
        const char *name;
    } kFlags[] = {
        {ITEM_SUMMARY, "summary"},        {ITEM_READWRITERS, "authors"}, {ITEM_READERS, "readers"},
        {ITEM_PROTECTED, "protected"},    {ITEM_SIGN, "sign"},           {ITEM_SEAL, "seal"},
        {ITEM_PLACEHOLDER, "placeholder"}};
    // With the summary='false' rule above, summary is written as true when the flag is set, as
    // false for codec types without it, and omitted otherwise.
    for (const auto &f : kFlags) {
        if (flags & f.flag)
            out += std::string(" ") + f.name + "='true'";
    }
    // authors and readers stand for names too.
    const bool implied = (flags & (ITEM_READWRITERS | ITEM_READERS)) != 0;
    const bool names = (flags & ITEM_NAMES) != 0;
    // names is written only where it disagrees with the implication. Authors without NAMES gives
    // names='false', NAMES alone gives names='true', and authors with NAMES writes nothing.
    if (names != implied)
        out += names ? " names='true'" : " names='false'";
    return out;
}

}  // namespace

std::string ExportHead(const std::string &path, const std::vector<std::string> &infoParts) {
    std::string utf8;
    // A path that fails conversion is written as an empty attribute rather than failing the
    // export.
    if (!TextToXml(path, &utf8))
        utf8.clear();
    std::string head =
        "<?xml version='1.0' encoding='utf-8'?>\n<database path='" + Escape(utf8, true) + "'";
    static const char *const kParts[] = {"title", "categories", "templatename", "fromtemplate"};
    // Positions map onto kParts in order. Parts beyond the fourth are ignored and empty parts are
    // omitted.
    for (size_t i = 0; i < infoParts.size() && i < 4; i++) {
        if (!infoParts[i].empty())
            head += std::string(" ") + kParts[i] + "='" +
                    Escape(LmbcsToUtf8(infoParts[i].data(), infoParts[i].size()), true) + "'";
    }
    return head + ">\n";
}

std::string ExportAcl(const Acl &acl) {
    // Converts LMBCS names and roles for output, with no check that they round-trip.
    auto text = [](const std::string &lmbcs) { return LmbcsToUtf8(lmbcs.data(), lmbcs.size()); };
    std::string out = std::string("<acl maxinternetaccess='") +
                      AclLevelName(acl.maxInternetAccess) + "'" +
                      (acl.consistent ? " consistentacl='true'" : "") + ">\n";
    for (const std::string &role : acl.roles)
        out += "<role>" + Escape(text(role), false) + "</role>\n";
    for (const AclEntry &entry : acl.entries) {
        out += "<aclentry name='" + Escape(text(entry.name), true) + "'" +
               (entry.isDefault ? " default='true'" : "") + " level='" + AclLevelName(entry.level) +
               "'";
        // Type 0 is left unwritten.
        if (entry.type != 0)
            out += std::string(" type='") + AclTypeName(entry.type) + "'";
        for (const auto &option : entry.options)
            out += " " + option.first + (option.second ? "='true'" : "='false'");
        // An entry without roles is closed in the same tag.
        if (entry.roles.empty()) {
            out += "/>\n";
            continue;
        }
        out += ">";
        for (const std::string &role : entry.roles)
            out += "<role>" + Escape(text(role), false) + "</role>";
        out += "</aclentry>\n";
    }
    return out + "</acl>\n";
}

std::string ExportTail() {
    // Closes the element that ExportHead opens.
    return "</database>\n";
}

// The note is built in a local string and appended only on success, so a note that fails leaves
// out unchanged and sets problem instead.
STATUS ExportNote(const Note &note, std::string *out, std::string *problem) {
    bool isDefault = false;
    const std::string classText = ClassToXml(note.noteClass, &isDefault);
    char noteId[16];
    // The note id is lowercase hex with no prefix; it is also used in the problem messages.
    std::snprintf(noteId, sizeof noteId, "%x", note.id);
    std::string text = "<note class='" + classText + "'" + (isDefault ? " default='true'" : "") +
                       ">\n<noteinfo noteid='" + noteId + "' unid='" + UnidToText(note.unid) +
                       "' sequence='" + std::to_string(note.seq) + "'>";
    std::string timeText;
    bool dst = false;
    // <revised> is omitted when conversion fails or gives no text.
    if (TimeToXml(note.seqTime, &timeText, &dst) && !timeText.empty())
        text += "<revised>" + TimeElement(timeText, dst) + "</revised>";
    text += "</noteinfo>\n";
    // The updaters and revisions stand before the items when an import
    // would store them where they are, first.
    size_t first = 0;
    // Updaters are tried before revisions, each only on the item at position first. Items
    // [updaters, revisions, ...] give first = 2. Items [revisions, updaters] lift only revisions
    // (first = 1), and the updaters item is then written as an ordinary item.
    for (bool updaters : {true, false}) {
        if (first < note.items.size()) {
            std::string element = HistoryElement(note.items[first], updaters);
            if (!element.empty()) {
                text += element;
                first++;
            }
        }
    }
    // The views point into the strings of note.items and cover every item, lifted ones included;
    // they stay valid only while note does.
    std::vector<sign::ItemView> views;
    for (const Item &item : note.items)
        views.push_back({item.name.data(), item.name.size(), item.type, item.flags,
                         reinterpret_cast<const unsigned char *>(item.value.data()),
                         item.value.size()});
    sign::Parsed signature;
    const sign::Verdict verdict = sign::Check(note.noteClass, views, &signature);
    // Any other verdict writes no signer.
    if (verdict == sign::Verdict::Matches || verdict == sign::Verdict::Differs) {
        text +=
            "<wassignedby><name>" +
            Escape(LmbcsToUtf8(signature.signer.data(), signature.signer.size()), false) +
            "</name>" +
            (verdict == sign::Verdict::Differs ? "<!-- the note was changed after it was signed -->"
                                               : "") +
            "</wassignedby>\n";
    }
    for (size_t i = first; i < note.items.size(); i++) {
        const Item &item = note.items[i];
        std::string name;
        // A name that fails conversion or contains a line feed stops the whole note.
        if (!TextToXml(item.name, &name) || name.find('\n') != std::string::npos) {
            *problem = "the item name of note " + std::string(noteId) + " \"" + name +
                       "\" does not come back the same through UTF-8";
            return ERR_DXL_UNWRITABLE;
        }
        if (item.flags & static_cast<WORD>(~kWrittenFlags)) {
            char flags[16];
            // The flags are written as four uppercase hex digits with a 0x prefix.
            std::snprintf(flags, sizeof flags, "0x%04X", item.flags);
            *problem = "the item \"" + name + "\" of note " + noteId + " has the flags " + flags +
                       ", which DXL does not carry";
            return ERR_DXL_UNWRITABLE;
        }
        std::string value = ValueElement(item);
        // Any value with no exact element goes out as <rawitemdata>.
        if (value.empty())
            value = RawElement(item.type, item.value);
        text += "<item name='" + Escape(name, true) + "'" + FlagAttributes(item.flags, item.type) +
                ">" + value + "</item>\n";
    }
    text += "</note>\n";
    out->append(text);
    return NOERROR;
}

}  // namespace dxl
}  // namespace notes_internal
