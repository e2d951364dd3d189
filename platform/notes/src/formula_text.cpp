/*
 * Supplies the formula language's text operations: LMBCS-aware character counting, searching and
 * ASCII case folding, collation of texts, and conversion of numbers and times to and from text
 * under the server's international settings. LoadLocale fills a Locale from settings kept in a
 * process-wide cache, keyed by runtime state, notes.ini path and stamp, and the server's zone, and
 * adds the current clock to each call's copy. The caller then passes that Locale to FormatNumber,
 * FormatTime, ParseNumberText and ParseTimeText. Full time values are first moved to the server's
 * zone by OnServerClock, so that formatting and the today/yesterday/tomorrow checks agree with
 * todayDay and thisYear.
 */
#include "formula_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "collation.h"
#include "file_stamp.h"
#include "lmbcs.h"
#include "os_error.h"
#include "os_time.h"
#include "runtime_state.h"

namespace notes_internal {
namespace formula {

namespace {

// Word 1 of a TIMEDATE holds the Julian day in its low 24 bits; the bits above hold the zone and
// daylight flags that ZoneBits builds.
constexpr DWORD kDayMask = 0x00FFFFFFu;

// Only ASCII A-Z are changed, so bytes of LMBCS groups pass through untouched.
char FoldByte(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A notes.ini text (UTF-8) as LMBCS.
std::string ToLmbcs(const char *utf8) {
    // Up to three LMBCS bytes are allowed per input byte, plus one spare, and the result is cut to
    // the count OSTranslate reports.
    const size_t length = std::strlen(utf8);
    std::string out(3 * length + 1, '\0');
    const WORD written = OSTranslate(OS_TRANSLATE_UTF8_TO_LMBCS, utf8, static_cast<WORD>(length),
                                     &out[0], static_cast<WORD>(out.size()));
    out.resize(written);
    return out;
}

// The zone bits of word 1 (os_time.h) for a TIME.zone and daylight flag.
DWORD ZoneBits(int zone, int dst) {
    // Minutes go into bits 24-27, hours into bits 28-29, the sign into bit 30 and daylight into
    // bit 31; for example, zone 5 with dst 1 gives 0x85000000.
    const int a = zone < 0 ? -zone : zone;
    DWORD bits =
        (static_cast<DWORD>(a % 100 & 0xF) << 24) | (static_cast<DWORD>(a / 100 & 0x3) << 28);
    if (zone < 0)
        bits |= 0x40000000u;
    if (dst)
        bits |= 0x80000000u;
    return bits;
}

// A time-only value carries ANYDAY in word 1; a date-only value carries ALLDAY in word 0.
bool HasDate(const TIMEDATE &t) {
    return t.Innards[1] != ANYDAY;
}

bool HasTime(const TIMEDATE &t) {
    return t.Innards[0] != ALLDAY;
}

std::string TwoDigits(int n) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", n);
    return buffer;
}

// Without DATE_4DIGIT_YEAR only the last two digits are kept, so 1999 prints as "99".
std::string YearText(int year, const Locale &locale) {
    char buffer[16];
    if (locale.flags & DATE_4DIGIT_YEAR) {
        std::snprintf(buffer, sizeof buffer, "%04d", year);
    } else {
        std::snprintf(buffer, sizeof buffer, "%02d", year % 100);
    }
    return buffer;
}

// The date in the settings' order: D0 to D3.
std::string DateText(const TIME &t, int code, const Locale &locale) {
    const std::string &sep = locale.dateSeparator;
    const std::string y = YearText(t.year, locale), m = TwoDigits(t.month), d = TwoDigits(t.day);
    const bool ymd = (locale.flags & DATE_YMD) != 0;
    const bool dmy = !ymd && (locale.flags & DATE_DMY) != 0;
    // D1 shows month and day only for the current year; for any other year it falls back to the
    // full D0 date. D2 always omits the year, and D3 omits the day.
    if (code == 1 && t.year != locale.thisYear)
        code = 0;
    switch (code) {
        case 1:
        case 2:
            return dmy ? d + sep + m : m + sep + d;
        case 3:
            return ymd ? y + sep + m : m + sep + y;
        default:
            if (ymd)
                return y + sep + m + sep + d;
            if (dmy)
                return d + sep + m + sep + y;
            return m + sep + d + sep + y;
    }
}

// The time of day: T0 with seconds, T1 without.
std::string ClockText(const TIME &t, int code, const Locale &locale) {
    // With a 12-hour clock, hour 0 becomes 12 and 13 becomes 1; hour 13, minute 5, code 1,
    // separator ":" and pm "PM" give "01:05 PM".
    const std::string &sep = locale.timeSeparator;
    const bool twentyFour = (locale.flags & CLOCK_24_HOUR) != 0;
    int hour = t.hour;
    if (!twentyFour) {
        hour %= 12;
        if (hour == 0)
            hour = 12;
    }
    std::string text = TwoDigits(hour) + sep + TwoDigits(t.minute);
    if (code == 0)
        text += sep + TwoDigits(t.second);
    if (twentyFour)
        return text;
    const std::string &marker = t.hour < 12 ? locale.am : locale.pm;
    if (locale.flags & TIME_AMPM_PREFIX)
        return marker + " " + text;
    return text + " " + marker;
}

// The codes of a time format; false for anything else in it.
bool ParseTimeFormat(const std::string &format, int *date, int *clock, int *show) {
    *date = 0;
    *clock = 0;
    *show = -1;
    // Each code is one letter and exactly one digit, with spaces and commas between codes ignored;
    // "D1,T1" sets date 1 and clock 1 and leaves show at -1, while "D4" or "D12" makes it return
    // false.
    for (size_t i = 0; i < format.size();) {
        const char c = FoldByte(format[i]);
        if (c == ' ' || c == ',') {
            i++;
            continue;
        }
        if (i + 1 >= format.size() || !IsDigit(format[i + 1]))
            return false;
        const int n = format[i + 1] - '0';
        if (c == 'd' && n <= 3) {
            *date = n;
        } else if (c == 't' && n <= 1) {
            *clock = n;
        } else if (c == 's' && n <= 3) {
            *show = n;
        } else {
            return false;
        }
        i += 2;
    }
    return true;
}

// Inserts the thousands separator into the integer digits of text.
std::string GroupThousands(const std::string &text, const std::string &separator) {
    // Only the leading integer digits are grouped, counting from the right: "-1234567.5" with ","
    // becomes "-1,234,567.5".
    size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    size_t end = start;
    while (end < text.size() && IsDigit(text[end]))
        end++;
    std::string out = text.substr(0, start);
    for (size_t i = start; i < end; i++) {
        out += text[i];
        const size_t left = end - i - 1;
        if (left > 0 && left % 3 == 0)
            out += separator;
    }
    out += text.substr(end);
    return out;
}

// Reads up to maxDigits digits at text[*pos]; false when there is none.
bool ReadNumber(const std::string &text, size_t *pos, int maxDigits, int *value, int *digits) {
    int n = 0, count = 0;
    // A run longer than maxDigits fails instead of being split, so "12345" with a limit of 4 reads
    // nothing.
    while (*pos < text.size() && IsDigit(text[*pos]) && count < maxDigits) {
        n = n * 10 + (text[*pos] - '0');
        (*pos)++;
        count++;
    }
    if (count == 0 || (*pos < text.size() && IsDigit(text[*pos])))
        return false;
    *value = n;
    *digits = count;
    return true;
}

void SkipBlanks(const std::string &text, size_t *pos) {
    while (*pos < text.size() && (text[*pos] == ' ' || text[*pos] == '\t'))
        (*pos)++;
}

bool TakeSeparator(const std::string &text, size_t *pos, const char *fixed,
                   const std::string &own) {
    // The locale's own separator is tried first, since it may be longer than one byte.
    if (!own.empty() && text.compare(*pos, own.size(), own) == 0) {
        *pos += own.size();
        return true;
    }
    // The '\0' test is needed because strchr also matches the terminator of fixed.
    if (*pos < text.size() && std::strchr(fixed, text[*pos]) != nullptr && text[*pos] != '\0') {
        (*pos)++;
        return true;
    }
    return false;
}

// An AM or PM marker at *pos: 1 for AM, 2 for PM, 0 for none.
int TakeMarker(const std::string &text, size_t *pos, const Locale &locale) {
    // For each of AM and then PM, the locale's word is tried before the fixed English one; the
    // result is 1 for AM and 2 for PM.
    const std::string *words[] = {&locale.am, &locale.pm};
    static const std::string fixed[] = {"am", "pm"};
    for (int i = 0; i < 2; i++) {
        for (const std::string *word : {words[i], &fixed[i]}) {
            if (!word->empty() && StartsWithFolded(text, *pos, *word)) {
                *pos += word->size();
                return i + 1;
            }
        }
    }
    return 0;
}

int FullYear(int year, int digits) {
    // One- or two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950. Three or four
    // digits are taken as written, so "0049" stays 49.
    if (digits <= 2)
        return year < 50 ? 2000 + year : 1900 + year;
    return year;
}

}  // namespace

int CollateTexts(const std::string &a, const std::string &b) {
    const int c = CollationCompare(a.data(), a.size(), b.data(), b.size());
    // Any sign from CollationCompare is reduced to -1, 0 or 1.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

size_t CharLength(const std::string &text, size_t pos) {
    return LmbcsCharLength(reinterpret_cast<const unsigned char *>(text.data()) + pos,
                           text.size() - pos);
}

size_t CharCount(const std::string &text) {
    size_t count = 0;
    // Each step advances by one whole character, so multi-byte groups count once.
    for (size_t i = 0; i < text.size(); i += CharLength(text, i))
        count++;
    return count;
}

size_t ByteOffsetOfChar(const std::string &text, size_t chars) {
    size_t i = 0;
    // The loop stops at the end of text, so asking for more characters than exist yields
    // text.size().
    for (size_t n = 0; n < chars && i < text.size(); n++)
        i += CharLength(text, i);
    return i;
}

size_t FindText(const std::string &text, const std::string &needle) {
    if (needle.empty())
        return 0;
    if (needle.size() > text.size())
        return std::string::npos;
    // Knuth-Morris-Pratt, so that no pair of texts costs more than their
    // lengths; a match must also begin where a character begins.
    std::vector<size_t> fail(needle.size(), 0);
    // fail[i] is the length of the longest proper prefix of needle that is also a suffix of
    // needle[0..i]; for "abab" it is 0, 0, 1, 2.
    for (size_t i = 1, k = 0; i < needle.size(); i++) {
        while (k > 0 && needle[i] != needle[k])
            k = fail[k - 1];
        if (needle[i] == needle[k])
            k++;
        fail[i] = k;
    }
    // Each byte where an LMBCS character starts is marked, so a byte match that begins inside a
    // multi-byte character can be refused.
    std::vector<bool> boundary(text.size() + 1, false);
    for (size_t i = 0; i < text.size(); i += CharLength(text, i))
        boundary[i] = true;
    for (size_t i = 0, k = 0; i < text.size(); i++) {
        while (k > 0 && text[i] != needle[k])
            k = fail[k - 1];
        if (text[i] == needle[k])
            k++;
        if (k == needle.size()) {
            const size_t start = i + 1 - k;
            // A match starting mid-character is skipped, and the search continues from its fail
            // state, so a later overlapping match on a boundary is still found.
            if (boundary[start])
                return start;
            k = fail[k - 1];
        }
    }
    return std::string::npos;
}

std::string UpperCaseText(const std::string &text) {
    std::string out(text);
    // Only the lead byte of each character is tested, so trail bytes of a group that fall in the
    // a-z range are not changed.
    for (size_t i = 0; i < out.size(); i += CharLength(out, i)) {
        if (out[i] >= 'a' && out[i] <= 'z')
            out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
    return out;
}

std::string LowerCaseText(const std::string &text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); i += CharLength(out, i))
        out[i] = FoldByte(out[i]);
    return out;
}

bool StartsWithFolded(const std::string &text, size_t pos, const std::string &word) {
    // A pos beyond the end, or too few bytes left for word, gives false before any byte is read.
    if (pos > text.size() || text.size() - pos < word.size())
        return false;
    for (size_t i = 0; i < word.size(); i++) {
        if (FoldByte(text[pos + i]) != FoldByte(word[i]))
            return false;
    }
    return true;
}

namespace {

// The international settings of the locale, kept for the process: reading
// them asks notes.ini for several keys and converts each text, and every
// evaluation that shows or reads a time or a number needs them. They are
// read again when notes.ini (by its stamp: another file, another size or
// another modification time) or the server's zone changes.
// What the settings were read under.
struct SettingsKey {
    // The notes.ini path is only asked for once the runtime has started; before that the path
    // stays empty and its empty stamp takes part in the key.
    bool started = false;
    std::string iniPath;
    FileStamp ini;
    int zone = 0, dst = 0;

    bool operator==(const SettingsKey &other) const {
        return started == other.started && iniPath == other.iniPath && ini == other.ini &&
               zone == other.zone && dst == other.dst;
    }
};

struct SettingsCache {
    std::mutex mutex;
    bool valid = false;
    SettingsKey key;
    // Only the international texts and flags are stored here; zone, dst and the clock fields are
    // set on each caller's copy.
    Locale settings;  // the clock fields unused
};

SettingsCache &TheSettings() {
    // The cache is allocated once and never freed, so no static destructor runs on it.
    static auto *cache = new SettingsCache;
    return *cache;
}

// A runtime that starts again may bring another notes.ini at the same path.
void DropSettings() {
    SettingsCache &cache = TheSettings();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Clearing valid forces the next LoadLocale to read the settings again, even if the key
    // compares equal.
    cache.valid = false;
}

void ReadSettings(Locale *locale) {
    INTLFORMAT intl;
    OSGetIntlSettings(&intl, sizeof intl);
    locale->flags = intl.Flags;
    locale->am = ToLmbcs(intl.AMString);
    locale->pm = ToLmbcs(intl.PMString);
    locale->dateSeparator = ToLmbcs(intl.DateString);
    locale->timeSeparator = ToLmbcs(intl.TimeString);
    locale->decimal = ToLmbcs(intl.DecimalString);
    locale->thousands = ToLmbcs(intl.ThousandString);
    locale->today = ToLmbcs(intl.TodayString);
    locale->yesterday = ToLmbcs(intl.YesterdayString);
    locale->tomorrow = ToLmbcs(intl.TomorrowString);
}

}  // namespace

STATUS LoadLocale(Locale *locale) {
    SettingsKey key;
    // The key is built outside the lock; only the comparison, the read and the copy are done under
    // it.
    OSCurrentTimeZone(&key.zone, &key.dst);
    key.started = RuntimeStarted();
    if (key.started)
        key.iniPath = IniPath();
    key.ini = StampOf(key.iniPath);
    {
        SettingsCache &cache = TheSettings();
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (!cache.valid || !(cache.key == key)) {
            // The stamp is taken before the file is read: a change in
            // between shows as a new stamp at the next evaluation.
            ReadSettings(&cache.settings);
            cache.key = key;
            cache.valid = true;
            // A new settings read registers the drop, so a runtime restart clears what was read
            // under it.
            AtRuntimeEnd(DropSettings);
        }
        *locale = cache.settings;
    }
    // zone, dst and the clock are set after the lock is released, on the caller's copy only.
    locale->zone = key.zone;
    locale->dst = key.dst;
    OSCurrentTIMEDATE(&locale->now);
    locale->now = OnServerClock(locale->now, *locale);
    TIMEDATE date;
    if (STATUS status = TimeDateSplit(&locale->now, TIMEDATE_PART_DATE, &date))
        return status;
    // The masked day is what FormatTime's S3 and ParseTimeText's day words compare against.
    locale->todayDay = date.Innards[1] & kDayMask;
    TIME t{};
    t.GM = locale->now;
    // A nonzero return from TimeGMToLocal becomes ERR_BAD_TIME, and thisYear is left unset.
    if (TimeGMToLocal(&t))
        return ERR_BAD_TIME;
    locale->thisYear = t.year;
    return NOERROR;
}

TIMEDATE OnServerClock(const TIMEDATE &value, const Locale &locale) {
    // Date-only and time-only values carry no zone bits to change.
    if (!HasDate(value) || !HasTime(value))
        return value;
    TIMEDATE moved = value;
    // The day in the low 24 bits and word 0 are kept; only the zone and daylight bits are replaced
    // with the server's.
    moved.Innards[1] = (value.Innards[1] & kDayMask) | ZoneBits(locale.zone, locale.dst);
    return moved;
}

STATUS FormatNumber(double number, const std::string &format, const Locale &locale,
                    std::string *out) {
    bool fixed = false, grouped = false;
    int decimals = 0;
    // Format letters, case-folded: a space is skipped, "," turns on grouping, "G" selects general
    // form, and "F" followed by one or two digits selects fixed form with that many decimals. A
    // later G or F overrides an earlier one, and any other byte fails.
    for (size_t i = 0; i < format.size();) {
        const char c = FoldByte(format[i]);
        if (c == ' ') {
            i++;
        } else if (c == ',') {
            grouped = true;
            i++;
        } else if (c == 'g') {
            fixed = false;
            i++;
        } else if (c == 'f') {
            size_t j = i + 1;
            int n = 0;
            // The j - i <= 2 limit reads at most two digits, so "F2" gives 2 decimals, "F16" fails
            // on the 15 limit, and a bare "F" fails for lack of a digit.
            while (j < format.size() && IsDigit(format[j]) && j - i <= 2)
                n = n * 10 + (format[j++] - '0');
            if (j == i + 1 || n > 15)
                return ERR_FORMULA_VALUE;
            fixed = true;
            decimals = n;
            i = j;
        } else {
            return ERR_FORMULA_VALUE;
        }
    }
    // The comparison is also true for -0.0, and assigning 0 replaces it with +0.
    if (number == 0)
        number = 0;  // no "-0"
    // Fixed form with up to 15 decimals of the largest double needs about 330 bytes, so 400 leaves
    // room to spare.
    char buffer[400];
    auto result = fixed ? std::to_chars(buffer, buffer + sizeof buffer, number,
                                        std::chars_format::fixed, decimals)
                        : std::to_chars(buffer, buffer + sizeof buffer, number,
                                        std::chars_format::general, 15);
    // General form keeps 15 significant digits.
    if (result.ec != std::errc())
        return ERR_FORMULA_VALUE;
    std::string text(buffer, result.ptr);
    for (char &c : text) {
        // General form writes "1.5e+20"; the exponent letter is raised to give "1.5E+20".
        if (c == 'e')
            c = 'E';
    }
    if (grouped)
        text = GroupThousands(text, locale.thousands);
    // Without NUMBER_LEADING_ZERO, "0.5" becomes ".5" and "-0.5" becomes "-.5".
    if (!(locale.flags & NUMBER_LEADING_ZERO)) {
        const size_t zero = (!text.empty() && text[0] == '-') ? 1 : 0;
        if (text.compare(zero, 2, "0.") == 0)
            text.erase(zero, 1);
    }
    const size_t point = text.find('.');
    if (point != std::string::npos)
        text.replace(point, 1, locale.decimal);
    *out = std::move(text);
    return NOERROR;
}

STATUS FormatTime(const TIMEDATE &value, const std::string &format, const Locale &locale,
                  std::string *out) {
    int dateCode, clockCode, show;
    // show stays -1 when no S code is given, which shows whatever parts the value has, the same as
    // S2.
    if (!ParseTimeFormat(format, &dateCode, &clockCode, &show))
        return ERR_FORMULA_VALUE;
    const TIMEDATE local = OnServerClock(value, locale);
    TIME t{};
    t.GM = local;
    if (TimeGMToLocal(&t))
        return ERR_BAD_TIME;
    bool showDate = HasDate(local), showTime = HasTime(local);
    // S0 keeps only the date and S1 keeps only the time, but neither adds a part the value lacks.
    if (show == 0)
        showTime = false;
    if (show == 1)
        showDate = false;
    std::string date, clock;
    if (showDate) {
        date = DateText(t, dateCode, locale);
        // With S3, a day equal to today, or one day before or after it, is replaced by the
        // locale's word; any other day keeps its D-code text.
        if (show == 3) {
            TIMEDATE part;
            if (STATUS status = TimeDateSplit(&local, TIMEDATE_PART_DATE, &part))
                return status;
            const long day = static_cast<long>(part.Innards[1] & kDayMask);
            const long today = static_cast<long>(locale.todayDay);
            if (day == today)
                date = locale.today;
            else if (day == today - 1)
                date = locale.yesterday;
            else if (day == today + 1)
                date = locale.tomorrow;
        }
    }
    if (showTime)
        clock = ClockText(t, clockCode, locale);
    *out = date;
    // A single space is put between the two parts only when both are present.
    if (!date.empty() && !clock.empty())
        *out += ' ';
    *out += clock;
    return NOERROR;
}

bool ParseNumberText(const std::string &text, const Locale &locale, double *out) {
    size_t i = 0;
    SkipBlanks(text, &i);
    std::string ascii;
    // A leading "+" is consumed but not copied, because std::from_chars does not accept one.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        if (text[i] == '-')
            ascii += '-';
        i++;
    }
    size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) {
        ascii += text[i++];
        digits++;
    }
    // The locale's decimal separator is tried before ".", and either one is taken only when a
    // digit follows it, so "5." reads as 5.
    size_t separator = 0;
    if (!locale.decimal.empty() && text.compare(i, locale.decimal.size(), locale.decimal) == 0)
        separator = locale.decimal.size();
    else if (i < text.size() && text[i] == '.')
        separator = 1;
    // Example: " -.5kg" builds "-0.5" and returns -0.5; the text after the number is ignored.
    if (separator && i + separator < text.size() && IsDigit(text[i + separator])) {
        i += separator;
        if (digits == 0)
            ascii += '0';  // ".5": from_chars wants a digit first
        ascii += '.';
        while (i < text.size() && IsDigit(text[i])) {
            ascii += text[i++];
            digits++;
        }
    }
    if (digits == 0)
        return false;
    // The exponent is copied only when at least one digit follows "e" and its optional sign;
    // otherwise "3e" reads as 3.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        std::string exponent = "e";
        if (j < text.size() && (text[j] == '-' || text[j] == '+'))
            exponent += text[j++];
        if (j < text.size() && IsDigit(text[j])) {
            while (j < text.size() && IsDigit(text[j]))
                exponent += text[j++];
            ascii += exponent;
        }
    }
    double value = 0;
    auto parsed = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // Out-of-range or non-finite results are refused, as are texts with no digits.
    if (parsed.ec != std::errc() || !std::isfinite(value))
        return false;
    *out = value;
    return true;
}

bool ParseTimeText(const std::string &text, const Locale &locale, TIMEDATE *out) {
    size_t pos = 0;
    SkipBlanks(text, &pos);
    bool haveDate = false, haveTime = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

    // The date: a word, or two or three numbers with date separators.
    DWORD relativeDay = 0;
    // Day words are matched case-folded at the start of the text, in the order today, yesterday,
    // tomorrow.
    const std::string *words[] = {&locale.today, &locale.yesterday, &locale.tomorrow};
    for (int i = 0; i < 3 && !haveDate; i++) {
        if (!words[i]->empty() && StartsWithFolded(text, pos, *words[i])) {
            pos += words[i]->size();
            relativeDay = locale.todayDay + (i == 0 ? 0 : i == 1 ? -1 : 1);
            haveDate = true;
        }
    }
    if (!haveDate) {
        size_t at = pos;
        int n[3], digits[3], count = 0;
        // Date parts are runs of up to four digits joined by "/", "-", "." or the locale's
        // separator. "2:05" yields only one number here, so it is left for the time reading below.
        while (count < 3 && ReadNumber(text, &at, 4, &n[count], &digits[count])) {
            count++;
            if (count < 3 && !TakeSeparator(text, &at, "/-.", locale.dateSeparator))
                break;
        }
        if (count >= 2) {
            pos = at;
            haveDate = true;
            // A first number of more than two digits forces year-month-day order whatever the
            // locale says.
            const bool ymd = (locale.flags & DATE_YMD) != 0 || digits[0] > 2;
            const bool dmy = !ymd && (locale.flags & DATE_DMY) != 0;
            // Two numbers give month and day in locale order with the current year, so "3/4" is
            // March 4 in MDY order and April 3 in DMY order.
            if (count == 2) {
                year = locale.thisYear;
                month = dmy ? n[1] : n[0];
                day = dmy ? n[0] : n[1];
            } else if (ymd) {
                year = FullYear(n[0], digits[0]), month = n[1], day = n[2];
            } else if (dmy) {
                day = n[0], month = n[1], year = FullYear(n[2], digits[2]);
            } else {
                month = n[0], day = n[1], year = FullYear(n[2], digits[2]);
            }
        }
    }

    // The time: hours and minutes, perhaps seconds, perhaps AM or PM.
    SkipBlanks(text, &pos);
    // An AM or PM marker may come before the time as well as after it.
    int marker = TakeMarker(text, &pos, locale);
    SkipBlanks(text, &pos);
    {
        size_t at = pos;
        int n[3], digits[3], count = 0;
        // Time parts are runs of up to two digits joined by ":" or the locale's separator; seconds
        // default to 0.
        while (count < 3 && ReadNumber(text, &at, 2, &n[count], &digits[count])) {
            count++;
            if (count < 3 && !TakeSeparator(text, &at, ":", locale.timeSeparator))
                break;
        }
        if (count >= 2) {
            pos = at;
            haveTime = true;
            hour = n[0], minute = n[1], second = count == 3 ? n[2] : 0;
        } else if (marker != 0) {
            return false;
        }
    }
    if (haveTime) {
        SkipBlanks(text, &pos);
        if (marker == 0)
            marker = TakeMarker(text, &pos, locale);
        if (marker != 0) {
            if (hour < 1 || hour > 12)
                return false;
            // With a marker, only hours 1 to 12 are accepted: 12 AM gives 0, 12 PM gives 12, and 2
            // PM gives 14.
            hour = hour % 12 + (marker == 2 ? 12 : 0);
        }
        if (hour > 23 || minute > 59 || second > 59)
            return false;
    }
    SkipBlanks(text, &pos);
    // Trailing text other than blanks fails the whole parse, and so does a text with neither a
    // date nor a time.
    if (pos != text.size() || (!haveDate && !haveTime))
        return false;

    if (!haveDate) {
        // A time alone is stored as ticks since midnight in word 0, with ANYDAY marking that there
        // is no date.
        out->Innards[0] = static_cast<DWORD>(hour) * TICKS_IN_HOUR +
                          static_cast<DWORD>(minute) * TICKS_IN_MINUTE +
                          static_cast<DWORD>(second) * TICKS_IN_SECOND;
        out->Innards[1] = ANYDAY;
        return true;
    }
    // A nonzero relativeDay marks a day word; the day is turned into year, month and day through a
    // date-only value stamped with the server's zone.
    if (relativeDay != 0) {
        // The day before or after today: its fields through a date value.
        TIMEDATE d;
        d.Innards[0] = ALLDAY;
        d.Innards[1] = relativeDay | ZoneBits(locale.zone, locale.dst);
        TIME t{};
        t.GM = d;
        if (TimeGMToLocal(&t))
            return false;
        year = t.year, month = t.month, day = t.day;
    }
    TIME t{};
    t.year = year, t.month = month, t.day = day;
    t.hour = haveTime ? hour : 12;  // noon: no daylight change moves it off its day
    t.minute = haveTime ? minute : 0;
    t.second = haveTime ? second : 0;
    t.zone = locale.zone;
    t.dst = locale.dst;
    if (TimeLocalToGM(&t))
        return false;
    if (haveTime) {
        *out = t.GM;
        return true;
    }
    // For a date alone, only the date part of the built moment is kept, which leaves ALLDAY in
    // word 0.
    return TimeDateSplit(&t.GM, TIMEDATE_PART_DATE, out) == NOERROR;
}

}  // namespace formula
}  // namespace notes_internal
