#pragma once
// The texts of single export cells: dates and times, hours, money, labels and guarded CSV
// fields. Pure: no store, no State.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/agent/base/local_time.hpp"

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

// The same cells appended to a text as it is built: "YYYY-MM-DD", "HH:MM" of a second of the
// local day (as local_moment gives it), and the three above.
void append_date(std::string& out, LocalDate date);
void append_time(std::string& out, std::int64_t second_of_day);
void append_decimal_hours(std::string& out, std::int64_t ms);
void append_hours_minutes(std::string& out, std::int64_t ms);
void append_money(std::string& out, std::int64_t cents);

// And written at `at`, which has room for kCellRoom bytes: where the cell ends. A line of cells
// is put together this way and appended once.
inline constexpr std::size_t kCellRoom = 48;
char* put_date(char* at, LocalDate date);
char* put_time(char* at, std::int64_t second_of_day);
char* put_decimal_hours(char* at, std::int64_t ms);
char* put_hours_minutes(char* at, std::int64_t ms);
char* put_money(char* at, std::int64_t cents);

// Appends `text` as one CSV cell: a leading "'" when it would start like a spreadsheet formula,
// then quoted (inner quotes doubled) when it holds a comma, a quote, a CR or an LF.
void push_csv_field(std::string& out, std::string_view text);

// The project's name, or "Unfiled" for a row without one.
std::string project_label(std::optional<std::string_view> project_name);

// Export rows by the name of their key: lower-cased first, then exactly; no key sorts last.
std::strong_ordering cmp_rows(std::optional<std::string_view> a, std::optional<std::string_view> b);

// One exported time entry as the export keeps it: what the texts show of its project, client
// and rate is the export's, once per project, not copied into every row.
struct ExportRow {
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::size_t description_at = 0;  // its description in the export's text of them
    std::size_t description_size = 0;
    std::uint32_t project = 0;  // 0 without a project, else 1 + the project's place in the export
    std::uint32_t phase = 0;    // 0 without a phase, else the number the export gave its phase
    LocalDate start_date;       // the local date of started_at
    std::int32_t start_second = 0;  // and the second of that day
};

}  // namespace quorvel::agent::export_
