// The text forms of DXL values.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dxl.h"
#include "lmbcs.h"
#include "nsf_note.h"
#include "os_text.h"
#include "os_time.h"

namespace notes_internal {
namespace dxl {

namespace {

// OSTranslate takes 16-bit lengths and writes at most three bytes per byte.
constexpr size_t kPiece = 20000;

// A UTF-8 continuation byte has the form 10xxxxxx; Utf8ToLmbcs uses this to avoid cutting inside a
// character, and DecodeUtf8 uses it to check each trailing byte.
bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The code points of valid UTF-8, or false.
bool DecodeUtf8(const std::string &text, std::vector<char32_t> *out) {
    // The lead byte fixes the sequence length and its payload bits, and each continuation byte
    // adds six more bits. A null out makes the call only check the text.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        char32_t c;
        size_t length;
        if (b < 0x80) {
            c = b;
            length = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            length = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            length = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            length = 4;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is rejected here, before any byte past the
        // end is read.
        if (i + length > n)
            return false;
        for (size_t k = 1; k < length; k++) {
            if (!IsContinuation(p[i + k]))
                return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Indexed by length, so index 0 is unused. It rejects overlong forms: C0 80 decodes to 0
        // with length 2, which is below 0x80. Surrogates and values past 0x10FFFF are rejected as
        // well.
        static const char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (out)
            out->push_back(c);
        i += length;
    }
    return true;
}

// The characters that XML 1.0 text may hold.
bool XmlCharacter(char32_t c) {
    // Leaves out the other C0 controls, the surrogates, and U+FFFE and U+FFFF, so TextFromXml
    // refuses text such as U+0001.
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Rounds toward negative infinity, where C++ division truncates. FloorDiv(-1, 4): -1 / 4 is 0, the
// remainder is nonzero and the signs differ, so the result is -1. That puts a time just before a
// GMT midnight on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// For 2000-01-01: a = 1, y = 6799 and m = 10. Then 1 + 306 + 2481635 + 1699 - 67 + 16 - 32045
// gives 2451545. Months are counted from March, so a leap day falls at the end of the counted
// year.
int64_t JulianDay(int64_t year, int64_t month, int64_t day) {
    int64_t a = (14 - month) / 12;
    int64_t y = year + 4800 - a;
    int64_t m = month + 12 * a - 3;
    return day + (153 * m + 2) / 5 + 365 * y + FloorDiv(y, 4) - FloorDiv(y, 100) +
           FloorDiv(y, 400) - 32045;
}

// The inverse of JulianDay. For 2451545, b is 67, d is 99 and m is 10, which gives day 1, month 1
// and year 100 * 67 + 99 - 4800 + 1 = 2000.
void CivilDate(int64_t jd, int *year, int *month, int *day) {
    int64_t a = jd + 32044;
    int64_t b = (4 * a + 3) / 146097;
    int64_t c = a - 146097 * b / 4;
    int64_t d = (4 * c + 3) / 1461;
    int64_t e = c - 1461 * d / 4;
    int64_t m = (5 * e + 2) / 153;
    *day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
    *month = static_cast<int>(m + 3 - 12 * (m / 10));
    *year = static_cast<int>(100 * b + d - 4800 + m / 10);
}

// These bound the days that a four-digit year can hold. TimeFromXml and TimeToXml refuse any day
// outside them.
const int64_t kFirstDay = JulianDay(1, 1, 1);
const int64_t kLastDay = JulianDay(9999, 12, 31);

// The month must be 1 to 12, and callers check this first. Leap years follow the Gregorian rule:
// 1900 has 28 days in February and 2000 has 29.
int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The top byte of the second word holds the zone and the daylight flag; the low 24 bits hold the
// Julian day (see the masks in TimeToXml and OffsetInForce).
constexpr DWORD kZoneMask = 0xFF000000u;
constexpr DWORD kDstBit = 0x80000000u;

// The offset east of GMT of a value's zone bits, in ticks.
int64_t ZoneOffsetTicks(DWORD word1) {
    // Bits 24 to 27 hold whole hours and bits 28 and 29 hold quarter hours. Bit 30 set means east.
    // With hours 5, quarters 2 and bit 30 clear, the result is minus five and a half hours.
    int64_t hours = (word1 >> 24) & 0x0F;
    int64_t quarters = (word1 >> 28) & 0x03;
    int64_t ticks = hours * TICKS_IN_HOUR + quarters * 15 * TICKS_IN_MINUTE;
    return (word1 >> 30) & 1 ? ticks : -ticks;
}

// 15:45 is the largest offset that four hour bits and two quarter bits can hold, and the one
// ParseZone accepts.
constexpr int64_t kQuarterHour = 15 * TICKS_IN_MINUTE;
constexpr int64_t kLargestOffset = 15 * TICKS_IN_HOUR + 3 * kQuarterHour;

// An offset east of GMT as the platform writes it: "+00" for GMT, "+hh",
// "-hh", or "+hhmm", "-hhmm" with quarter hours.
std::string OffsetText(int64_t ticks) {
    // Minus five and a half hours gives "-0530". Plus one hour gives "+01", and zero gives "+00".
    // Any seconds are dropped, but ZoneBits refuses such offsets before TimeToXml writes them.
    const int64_t size = ticks < 0 ? -ticks : ticks;
    const unsigned hours = static_cast<unsigned>(size / TICKS_IN_HOUR);
    const unsigned minutes = static_cast<unsigned>(size % TICKS_IN_HOUR / TICKS_IN_MINUTE);
    char text[16];
    if (minutes == 0)
        std::snprintf(text, sizeof text, "%c%02u", ticks < 0 ? '-' : '+', hours);
    else
        std::snprintf(text, sizeof text, "%c%02u%02u", ticks < 0 ? '-' : '+', hours, minutes);
    return text;
}

// The zone bits of an offset east of GMT; false for one that they cannot
// hold (not whole quarter hours, or beyond 15:45).
bool ZoneBits(int64_t ticks, DWORD *bits) {
    // Zero gives no bits at all, with no sign. Minus five hours gives 0x05000000 with bit 30
    // clear, and plus five hours gives 0x45000000.
    const int64_t size = ticks < 0 ? -ticks : ticks;
    if (size % kQuarterHour != 0 || size > kLargestOffset)
        return false;
    const DWORD hours = static_cast<DWORD>(size / TICKS_IN_HOUR);
    const DWORD quarters = static_cast<DWORD>(size % TICKS_IN_HOUR / kQuarterHour);
    *bits = (hours << 24) | (quarters << 28) | (ticks > 0 ? 0x40000000u : 0);
    return true;
}

// The zone bits and daylight flag of this process's zone (os_time.h).
DWORD ProcessZoneBits() {
    // A zone of 205 means 5 hours and 2 quarter hours, west, so the ticks for 5:30 are negated to
    // an offset east of GMT. The return value of ZoneBits is not checked, so the bits stay zero
    // when it fails.
    int zone = 0, dst = 0;
    OSCurrentTimeZone(&zone, &dst);
    const int size = zone < 0 ? -zone : zone;  // hours + 100 * quarter hours, west positive
    const int64_t ticks =
        (size % 100) * static_cast<int64_t>(TICKS_IN_HOUR) + (size / 100) * kQuarterHour;
    DWORD bits = 0;
    ZoneBits(zone > 0 ? -ticks : ticks, &bits);
    return bits | (dst ? kDstBit : 0);
}

// Parses digits[pos, pos + count) as a number.
bool Digits(const std::string &s, size_t pos, size_t count, int *out) {
    // Only ASCII digits are read, with no sign or spaces. A run that goes past the end returns
    // false. Callers read at most four digits, so the int cannot overflow.
    if (pos + count > s.size())
        return false;
    int value = 0;
    for (size_t i = pos; i < pos + count; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + (s[i] - '0');
    }
    *out = value;
    return true;
}

// "+hh", "-hh", "+hhmm", "-hhmm" (and the stand-in's "Z" for GMT) from
// pos to the end: the offset east of GMT in ticks.
bool ParseZone(const std::string &s, size_t pos, int64_t *ticks) {
    // The zone must run to the end of the string. "+0530" gives plus five and a half hours.
    // "-0520" is refused because 20 is not a quarter hour, and "+16" is refused as too large.
    // Callers pass a pos below the size.
    const size_t left = s.size() - pos;
    if (left == 1 && s[pos] == 'Z') {
        *ticks = 0;
        return true;
    }
    if ((left != 3 && left != 5) || (s[pos] != '+' && s[pos] != '-'))
        return false;
    int hours = 0, minutes = 0;
    if (!Digits(s, pos + 1, 2, &hours) || (left == 5 && !Digits(s, pos + 3, 2, &minutes)))
        return false;
    if (hours > 15 || minutes % 15 != 0 || minutes > 45)
        return false;
    const int64_t size = hours * static_cast<int64_t>(TICKS_IN_HOUR) + minutes * TICKS_IN_MINUTE;
    *ticks = s[pos] == '+' ? size : -size;
    return true;
}

// "HHMMSS[,hh]" at pos; *end is where it stops.
bool ParseClock(const std::string &s, size_t pos, DWORD *ticks, size_t *end) {
    // From "T143005,25" at pos 1, the hours are 14, the minutes 30 and the seconds 05. ",25" then
    // adds 25 hundredths and *end becomes 10. A comma without two digits after it fails.
    int h = 0, m = 0, sec = 0, hundredths = 0;
    if (!Digits(s, pos, 2, &h) || !Digits(s, pos + 2, 2, &m) || !Digits(s, pos + 4, 2, &sec))
        return false;
    pos += 6;
    if (pos < s.size() && s[pos] == ',') {
        if (!Digits(s, pos + 1, 2, &hundredths))
            return false;
        pos += 3;
    }
    if (h > 23 || m > 59 || sec > 59)
        return false;
    *ticks = static_cast<DWORD>(h) * TICKS_IN_HOUR + static_cast<DWORD>(m) * TICKS_IN_MINUTE +
             static_cast<DWORD>(sec) * TICKS_IN_SECOND + static_cast<DWORD>(hundredths);
    *end = pos;
    return true;
}

// Always writes the hundredths, even ",00", so ParseClock reads back the same ticks. Callers make
// sure the ticks are under a day.
std::string ClockText(DWORD ticks) {
    char text[24];
    std::snprintf(text, sizeof text, "%02u%02u%02u,%02u", ticks / TICKS_IN_HOUR,
                  ticks / TICKS_IN_MINUTE % 60, ticks / TICKS_IN_SECOND % 60, ticks % 100);
    return text;
}

// The year always fits four digits because callers keep jd between kFirstDay and kLastDay.
std::string DateText(int64_t jd) {
    int y, m, d;
    CivilDate(jd, &y, &m, &d);
    char text[24];
    std::snprintf(text, sizeof text, "%04d%02d%02d", y, m, d);
    return text;
}

// The platform's class names, one per bit, as an export writes them (the
// format has none for the stand-in's design, acl and private classes: their
// own names); then the stand-in's older names, still read.
const struct {
    // Several bits have two names. ClassFromXml accepts every entry, while ClassToXml writes only
    // the first kWrittenClasses.
    WORD bit;
    const char *name;
} kClasses[] = {{NOTE_CLASS_DOCUMENT, "document"},
                {NOTE_CLASS_INFO, "helpaboutdocument"},
                {NOTE_CLASS_FORM, "form"},
                {NOTE_CLASS_VIEW, "view"},
                {NOTE_CLASS_ICON, "icon"},
                {NOTE_CLASS_DESIGN, "design"},
                {NOTE_CLASS_ACL, "acl"},
                {NOTE_CLASS_HELP_INDEX, "helpindex"},
                {NOTE_CLASS_HELP, "helpusingdocument"},
                {NOTE_CLASS_FILTER, "filter"},
                {NOTE_CLASS_FIELD, "sharedfield"},
                {NOTE_CLASS_REPLFORMULA, "replicationformula"},
                {NOTE_CLASS_PRIVATE, "private"},
                {NOTE_CLASS_INFO, "info"},
                {NOTE_CLASS_HELP, "help"},
                {NOTE_CLASS_FILTER, "agent"},
                {NOTE_CLASS_FIELD, "field"},
                {NOTE_CLASS_REPLFORMULA, "replformula"}};
// Counts the entries before the first older name. Lowering it makes ClassToXml fall back to hex
// for the classes cut off.
constexpr size_t kWrittenClasses = 13;  // the first names, one per bit

// ParseProfileName matches this prefix in either case, and MakeProfileName writes it as shown.
const char kProfilePrefix[] = "$profile_";

}  // namespace

// Works in pieces of at most kPiece bytes so that each length fits the 16-bit count. The output
// buffer allows three bytes per input byte.
std::string Utf8ToLmbcs(const char *text, size_t length) {
    std::string out;
    std::vector<char> buffer(3 * kPiece + 16);
    size_t pos = 0;
    while (pos < length) {
        size_t end = pos + kPiece < length ? pos + kPiece : length;
        // Cut before a character's first byte, never inside it.
        while (end < length && end > pos && IsContinuation(static_cast<unsigned char>(text[end])))
            end--;
        // When no lead byte lies within the piece (a long run of continuation bytes), the cut
        // falls at kPiece anyway so that the loop still moves forward.
        if (end == pos)
            end = pos + kPiece < length ? pos + kPiece : length;
        WORD written =
            OSTranslate(OS_TRANSLATE_UTF8_TO_LMBCS, text + pos, static_cast<WORD>(end - pos),
                        buffer.data(), static_cast<WORD>(buffer.size()));
        out.append(buffer.data(), written);
        pos = end;
    }
    return out;
}

// Steps over whole characters with LmbcsCharLength, so no character is split. A piece can go past
// kPiece by less than one character.
std::string LmbcsToUtf8(const char *text, size_t length) {
    std::string out;
    std::vector<char> buffer(3 * kPiece + 16);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t pos = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && end - pos < kPiece)
            end += LmbcsCharLength(bytes + end, length - end);
        WORD written =
            OSTranslate(OS_TRANSLATE_LMBCS_TO_UTF8, text + pos, static_cast<WORD>(end - pos),
                        buffer.data(), static_cast<WORD>(buffer.size()));
        out.append(buffer.data(), written);
        pos = end;
    }
    return out;
}

// The whole text is checked before anything is converted, so invalid UTF-8 or a character such as
// U+0001 leaves *lmbcs untouched. "a\nb" becomes the converted "a", a NUL byte, then the converted
// "b". An empty text gives an empty result, and a trailing "\n" gives a trailing NUL.
bool TextFromXml(const std::string &utf8, std::string *lmbcs) {
    std::vector<char32_t> points;
    if (!DecodeUtf8(utf8, &points))
        return false;
    for (char32_t c : points) {
        if (!XmlCharacter(c))
            return false;
    }
    // A line break is the NUL byte of stored text; each line is translated
    // alone, so that no byte of a character is taken for a line break.
    lmbcs->clear();
    size_t start = 0;
    while (true) {
        size_t lf = utf8.find('\n', start);
        size_t end = lf == std::string::npos ? utf8.size() : lf;
        lmbcs->append(Utf8ToLmbcs(utf8.data() + start, end - start));
        if (lf == std::string::npos)
            break;
        lmbcs->push_back('\0');
        start = lf + 1;
    }
    return true;
}

// Each NUL becomes '\n'. *utf8 holds the converted text even when the call returns false.
bool TextToXml(const std::string &lmbcs, std::string *utf8) {
    utf8->clear();
    size_t start = 0;
    while (true) {
        size_t nul = lmbcs.find('\0', start);
        size_t end = nul == std::string::npos ? lmbcs.size() : nul;
        utf8->append(LmbcsToUtf8(lmbcs.data() + start, end - start));
        if (nul == std::string::npos)
            break;
        utf8->push_back('\n');
        start = nul + 1;
    }
    // The stored text counts as representable only if it converts back byte for byte. A stored
    // '\n' byte comes out as '\n', which TextFromXml would turn into a NUL, so the comparison
    // fails.
    std::string back;
    return TextFromXml(*utf8, &back) && back == lmbcs;
}

// Surrounding whitespace is trimmed. from_chars takes no leading '+', so one is skipped here.
// Trailing characters, results out of range such as "1e999", and "inf" or "nan" are all refused.
// An empty or all-blank text is refused as well.
bool NumberFromXml(const std::string &text, NUMBER *out) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return false;
    const char *first = text.data() + begin;
    const char *last = text.data() + end + 1;
    if (*first == '+')
        first++;
    double value = 0;
    auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value))
        return false;
    *out = value;
    return true;
}

// std::to_chars with no format writes the shortest text that from_chars reads back to the same
// value: 0.1 gives "0.1" and 1e21 gives "1e+21". Infinity and NaN have no text here.
bool NumberToXml(NUMBER number, std::string *out) {
    if (!std::isfinite(number))
        return false;
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, number);
    if (result.ec != std::errc())
        return false;
    out->assign(text, result.ptr);
    return true;
}

// Four forms are read. An empty text means no date and no time. "T" and a clock, with an optional
// zone, is a time alone. "yyyymmdd" with an optional zone is a date alone, which keeps the zone
// bits. A date, "T" and a clock, with an optional zone, is an instant stored in GMT. The dst
// argument gives the daylight flag, which the text cannot show.
bool TimeFromXml(const std::string &raw, bool dst, TIMEDATE *out) {
    size_t begin = raw.find_first_not_of(" \t\r\n");
    size_t last = raw.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        // No time: the value of neither date nor time.
        out->Innards[0] = ALLDAY;
        out->Innards[1] = ANYDAY;
        return true;
    }
    const std::string s = raw.substr(begin, last - begin + 1);
    const DWORD dstBit = dst ? kDstBit : 0;
    int64_t offset = 0;
    if (s[0] == 'T') {
        // A time alone is a clock time: it has no zone to keep.
        DWORD ticks = 0;
        size_t end = 0;
        // The zone after a time alone is only checked for form; offset is not used afterwards.
        if (!ParseClock(s, 1, &ticks, &end) || (end != s.size() && !ParseZone(s, end, &offset)))
            return false;
        out->Innards[0] = ticks;
        out->Innards[1] = ANYDAY;
        return true;
    }
    int year = 0, month = 0, day = 0;
    if (!Digits(s, 0, 4, &year) || !Digits(s, 4, 2, &month) || !Digits(s, 6, 2, &day))
        return false;
    // The range is checked before JulianDay is called, so 20230229 is refused because 2023 gives
    // February 28 days.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    const int64_t jd = JulianDay(year, month, day);
    size_t pos = 8;
    DWORD zone = 0;
    // Testing pos against the size first keeps s[pos] inside the string.
    if (pos == s.size() || s[pos] != 'T') {
        // A date alone keeps the zone after it as its own.
        if (pos != s.size() && (!ParseZone(s, pos, &offset) || !ZoneBits(offset, &zone)))
            return false;
        out->Innards[0] = ALLDAY;
        out->Innards[1] = static_cast<DWORD>(jd) | zone | dstBit;
        return true;
    }
    DWORD ticks = 0;
    if (!ParseClock(s, pos + 1, &ticks, &pos))
        return false;
    const bool zoned = pos != s.size();
    if (zoned && !ParseZone(s, pos, &offset))
        return false;
    // The text is the wall time at the offset in force; the value keeps GMT.
    int64_t total = jd * static_cast<int64_t>(TICKS_IN_DAY) + ticks - offset;
    int64_t gmtDay = FloorDiv(total, TICKS_IN_DAY);
    // Checked after the shift. "00010101T000000,00+0100" falls on the day before kFirstDay and is
    // refused.
    if (gmtDay < kFirstDay || gmtDay > kLastDay)
        return false;
    out->Innards[0] = static_cast<DWORD>(total - gmtDay * TICKS_IN_DAY);
    out->Innards[1] = static_cast<DWORD>(gmtDay) | dstBit;
    if (!zoned)
        return true;  // the stand-in's own form: GMT
    // The process's own zone, when its rules put this offset and daylight
    // saving in force at that instant.
    TIMEDATE own = *out;
    // The candidate takes the process's zone byte, including its daylight flag in place of dstBit.
    // It is kept only if that zone's rules give the same offset and daylight state at this
    // instant.
    own.Innards[1] = static_cast<DWORD>(gmtDay) | ProcessZoneBits();
    int64_t ownOffset = 0;
    bool ownDst = false;
    if (OffsetInForce(own, &ownOffset, &ownDst) && ownOffset == offset && ownDst == dst) {
        *out = own;
        return true;
    }
    // Another zone: its standard offset is an hour behind when daylight
    // saving is in force.
    if (!ZoneBits(dst ? offset - static_cast<int64_t>(TICKS_IN_HOUR) : offset, &zone))
        return false;
    out->Innards[1] |= zone;
    return true;
}

// For a zone byte that differs from the process's (the daylight bit lies inside kZoneMask, so it
// must match too), the offset comes from the bits and the flag alone. For the process's own zone,
// TimeGMToLocal gives the local wall clock, and the offset is that clock minus GMT. GMT 12:00
// shown locally as 14:00 the same day gives +2 hours.
bool OffsetInForce(const TIMEDATE &time, int64_t *offset, bool *inDst) {
    const DWORD w1 = time.Innards[1];
    const int64_t gmt = static_cast<int64_t>(w1 & 0x00FFFFFFu) * TICKS_IN_DAY + time.Innards[0];
    const int64_t standard = ZoneOffsetTicks(w1);
    const bool observes = (w1 & kDstBit) != 0;
    if ((w1 & kZoneMask) != ProcessZoneBits()) {
        // Another zone: the flag tells whether daylight saving is in force.
        *offset = standard + (observes ? static_cast<int64_t>(TICKS_IN_HOUR) : 0);
        *inDst = observes;
        return true;
    }
    // The process's own zone: the clock its rules give.
    TIME local{};
    local.GM = time;
    // A nonzero result is taken as failure.
    if (TimeGMToLocal(&local))
        return false;
    *offset = JulianDay(local.year, local.month, local.day) * static_cast<int64_t>(TICKS_IN_DAY) +
              local.hour * static_cast<int64_t>(TICKS_IN_HOUR) + local.minute * TICKS_IN_MINUTE +
              local.second * TICKS_IN_SECOND + local.hundredth - gmt;
    *inDst = observes && *offset != standard;
    return true;
}

// Mirrors TimeFromXml. *dst reports the daylight flag that the text cannot carry. It is always
// cleared first, so it stays false for the empty form and for a time alone.
bool TimeToXml(const TIMEDATE &time, std::string *text, bool *dst) {
    const DWORD w0 = time.Innards[0];
    const DWORD w1 = time.Innards[1];
    *dst = false;
    if (w0 == ALLDAY && w1 == ANYDAY) {
        text->clear();  // no time
        return true;
    }
    if (w1 == ANYDAY) {
        if (w0 >= TICKS_IN_DAY)
            return false;
        *text = "T" + ClockText(w0);
        return true;
    }
    const int64_t jd = w1 & 0x00FFFFFFu;
    if (jd < kFirstDay || jd > kLastDay)
        return false;
    if (w0 == ALLDAY) {
        *dst = (w1 & kDstBit) != 0;
        // A zone of zero (GMT) writes no offset, and reading the text back gives zero bits again.
        const DWORD zone = w1 & kZoneMask & ~kDstBit;
        *text = DateText(jd) + (zone == 0 ? "" : OffsetText(ZoneOffsetTicks(w1)));
    } else {
        int64_t offset = 0;
        if (w0 >= TICKS_IN_DAY || !OffsetInForce(time, &offset, dst))
            return false;
        DWORD bits = 0;
        const int64_t wall = jd * static_cast<int64_t>(TICKS_IN_DAY) + w0 + offset;
        const int64_t wallDay = FloorDiv(wall, TICKS_IN_DAY);
        // ZoneBits refuses offsets that ParseZone could not read back, such as those that are not
        // whole quarter hours.
        if (!ZoneBits(offset, &bits) || wallDay < kFirstDay || wallDay > kLastDay)
            return false;
        *text = DateText(wallDay) + "T" +
                ClockText(static_cast<DWORD>(wall - wallDay * TICKS_IN_DAY)) + OffsetText(offset);
    }
    // Only a text that reads back as the same value carries it.
    TIMEDATE back{};
    return TimeFromXml(*text, *dst, &back) && back.Innards[0] == w0 && back.Innards[1] == w1;
}

// Uses the standard alphabet with '=' padding. Each three bytes give four characters. One leftover
// byte gives two characters and "==", and two give three characters and "=". "Ma" gives "TWE=",
// and an empty input gives an empty text.
std::string Base64Encode(const std::string &bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, which would wrap for sizes below 2.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = p[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Whitespace is skipped anywhere. Output is cleared first, so a failure can leave partial bytes.
// value is unsigned, so bits shifted out at the top wrap harmlessly, and only the low bits are
// read.
bool Base64Decode(const std::string &text, std::string *bytes) {
    bytes->clear();
    unsigned value = 0;
    int bits = 0;
    size_t digits = 0, padding = 0;
    for (unsigned char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            padding++;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        } else {
            return false;
        }
        if (padding > 0)
            return false;  // digits after the padding
        digits++;
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes->push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    // Padding is required. "TWE" has 3 characters and is refused. "====" has too much padding. A
    // single digit in the last group cannot make a byte.
    if ((digits + padding) % 4 != 0 || padding > 2 || digits % 4 == 1)
        return false;
    // The bits left over must be zero, so that each text has one meaning.
    return (value & ((1u << bits) - 1)) == 0;
}

// Writes 32 uppercase hex digits: the File words first, high word before low, then the Note words
// in the same order.
std::string UnidToText(const UNID &unid) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X", unid.File.Innards[1], unid.File.Innards[0],
                  unid.Note.Innards[1], unid.Note.Innards[0]);
    return text;
}

// Takes exactly 32 hex digits in either case, in the order UnidToText writes them. Text written in
// lowercase therefore reads back and is written out again in uppercase.
bool UnidFromText(const std::string &text, UNID *out) {
    if (text.size() != 32)
        return false;
    DWORD words[4];
    for (int w = 0; w < 4; w++) {
        DWORD v = 0;
        for (int i = 0; i < 8; i++) {
            char c = text[w * 8 + i];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else
                return false;
            v = (v << 4) | static_cast<DWORD>(d);
        }
        words[w] = v;
    }
    out->File.Innards[1] = words[0];
    out->File.Innards[0] = words[1];
    out->Note.Innards[1] = words[2];
    out->Note.Innards[0] = words[3];
    return true;
}

// Every set bit must have a written name. Otherwise, and for a class of zero, the whole class is
// written as hex, such as "0x0000", which ClassFromXml reads back by its digit branch. Names are
// joined by spaces in table order.
std::string ClassToXml(WORD noteClass, bool *isDefault) {
    WORD rest = noteClass & static_cast<WORD>(~NOTE_CLASS_DEFAULT);
    // The platform writes its special notes (the icon note, ...) as the
    // default note of their class.
    *isDefault = (noteClass & NOTE_CLASS_DEFAULT) != 0 || OnceOnlyClass(rest);
    std::string names;
    WORD named = 0;
    for (size_t i = 0; i < kWrittenClasses; i++) {
        if (rest & kClasses[i].bit) {
            if (!names.empty())
                names += ' ';
            names += kClasses[i].name;
            named |= kClasses[i].bit;
        }
    }
    if (rest != 0 && named == rest)
        return names;
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", rest);
    return text;
}

// Groups line numbers under their message, keeping the order in which messages first appeared. A
// repeated line is stored again.
void Notices::Add(const std::string &what, unsigned long line) {
    for (auto &item : items_) {
        if (item.first == what) {
            item.second.push_back(line);
            return;
        }
    }
    items_.emplace_back(what, std::vector<unsigned long>{line});
}

std::string LinesText(const std::vector<unsigned long> &lines, size_t shown) {
    std::string where = lines.size() == 1 ? "line " : "lines ";
    const size_t listed = lines.size() <= shown ? lines.size() : shown;
    for (size_t i = 0; i < listed; i++) {
        if (i > 0)
            where += i + 1 == lines.size() ? " and " : ", ";
        where += std::to_string(lines[i]);
    }
    if (listed < lines.size())
        where += ", ... and " + std::to_string(lines.size() - listed) + " more";
    return where;
}

std::string Notices::Text(size_t shown) const {
    std::string out;
    for (const auto &item : items_)
        out += (out.empty() ? "" : "; ") + LinesText(item.second, shown) + ": " + item.first;
    return out;
}

std::string Notices::List(size_t shown) const {
    std::string out;
    for (const auto &item : items_)
        out += (out.empty() ? "" : ", ") + item.first + " (" + LinesText(item.second, shown) + ")";
    return out;
}

namespace {

// Keeps only the low 16 bits and writes them in host byte order. Callers check the size against
// 0xFFFF first.
void PutWord(std::string *out, size_t value) {
    const WORD word = static_cast<WORD>(value);
    out->append(reinterpret_cast<const char *>(&word), sizeof word);
}

// Takes n bytes at *pos of in into *out; false past the end.
bool Take(const std::string &in, size_t *pos, size_t n, std::string *out) {
    // Written as n > size - pos so that pos + n cannot overflow. pos never passes the size because
    // it only grows by amounts already checked.
    if (n > in.size() - *pos)
        return false;
    out->assign(in, *pos, n);
    *pos += n;
    return true;
}

bool TakeWord(const std::string &in, size_t *pos, size_t *value) {
    std::string bytes;
    if (!Take(in, pos, sizeof(WORD), &bytes))
        return false;
    WORD word = 0;
    std::memcpy(&word, bytes.data(), sizeof word);
    *value = word;
    return true;
}

}  // namespace

// The layout is: a word with the attribute count, then for each attribute a word with its length,
// the name, a word with its length and the value. Then come a flags word (1 created, 2 modified),
// two raw TIMEDATE images, a DWORD holding the byte count, and the bytes. DecodeAttachment reads
// back this exact order.
bool EncodeAttachment(const Attachment &in, std::string *out) {
    if (in.attributes.size() > 0xFFFF || in.bytes.size() > 0xFFFFFFFFu)
        return false;
    out->clear();
    PutWord(out, in.attributes.size());
    for (const auto &a : in.attributes) {
        if (a.first.size() > 0xFFFF || a.second.size() > 0xFFFF)
            return false;
        PutWord(out, a.first.size());
        *out += a.first;
        PutWord(out, a.second.size());
        *out += a.second;
    }
    PutWord(out, (in.hasCreated ? 1 : 0) | (in.hasModified ? 2 : 0));
    // A time that is absent is written as all zero bytes, so the layout keeps a fixed size.
    const TIMEDATE none{};
    for (const TIMEDATE *t :
         {in.hasCreated ? &in.created : &none, in.hasModified ? &in.modified : &none})
        out->append(reinterpret_cast<const char *>(t), sizeof *t);
    const DWORD length = static_cast<DWORD>(in.bytes.size());
    out->append(reinterpret_cast<const char *>(&length), sizeof length);
    *out += in.bytes;
    return true;
}

// Reads the layout of EncodeAttachment in the same order. Flags above 3 and any bytes after the
// content are refused.
bool DecodeAttachment(const std::string &in, Attachment *out) {
    *out = Attachment();
    size_t pos = 0, count = 0, flags = 0;
    if (!TakeWord(in, &pos, &count))
        return false;
    for (size_t i = 0; i < count; i++) {
        size_t n = 0;
        std::pair<std::string, std::string> a;
        if (!TakeWord(in, &pos, &n) || !Take(in, &pos, n, &a.first) || !TakeWord(in, &pos, &n) ||
            !Take(in, &pos, n, &a.second))
            return false;
        out->attributes.push_back(std::move(a));
    }
    std::string times, length;
    if (!TakeWord(in, &pos, &flags) || flags > 3 || !Take(in, &pos, 2 * sizeof(TIMEDATE), &times) ||
        !Take(in, &pos, sizeof(DWORD), &length))
        return false;
    out->hasCreated = (flags & 1) != 0;
    out->hasModified = (flags & 2) != 0;
    std::memcpy(&out->created, times.data(), sizeof(TIMEDATE));
    std::memcpy(&out->modified, times.data() + sizeof(TIMEDATE), sizeof(TIMEDATE));
    DWORD size = 0;
    std::memcpy(&size, length.data(), sizeof size);
    out->found = true;
    return Take(in, &pos, size, &out->bytes) && pos == in.size();
}

// Matches the class exactly, so a class with more than one bit set gives false.
bool OnceOnlyClass(WORD noteClass) {
    switch (noteClass) {
        case NOTE_CLASS_INFO:
        case NOTE_CLASS_ICON:
        case NOTE_CLASS_DESIGN:
        case NOTE_CLASS_ACL:
        case NOTE_CLASS_HELP_INDEX:
        case NOTE_CLASS_HELP:
        case NOTE_CLASS_REPLFORMULA:
            return true;
        default:
            return false;
    }
}

// A leading digit selects a number: decimal, or hex after "0x", at most 0xFFFF. "0x" alone is read
// as decimal and stops at 'x', so it fails. Otherwise the text is names separated by spaces,
// including the older names. Repeated spaces are skipped, and names must match exactly, in case
// too. An unknown name, or no name at all, fails.
bool ClassFromXml(const std::string &text, bool isDefault, WORD *out) {
    WORD value = 0;
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        unsigned long number = 0;
        const char *first = text.data();
        const char *last = first + text.size();
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            first += 2;
            base = 16;
        }
        auto result = std::from_chars(first, last, number, base);
        if (result.ec != std::errc() || result.ptr != last || number > 0xFFFF)
            return false;
        value = static_cast<WORD>(number);
    } else {
        size_t pos = 0;
        bool any = false;
        while (pos < text.size()) {
            size_t end = text.find(' ', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string name = text.substr(pos, end - pos);
            pos = end + 1;
            if (name.empty())
                continue;
            bool known = false;
            for (const auto &c : kClasses) {
                if (name == c.name) {
                    value |= c.bit;
                    known = true;
                }
            }
            if (!known)
                return false;
            any = true;
        }
        if (!any)
            return false;
    }
    *out = value | (isDefault ? NOTE_CLASS_DEFAULT : 0);
    return true;
}

// The prefix may be in either case. Three digits then give the name's length, from 001 to 999, and
// an underscore must follow the name. "$profile_005prefs_u" gives the name "prefs" and the user
// "u". The user may be empty, and the name may hold underscores because its length marks where it
// ends.
bool ParseProfileName(const std::string &text, std::string *name, std::string *user) {
    const size_t prefix = sizeof kProfilePrefix - 1;
    if (text.size() < prefix + 3)
        return false;
    for (size_t i = 0; i < prefix; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kProfilePrefix[i])
            return false;
    }
    int length = 0;
    if (!Digits(text, prefix, 3, &length) || length == 0)
        return false;
    const size_t start = prefix + 3;
    if (text.size() < start + static_cast<size_t>(length) + 1 || text[start + length] != '_')
        return false;
    *name = text.substr(start, static_cast<size_t>(length));
    *user = text.substr(start + static_cast<size_t>(length) + 1);
    return true;
}

// The name "prefs" with the user "u" gives "$profile_005prefs_u", which ParseProfileName reads
// back.
std::string MakeProfileName(const std::string &name, const std::string &user) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(name.size() % 1000));
    return kProfilePrefix + std::string(digits) + name + "_" + user;
}

}  // namespace dxl
}  // namespace notes_internal
