#include "quorvel/agent/capture/export.hpp"

#include <bit>
#include <chrono>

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

std::string_view sign(std::int64_t v) {
    return v < 0 ? "-" : "";
}

}  // namespace

LocalDateTime local_date_time(std::int64_t unix_ms) {
    // The same moment local_date reads, so both agree on the date.
    const auto [date, second_of_day] = local_moment(unix_ms);
    return LocalDateTime{
        fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())),
        fmt::format("{:02}:{:02}", second_of_day / 3600, second_of_day / 60 % 60)};
}

std::string decimal_hours(std::int64_t ms) {
    // The double ms / 3,600,000 rounded to hundredths from its exact binary value, exact ties
    // to even (0.125 h is "0.12", 0.375 h "0.38"): what a correctly rounding formatter prints,
    // without relying on the C library's.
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
    return fmt::format("{}{}.{:02}", sign(ms), hundredths / 100, hundredths % 100);
}

std::string hours_minutes(std::int64_t ms) {
    const std::uint64_t m = magnitude(ms);
    return fmt::format("{}{}:{:02}", sign(ms), m / kHour, m / kMinute % 60);
}

std::string money(std::int64_t cents) {
    const std::uint64_t m = magnitude(cents);
    return fmt::format("{}{}.{:02}", sign(cents), m / 100, m % 100);
}

void push_csv_field(std::string& out, std::string_view text) {
    const bool guard = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                         text[0] == '@' || text[0] == '\t' || text[0] == '\r');
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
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
