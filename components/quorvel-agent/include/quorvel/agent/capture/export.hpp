#pragma once
// The texts of single export cells: dates and times, hours, money, labels and guarded CSV
// fields. Pure: no store, no State.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent::export_ {

// The label of rows without a project.
inline constexpr std::string_view kUnfiled = "Unfiled";

struct LocalDateTime {
    std::string date;  // "YYYY-MM-DD"
    std::string time;  // "HH:MM"
};

// The local date and time of a Unix-ms instant in whole seconds, with the offset in force at
// that instant (as local_date).
LocalDateTime local_date_time(std::int64_t unix_ms);
// Hours with two decimals: 5,400,000 ms is "1.50".
std::string decimal_hours(std::int64_t ms);
// Whole hours and minutes, truncated: 5,400,000 ms is "1:30", 59,999 ms "0:00".
std::string hours_minutes(std::int64_t ms);
// "123.45", "-2.50", "-0.50".
std::string money(std::int64_t cents);

// Appends `text` as one CSV cell: a leading "'" when it would start like a spreadsheet formula,
// then quoted (inner quotes doubled) when it holds a comma, a quote, a CR or an LF.
void push_csv_field(std::string& out, std::string_view text);

// The project's name, or "Unfiled" for a row without one.
std::string project_label(std::optional<std::string_view> project_name);

// Export rows by the name of their key: lower-cased first, then exactly; no key sorts last.
std::strong_ordering cmp_rows(std::optional<std::string_view> a, std::optional<std::string_view> b);

// One exported time entry, with what the texts show of its project.
struct ExportRow {
    std::optional<std::int64_t> rate;  // cents an hour
    std::string label;
    std::string client;
    std::string description;
    std::optional<std::string> project_id;
    std::optional<std::string> phase_id;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    bool billable = false;
};

}  // namespace quorvel::agent::export_
