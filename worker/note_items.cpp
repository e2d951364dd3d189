/*
 * Reads and writes the items of a note through the platform's item calls, and checks each value's
 * byte layout against its length before taking any text from it. Lookups go through NSFItemInfo.
 * LockedValue keeps one value's memory locked for a single read, and ValueTexts turns those bytes
 * into strings, which Texts, Text and WholeText then narrow down. Writers look the item up with
 * Find first, so a failed lookup stops them before they delete or set anything.
 */
#include "note_items.h"

#include <cstring>

namespace note_items {

WORD NameLength(const char *name) {
    return static_cast<WORD>(std::strlen(name));
}

bool Present(NOTEHANDLE note, const char *item) {
    return NSFItemInfo(note, item, NameLength(item), nullptr, nullptr, nullptr, nullptr) == NOERROR;
}

STATUS Find(NOTEHANDLE note, const char *item, bool &present) {
    const STATUS status =
        NSFItemInfo(note, item, NameLength(item), nullptr, nullptr, nullptr, nullptr);
    present = status == NOERROR;
    // Absence becomes NOERROR with present false; any other failure is returned as is, also with
    // present false.
    return status == ERR_ITEM_NOT_FOUND ? NOERROR : status;
}

namespace {

WORD ReadWord(const char *at) {
    WORD word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// A text list after its data type word: a count, that many lengths, then
// the texts, which must end exactly where the value ends.
STATUS ListTexts(const char *list, size_t size, std::vector<std::string> &texts) {
    if (size < sizeof(WORD))
        return kDamagedValue;
    const size_t count = ReadWord(list);
    // at skips the count and the table of lengths: a count of 3 puts the first text at byte 8. The
    // count is at most 65535, so this cannot overflow size_t.
    size_t at = sizeof(WORD) + count * sizeof(WORD);
    if (at > size)
        return kDamagedValue;
    for (size_t i = 0; i < count; i++) {
        const size_t length = ReadWord(list + sizeof(WORD) + i * sizeof(WORD));
        // Comparing against size - at avoids an overflowing sum; at never exceeds size here.
        if (length > size - at)
            return kDamagedValue;
        texts.emplace_back(list + at, length);
        at += length;
    }
    // Count 2 with lengths 3 and 4 needs size 2+4+3+4 = 13; one trailing byte more makes the list
    // damaged.
    return at == size ? NOERROR : kDamagedValue;
}

// The value of the first item of that name, locked while the object lives;
// bytes stay null when the lookup finds none (status tells why).
class LockedValue {
  public:
    LockedValue(NOTEHANDLE note, const char *item) {
        status = NSFItemInfo(note, item, NameLength(item), nullptr, &type, &value_, &length);
        if (status == NOERROR) {
            // bytes stays null when the lock yields nothing, and the destructor then skips the
            // unlock, so each lock is paired with one unlock.
            const char *pool = static_cast<const char *>(OSLockObject(value_.pool));
            if (pool != nullptr)
                bytes = pool + value_.block;
        }
    }
    ~LockedValue() {
        if (bytes != nullptr)
            OSUnlockObject(value_.pool);
    }
    LockedValue(const LockedValue &) = delete;
    LockedValue &operator=(const LockedValue &) = delete;

    // NOERROR when the value is of that type with exactly size bytes after
    // its type word, which are then copied out.
    STATUS Fixed(WORD wanted, size_t size, void *out) const {
        if (status != NOERROR)
            return status;
        // A value that was found but could not be locked reads as absent, like one of another
        // type.
        if (bytes == nullptr || type != wanted)
            return ERR_ITEM_NOT_FOUND;
        // length includes the type word, so an eight-byte TIMEDATE needs a length of 10.
        if (length != sizeof(WORD) + size)
            return kDamagedValue;
        std::memcpy(out, bytes + sizeof(WORD), size);
        return NOERROR;
    }

    STATUS status = NOERROR;
    const char *bytes = nullptr;
    WORD type = 0;
    DWORD length = 0;

  private:
    BLOCKID value_ = {};
};

}  // namespace

STATUS ValueTexts(const char *bytes, DWORD length, std::vector<std::string> &texts) {
    texts.clear();
    if (bytes == nullptr)
        return NOERROR;
    if (length < sizeof(WORD))
        return kDamagedValue;
    const WORD type = ReadWord(bytes);
    STATUS status = NOERROR;
    // The whole rest of the value is one text, embedded NULs included.
    if (type == TYPE_TEXT)
        texts.emplace_back(bytes + sizeof(WORD), length - sizeof(WORD));
    else if (type == TYPE_TEXT_LIST)
        status = ListTexts(bytes + sizeof(WORD), length - sizeof(WORD), texts);
    // Any other type leaves texts empty and returns NOERROR.
    if (status != NOERROR)
        texts.clear();
    return status;
}

STATUS ValueTexts(BLOCKID value, DWORD length, std::vector<std::string> &texts) {
    texts.clear();
    const char *pool = static_cast<const char *>(OSLockObject(value.pool));
    if (pool == nullptr)
        return NOERROR;
    const STATUS status = ValueTexts(pool + value.block, length, texts);
    OSUnlockObject(value.pool);
    return status;
}

STATUS Texts(NOTEHANDLE note, const char *item, std::vector<std::string> &texts) {
    texts.clear();
    const LockedValue value(note, item);
    if (value.status != NOERROR)
        return value.status == ERR_ITEM_NOT_FOUND ? NOERROR : value.status;
    return ValueTexts(value.bytes, value.length, texts);
}

STATUS Text(NOTEHANDLE note, const char *item, WORD bufferBytes, std::string &text) {
    const STATUS status = WholeText(note, item, text);
    // With bufferBytes 1024, a 2000-byte text keeps 1023 bytes; bufferBytes 0 gives "". The status
    // passes through unchanged.
    if (text.size() >= bufferBytes)
        text.resize(bufferBytes > 0 ? bufferBytes - 1u : 0);
    return status;
}

STATUS WholeText(NOTEHANDLE note, const char *item, std::string &text) {
    std::vector<std::string> texts;
    const STATUS status = Texts(note, item, texts);
    // Only the first entry of a list is kept.
    text = texts.empty() ? std::string() : texts.front();
    return status;
}

STATUS Time(NOTEHANDLE note, const char *item, TIMEDATE &time) {
    // The temporary lives to the end of the full expression, so the value stays locked while Fixed
    // copies it.
    return LockedValue(note, item).Fixed(TYPE_TIME, sizeof time, &time);
}

STATUS Number(NOTEHANDLE note, const char *item, NUMBER &number) {
    return LockedValue(note, item).Fixed(TYPE_NUMBER, sizeof number, &number);
}

STATUS RemoveIfPresent(NOTEHANDLE note, const char *item) {
    bool present = false;
    // A failed lookup returns before any deletion is tried.
    if (STATUS status = Find(note, item, present))
        return status;
    return present ? NSFItemDelete(note, item, NameLength(item)) : NOERROR;
}

STATUS ReplaceText(NOTEHANDLE note, const char *item, const std::string &text) {
    // When the removal fails, nothing is written.
    if (STATUS status = RemoveIfPresent(note, item))
        return status;
    return SetText(note, item, text);
}

STATUS ReplaceTime(NOTEHANDLE note, const char *item, const TIMEDATE &time) {
    if (STATUS status = RemoveIfPresent(note, item))
        return status;
    return NSFItemSetTime(note, item, &time);
}

STATUS SetText(NOTEHANDLE note, const char *item, const std::string &text) {
    // A 65534-byte text still fits the 16-bit count; a 65535-byte one takes the NSFItemAppend path
    // with a 32-bit length.
    if (text.size() < MAXWORD)
        return NSFItemSetText(note, item, text.data(), static_cast<WORD>(text.size()));
    return NSFItemAppend(note, ITEM_SUMMARY, item, NameLength(item), TYPE_TEXT, text.data(),
                         static_cast<DWORD>(text.size()));
}

void OpenNote::Close() {
    if (handle != NULLHANDLE)
        NSFNoteClose(handle);
    // Resetting the handle makes a second Close, or the destructor after Close, do nothing.
    handle = NULLHANDLE;
}

bool BeginsWithNoCase(const char *text, size_t length, const char *prefix) {
    const size_t prefixLength = std::strlen(prefix);
    // length bounds the text, so it needs no NUL, and a shorter text is rejected before any byte
    // is read.
    if (length < prefixLength)
        return false;
    for (size_t i = 0; i < prefixLength; i++) {
        char a = text[i], b = prefix[i];
        // Only ASCII letters are folded; every other byte must match exactly.
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 'a' + 'A');
        if (a != b)
            return false;
    }
    return true;
}

}  // namespace note_items
