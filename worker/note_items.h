// Reading and replacing items of a note, as the worker's operations share
// them.
#pragma once

#include <string>
#include <vector>

#include "notes_api.h"

namespace note_items {

WORD NameLength(const char *name);

// Whether the note holds an item of that name (NSFItemInfo finds it); a
// lookup that fails counts as absent.
bool Present(NOTEHANDLE note, const char *item);

// Whether the note holds the item, for a caller that writes by the answer:
// NOERROR with present set, or the status of a lookup that failed for
// another reason than the item's absence (taken for absence, it would leave
// a second item of the name beside the first).
STATUS Find(NOTEHANDLE note, const char *item, bool &present);

// What reading a value finds when its bytes do not hold its own layout (a
// text list whose count or lengths run past its end, a number or a time
// that is not eight bytes): the file that stored it is damaged.
constexpr STATUS kDamagedValue = ERR_DB_DAMAGED;

// Every value is read from the bytes that NSFItemInfo gives, after its
// layout has been checked against the value's length: the platform's list
// calls take no length and would read on past a list that lies.

// The texts of a value, data type word first, of length bytes in all: a
// text is one entry, a text list its entries in order; any other type has
// none. kDamagedValue (and no texts) when a text list does not fill its
// value exactly.
STATUS ValueTexts(const char *bytes, DWORD length, std::vector<std::string> &texts);
STATUS ValueTexts(BLOCKID value, DWORD length, std::vector<std::string> &texts);

// The texts of the item as above; none when the note has no such item. A
// lookup that fails for another reason gives its status: taken for an
// absent item, it would pass for a value that the note does not hold.
STATUS Texts(NOTEHANDLE note, const char *item, std::vector<std::string> &texts);

// The text of an item (the first entry of a text list) as a buffer of that
// many bytes takes it: at most bufferBytes - 1 bytes; "" when absent or not
// text. kDamagedValue as above.
STATUS Text(NOTEHANDLE note, const char *item, WORD bufferBytes, std::string &text);

// The same, however long: for texts that are written back or shown, which
// must not lose their end.
STATUS WholeText(NOTEHANDLE note, const char *item, std::string &text);

// A time or a number item: NOERROR with its value; ERR_ITEM_NOT_FOUND when
// there is no such item, or one of another type; kDamagedValue when it is
// not of eight bytes; or the status of a lookup that failed.
STATUS Time(NOTEHANDLE note, const char *item, TIMEDATE &time);
STATUS Number(NOTEHANDLE note, const char *item, NUMBER &number);

// Removes the item when the note holds one: NOERROR, or the status of the
// lookup or the removal.
STATUS RemoveIfPresent(NOTEHANDLE note, const char *item);

// Replaces an item: removed when present, then set as a text (SetText) or
// a time.
STATUS ReplaceText(NOTEHANDLE note, const char *item, const std::string &text);
STATUS ReplaceTime(NOTEHANDLE note, const char *item, const TIMEDATE &time);

// Sets a summary text item. NSFItemSetText counts in 16 bits, and its
// largest count means "up to the NUL"; a text that does not fit goes in
// through NSFItemAppend as the same item, so that it is never cut.
STATUS SetText(NOTEHANDLE note, const char *item, const std::string &text);

// A note handle that is closed with the object, on every path.
class OpenNote {
  public:
    OpenNote() = default;
    ~OpenNote() { Close(); }
    OpenNote(const OpenNote &) = delete;
    OpenNote &operator=(const OpenNote &) = delete;
    void Close();

    NOTEHANDLE handle = NULLHANDLE;
};

// Whether the text begins with the prefix, ASCII case ignored.
bool BeginsWithNoCase(const char *text, size_t length, const char *prefix);

}  // namespace note_items
