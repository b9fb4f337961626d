/*
 * Converts between instants, kept as Unix seconds plus nanoseconds, and calendar fields or RFC
 * 3339 text. Reading goes from ParseRFC3339, which checks the fields, through FromCivil, which
 * removes the offset, to FromUnix, which normalises the nanoseconds. Writing goes the other way:
 * Civil adds the offset back and AppendRFC3339 lays out the fields. Divisions that may meet
 * negative values are made to round down, so dates before 1970 take the same path as later ones.
 */
#include "models/timestamp.hpp"

#include <chrono>
#include <ctime>

namespace tavrel::models {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm; any year).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // therefore belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // An era is a block of 400 years, or 146097 days. Subtracting 399 makes the division round
    // down for negative years: -1 gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April
    // gives 155 / 5 = 31.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The count so far starts at 0000-03-01; 719468 days later is 1970-01-01, which thus becomes
    // day 0.
    return era * 146097 + doe - 719468;
}

struct Date {
    std::int64_t year;
    int month;
    int day;
};

// The inverse of DaysFromCivil, using the same March-based years and 400-year eras.
constexpr Date CivilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
    // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Ties the day arithmetic to the zero instant that Timestamp stores as a constant.
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);
static_assert(CivilFromDays(0).year == 1970 && CivilFromDays(0).month == 1);

// Rounds toward minus infinity where plain division rounds toward zero: -1 / 86400 gives -1,
// leaving second 86399 of the previous day.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

bool IsLeapYear(std::int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// The month indexes the table, so it must already be known to lie in 1 to 12.
int DaysInMonth(std::int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Collects digits from the last to the first, then writes them reversed. The sign doesn't count
// toward width: -5 with width 4 gives -0005.
void AppendDigits(std::string& out, std::int64_t value, int width) {
    if (value < 0) {
        out.push_back('-');
        value = -value;
    }
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) {
        out.push_back('0');
    }
    while (n > 0) {
        out.push_back(buf[--n]);
    }
}

bool IsDigit(std::string_view s, std::size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// One or two leading digits; `fixed` demands two.
bool TakeNumber(std::string_view& s, bool fixed, int& out) {
    // On failure neither s nor out is changed.
    if (!IsDigit(s, 0)) {
        return false;
    }
    if (!IsDigit(s, 1)) {
        if (fixed) {
            return false;
        }
        out = s[0] - '0';
        s.remove_prefix(1);
        return true;
    }
    out = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
}

// Consumes the character only on a match, so a caller can try something else at the same place.
bool TakeLiteral(std::string_view& s, char c) {
    if (s.empty() || s[0] != c) {
        return false;
    }
    s.remove_prefix(1);
    return true;
}

Error BadTimestamp(std::string_view text) {
    return Error{"parsing time \"" + std::string(text) + "\" as RFC 3339 failed"};
}

}  // namespace

Timestamp Timestamp::Now() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
    // Rounding down keeps the nanosecond remainder non-negative even for a clock set before 1970.
    const std::int64_t seconds = FloorDiv(nanos, kNanosPerSecond);
    std::int32_t offset = 0;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // If the local time can't be determined, the offset stays 0 and the result is shown in UTC.
    if (localtime_r(&t, &local) != nullptr) {
        offset = static_cast<std::int32_t>(local.tm_gmtoff);
    }
    return FromUnix(seconds, nanos - seconds * kNanosPerSecond, offset);
}

Timestamp Timestamp::FromUnix(std::int64_t unixSeconds, std::int64_t nanos,
                              std::int32_t offsetSeconds) {
    Timestamp ts;
    // Brings nanos into [0, 1e9): -1 gives carry -1 and 999999999 nanoseconds.
    const std::int64_t carry = FloorDiv(nanos, kNanosPerSecond);
    ts.unixSeconds_ = unixSeconds + carry;
    ts.nanos_ = static_cast<std::int32_t>(nanos - carry * kNanosPerSecond);
    ts.offsetSeconds_ = offsetSeconds;
    return ts;
}

Timestamp Timestamp::FromCivil(const CivilTime& c, std::int32_t nanos, std::int32_t offsetSeconds) {
    const std::int64_t local = DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay +
                               c.hour * 3600 + c.minute * 60 + c.second;
    // Local time is UTC plus the offset, so the offset is subtracted: 05:00 at +05:00 is midnight
    // UTC. Civil adds it back.
    return FromUnix(local - offsetSeconds, nanos, offsetSeconds);
}

CivilTime Timestamp::Civil() const {
    const std::int64_t local = unixSeconds_ + offsetSeconds_;
    const std::int64_t days = FloorDiv(local, kSecondsPerDay);
    const std::int64_t secondOfDay = local - days * kSecondsPerDay;
    const Date date = CivilFromDays(days);
    return CivilTime{date.year,
                     date.month,
                     date.day,
                     static_cast<int>(secondOfDay / 3600),
                     static_cast<int>(secondOfDay / 60 % 60),
                     static_cast<int>(secondOfDay % 60)};
}

void AppendRFC3339(std::string& out, const Timestamp& ts, bool withFraction) {
    const CivilTime c = ts.Civil();
    // Built in a local buffer: status polling encodes three timestamps per reply.
    char buf[64];
    char* p = buf;
    // Works only for 0 to 99; a larger value would produce characters that are not digits, hence
    // the separate paths for unusual years and hours.
    const auto put2 = [&p](int v) {
        *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    if (c.year >= 0 && c.year <= 9999) {
        const int y = static_cast<int>(c.year);
        put2(y / 100);
        put2(y % 100);
    } else {
        AppendDigits(out, c.year, 4);  // nothing buffered yet
    }
    *p++ = '-';
    put2(c.month);
    *p++ = '-';
    put2(c.day);
    *p++ = 'T';
    put2(c.hour);
    *p++ = ':';
    put2(c.minute);
    *p++ = ':';
    put2(c.second);
    if (withFraction && ts.Nanoseconds() != 0) {
        *p++ = '.';
        std::int32_t n = ts.Nanoseconds();
        // Fills nine places from the right, which keeps leading zeros: 1500000 nanoseconds gives
        // 001500000, trimmed to 0015. The trimming ends because the value is not zero.
        for (int i = 8; i >= 0; --i) {
            p[i] = static_cast<char>('0' + n % 10);
            n /= 10;
        }
        int len = 9;
        while (p[len - 1] == '0') {
            --len;
        }
        p += len;
    }
    const std::int32_t offset = ts.OffsetSeconds();
    if (offset == 0) {
        *p++ = 'Z';
    } else {
        // Whole minutes only, truncated toward zero, for a zone with a seconds part.
        std::int32_t zone = offset / 60;
        // The sign is dropped before the split so that both parts are non-negative: -5400 seconds
        // is -90 minutes and is written -01:30.
        if (zone < 0) {
            *p++ = '-';
            zone = -zone;
        } else {
            *p++ = '+';
        }
        const std::int32_t hours = zone / 60;
        if (hours < 100) {
            put2(hours);
        } else {
            // The buffered text must reach out before AppendDigits writes there directly, or the
            // hours would precede the date.
            out.append(buf, p);
            p = buf;
            AppendDigits(out, hours, 2);
        }
        *p++ = ':';
        put2(zone % 60);
    }
    out.append(buf, p);
}

std::string FormatRFC3339(const Timestamp& ts, bool withFraction) {
    std::string out;
    out.reserve(40);
    AppendRFC3339(out, ts, withFraction);
    return out;
}

// The view s shrinks from the front as parts are consumed, while text stays whole for the error
// message.
Result<Timestamp> ParseRFC3339(std::string_view text) {
    std::string_view s = text;
    CivilTime c;
    if (s.size() < 4 || !IsDigit(s, 0) || !IsDigit(s, 1) || !IsDigit(s, 2) || !IsDigit(s, 3)) {
        return BadTimestamp(text);
    }
    c.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    s.remove_prefix(4);
    if (!TakeLiteral(s, '-') || !TakeNumber(s, true, c.month) || !TakeLiteral(s, '-') ||
        !TakeNumber(s, true, c.day) || !TakeLiteral(s, 'T') || !TakeNumber(s, false, c.hour) ||
        !TakeLiteral(s, ':') || !TakeNumber(s, true, c.minute) || !TakeLiteral(s, ':') ||
        !TakeNumber(s, true, c.second)) {
        return BadTimestamp(text);
    }
    // The month test must come before DaysInMonth, which uses it as an index. A leap second
    // written as :60 is rejected.
    if (c.month < 1 || c.month > 12 || c.hour > 23 || c.minute > 59 || c.second > 59 || c.day < 1 ||
        c.day > DaysInMonth(c.year, c.month)) {
        return BadTimestamp(text);
    }

    std::int32_t nanos = 0;
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1)) {
        std::size_t n = 1;
        // The scale reaches 0 after nine digits, so later ones add nothing: .25 gives 200000000 +
        // 50000000.
        std::int32_t scale = 100'000'000;
        for (; IsDigit(s, n); ++n) {
            nanos += (s[n] - '0') * scale;
            scale /= 10;
        }
        s.remove_prefix(n);
    }

    std::int32_t offset = 0;
    if (TakeLiteral(s, 'Z')) {
        // UTC.
    } else {
        // The length is checked first because s[3] and both two-character slices need six
        // characters.
        if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') {
            return BadTimestamp(text);
        }
        const char sign = s[0];
        std::string_view hh = s.substr(1, 2);
        std::string_view mm = s.substr(4, 2);
        int hours = 0;
        int minutes = 0;
        // The largest accepted offset, 24:60, comes to 90000 seconds.
        if (!TakeNumber(hh, true, hours) || !TakeNumber(mm, true, minutes) || hours > 24 ||
            minutes > 60) {
            return BadTimestamp(text);
        }
        offset = (hours * 60 + minutes) * 60;
        if (sign == '-') {
            offset = -offset;
        }
        s.remove_prefix(6);
    }
    if (!s.empty()) {
        return BadTimestamp(text);
    }
    return Timestamp::FromCivil(c, nanos, offset);
}

}  // namespace tavrel::models
