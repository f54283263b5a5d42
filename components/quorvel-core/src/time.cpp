/*
 * Formats and parses UTC timestamps in RFC 3339 form and plain "YYYY-MM-DD" days, counted in
 * milliseconds or days from the Unix epoch, with the calendar work done by the date library.
 * Formatting clamps its input to four-digit years. Parsing checks each field's position, digits
 * and range by hand and leaves the check that a day exists in its month to date::year_month_day.
 */
#include "quorvel/core/time.hpp"

#include <algorithm>
#include <chrono>

#include <date/date.h>

namespace quorvel::core {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using MsTime = std::chrono::time_point<std::chrono::system_clock, milliseconds>;

// RFC 3339 has four-digit years: instants outside 0000-01-01 .. 9999-12-31 are clamped, which
// also keeps the calendar arithmetic far from overflow.
constexpr std::int64_t kMinMs = -62'167'219'200'000;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxMs = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
constexpr std::int64_t kMinDay = -719'528;            // 0000-01-01
constexpr std::int64_t kMaxDay = 2'932'896;           // 9999-12-31

MsTime to_time(std::int64_t unix_ms) {
    return MsTime(milliseconds(std::clamp(unix_ms, kMinMs, kMaxMs)));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    // Fails when fewer than n bytes remain, so a successful read proves the string reaches pos +
    // n.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// "YYYY-MM-DD" at the start of `s`, as days since the epoch.
std::optional<std::int64_t> read_date(std::string_view s) {
    auto y = digits(s, 0, 4);
    auto m = digits(s, 5, 2);
    auto d = digits(s, 8, 2);
    // s[4] and s[7] are read only after the day digits at 8..9 proved the string is long enough.
    if (!y || !m || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
    date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                             date::day{static_cast<unsigned>(*d)}};
    // Rejects a day the month lacks, such as February 30.
    if (!ymd.ok()) return std::nullopt;
    return date::sys_days(ymd).time_since_epoch().count();
}

}  // namespace

std::string rfc3339_utc(std::int64_t unix_ms) {
    // Flooring moves instants before the epoch down: -1 ms formats as the last second before the
    // epoch, not the epoch itself.
    auto t = date::floor<seconds>(to_time(unix_ms));
    return date::format("%FT%TZ", t);
}

std::string rfc3339_utc_ms(std::int64_t unix_ms) {
    // At millisecond precision the seconds are printed with three fractional digits.
    return date::format("%FT%TZ", to_time(unix_ms));
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    // date-time = full-date ("T" / "t" / " ") hh:mm:ss [ "." 1*DIGIT ] ("Z" / "z" / +hh:mm /
    // -hh:mm)
    if (s.size() < 20) return std::nullopt;
    auto day = read_date(s);
    if (!day) return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    auto hh = digits(s, 11, 2);
    auto mm = digits(s, 14, 2);
    auto ss = digits(s, 17, 2);
    if (!hh || !mm || !ss || s[13] != ':' || s[16] != ':') return std::nullopt;
    // A leap second (60) is counted as the first second of the next minute.
    if (*hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t frac_ms = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first fraction digit is worth 100 ms; e.g. ".5" adds 500 and ".1239" adds 123.
        std::int64_t scale = 100;
        while (pos < s.size() && is_digit(s[pos])) {
            frac_ms += (s[pos] - '0') * scale;  // digits past the third add nothing
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }

    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset_s = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = digits(s, pos + 1, 2);
        auto om = digits(s, pos + 4, 2);
        if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset_s = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    std::int64_t local_s = *day * 86'400 + *hh * 3'600 + *mm * 60 + *ss;
    // A positive offset is subtracted to reach UTC; e.g. "1970-01-01T00:00:01.5+01:00" gives (1 -
    // 3600) * 1000 + 500 = -3598500.
    return (local_s - offset_s) * 1'000 + frac_ms;
}

std::string format_day(std::int64_t days_since_epoch) {
    auto d = date::sys_days(
        date::days(static_cast<int>(std::clamp(days_since_epoch, kMinDay, kMaxDay))));
    return date::format("%F", d);
}

std::optional<std::int64_t> parse_day_text(std::string_view text) {
    // Exactly ten bytes, because read_date alone would accept trailing text.
    if (text.size() != 10) return std::nullopt;
    return read_date(text);
}

}  // namespace quorvel::core
