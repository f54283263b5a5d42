#include "quorvel/agent/capture/export.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <iterator>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/core/text.hpp"

namespace quorvel::agent::export_ {

namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kMinute = 60'000;

// |v| without overflow at the smallest value.
std::uint64_t magnitude(std::int64_t v) {
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// "00" to "99", two by two.
constexpr auto kPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Two digits of a value below 100, as "{:02}" writes it.
char* two_digits(char* at, std::uint64_t v) {
    std::memcpy(at, kPairs.data() + 2 * v, 2);
    return at + 2;
}

// "{}" of an unsigned value; nearly every cell's is below 100.
char* digits(char* at, std::uint64_t v) {
    if (v < 10) {
        *at = static_cast<char>('0' + v);
        return at + 1;
    }
    if (v < 100) return two_digits(at, v);
    const fmt::format_int text(v);
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* sign_of(char* at, std::int64_t v) {
    if (v < 0) *at++ = '-';
    return at;
}

// |ms| / 3,600,000 in hundredths as put_decimal_hours rounds it, from the double's exact value.
std::uint64_t hundredths_of_double(std::int64_t ms) {
    const double hours = static_cast<double>(ms) / static_cast<double>(kHour);
    const auto bits = std::bit_cast<std::uint64_t>(hours);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    // |hours| = mantissa * 2^exponent; below 2^42, so the exponent is negative.
    const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int exponent = (biased == 0 ? 1 : biased) - 1075;
    std::uint64_t hundredths = 0;
    if (exponent > -64) {  // smaller values are below 1/16 of a hundredth
        const std::uint64_t scaled = mantissa * 100;  // below 2^60
        const int shift = -exponent;
        hundredths = scaled >> shift;
        const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && hundredths % 2 == 1)) ++hundredths;
    }
    return hundredths;
}

template <class Put, class... A>
void append_cell(std::string& out, Put put, A... args) {
    char text[kCellRoom];
    out.append(text, static_cast<std::size_t>(put(text, args...) - text));
}

}  // namespace

// The cells are written digit by digit where they go, with compiled formats only for a value out
// of the usual range: an export of a year writes some hundred thousand of them.

char* put_date(char* at, LocalDate date) {
    const int year = static_cast<int>(date.year());
    const auto month = static_cast<unsigned>(date.month());
    const auto day = static_cast<unsigned>(date.day());
    if (year < 0 || year > 9999 || month > 99 || day > 99)
        return fmt::format_to(at, FMT_COMPILE("{:04}-{:02}-{:02}"), year, month, day);
    at = two_digits(at, static_cast<unsigned>(year) / 100);
    at = two_digits(at, static_cast<unsigned>(year) % 100);
    *at++ = '-';
    at = two_digits(at, month);
    *at++ = '-';
    return two_digits(at, day);
}

char* put_time(char* at, std::int64_t second_of_day) {
    if (second_of_day >= 0 && second_of_day < 100 * 3600) {
        // In 32 bits, where the divisions are cheaper.
        const auto minutes = static_cast<std::uint32_t>(second_of_day) / 60;
        at = two_digits(at, minutes / 60);
        *at++ = ':';
        return two_digits(at, minutes % 60);
    }
    const std::int64_t hour = second_of_day / 3600;
    const std::int64_t minute = second_of_day / 60 % 60;
    if (hour < 0 || hour > 99 || minute < 0)
        return fmt::format_to(at, FMT_COMPILE("{:02}:{:02}"), hour, minute);
    at = two_digits(at, static_cast<std::uint64_t>(hour));
    *at++ = ':';
    return two_digits(at, static_cast<std::uint64_t>(minute));
}

char* put_decimal_hours(char* at, std::int64_t ms) {
    // The double ms / 3,600,000 rounded to hundredths from its exact binary value, exact ties
    // to even (0.125 h is "0.12", 0.375 h "0.38"): what a correctly rounding formatter prints,
    // without relying on the C library's.
    //
    // In whole numbers where they agree: the double is within a 2^-53 part of the exact
    // quotient, and a quotient in hundredths that is not a tie is at least 1/36,000 from one.
    // Below 2^53 ms that part is smaller, so both round to the same hundredth.
    const std::uint64_t m = magnitude(ms);
    const std::uint64_t hundredths = m < (std::uint64_t{1} << 53) && m % 36'000 != 18'000
                                         ? m / 36'000 + (m % 36'000 > 18'000 ? 1 : 0)
                                         : hundredths_of_double(ms);
    at = digits(sign_of(at, ms), hundredths / 100);
    *at++ = '.';
    return two_digits(at, hundredths % 100);
}

char* put_hours_minutes(char* at, std::int64_t ms) {
    const std::uint64_t m = magnitude(ms);
    at = digits(sign_of(at, ms), m / kHour);
    *at++ = ':';
    return two_digits(at, m / kMinute % 60);
}

char* put_money(char* at, std::int64_t cents) {
    const std::uint64_t m = magnitude(cents);
    at = digits(sign_of(at, cents), m / 100);
    *at++ = '.';
    return two_digits(at, m % 100);
}

void append_date(std::string& out, LocalDate date) {
    append_cell(out, put_date, date);
}

void append_time(std::string& out, std::int64_t second_of_day) {
    append_cell(out, put_time, second_of_day);
}

void append_decimal_hours(std::string& out, std::int64_t ms) {
    append_cell(out, put_decimal_hours, ms);
}

void append_hours_minutes(std::string& out, std::int64_t ms) {
    append_cell(out, put_hours_minutes, ms);
}

void append_money(std::string& out, std::int64_t cents) {
    append_cell(out, put_money, cents);
}

LocalDateTime local_date_time(std::int64_t unix_ms) {
    // The same moment local_date reads, so both agree on the date.
    const auto [date, second_of_day] = local_moment(unix_ms);
    LocalDateTime out;
    append_date(out.date, date);
    append_time(out.time, second_of_day);
    return out;
}

std::string decimal_hours(std::int64_t ms) {
    std::string out;
    append_decimal_hours(out, ms);
    return out;
}

std::string hours_minutes(std::int64_t ms) {
    std::string out;
    append_hours_minutes(out, ms);
    return out;
}

std::string money(std::int64_t cents) {
    std::string out;
    append_money(out, cents);
    return out;
}

void push_csv_field(std::string& out, std::string_view text) {
    const bool guard = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                         text[0] == '@' || text[0] == '\t' || text[0] == '\r');
    bool quote = false;
    for (char c : text) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            quote = true;
            break;
        }
    }
    if (quote) out += '"';
    if (guard) out += '\'';
    if (!quote) {
        out += text;
        return;
    }
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string project_label(std::optional<std::string_view> project_name) {
    return std::string(project_name ? *project_name : kUnfiled);
}

std::strong_ordering cmp_rows(std::optional<std::string_view> a,
                              std::optional<std::string_view> b) {
    if (!a || !b) return static_cast<bool>(b) <=> static_cast<bool>(a);
    if (auto c = core::text::to_lower(*a) <=> core::text::to_lower(*b); c != 0) return c;
    return *a <=> *b;
}

}  // namespace quorvel::agent::export_
