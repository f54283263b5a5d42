#pragma once
// What a day adds up to, shared by the timeline methods, export, the portal, the reminders and
// the assistant: the entries that start in a window with their project, and the day's totals
// with the rounding groups they are rounded in.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/agent/capture/rounding.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent::handlers {

// One live entry that starts in a window.
struct TimedEntry {
    std::optional<std::string> project_id;
    std::optional<std::string> phase_id;
    std::int64_t started_at = 0;
    std::int64_t duration_ms = 0;  // a running entry up to now
    bool billable = false;         // its project's default
};

struct DayTotals {
    std::optional<std::int64_t> rounded_billable_ms;  // only with rounding on
    std::size_t block_count = 0;                      // the day's blocks
    std::size_t app_count = 0;                        // distinct program names among them
    std::int64_t total_ms = 0;
    std::int64_t unfiled_ms = 0;
    std::int64_t billable_ms = 0;
};

// The entries that start in [from, to), whole even when they run past `to`. The caller holds
// the store.
db::DbResult<std::vector<TimedEntry>> project_totals(db::Db& db, std::int64_t from, std::int64_t to,
                                                     std::int64_t now);

// A window of a day, or of each day of a week: [from, to).
struct Window {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// What the totals of windows are summed from, read at once: the groups of each window's
// segments, built as the segments are read, and the entries.
struct TotalsRows {
    std::vector<GroupSpans> windows;     // as asked
    std::vector<db::EntrySpan> entries;  // live entries overlapping the windows or started in them
    std::vector<TimedEntry> started;     // those started in the windows' span
    Rounding rounding;
};
// The caller holds the store (or a read of it) for the whole read.
db::DbResult<TotalsRows> read_totals_rows(db::Db& db, std::span<const Window> windows,
                                          std::int64_t now);
// The totals of one window from the rows read for it or for a wider span; pure.
DayTotals sum_day(const TotalsRows& rows, const GroupSpans& window, std::int64_t now);

core::Res<DayTotals> day_totals(State& state, std::int64_t from, std::int64_t to);
// The totals of consecutive windows (a week's days) from one read of their rows.
core::Res<std::vector<DayTotals>> days_totals(State& state, std::span<const Window> windows);

// What durations are added up in before they are rounded: the project, the phase and the local
// day of the start. The timeline totals and the exports round the same groups.
struct RoundingGroup {
    std::optional<std::string> project_id;
    std::optional<std::string> phase_id;
    std::int64_t day = 0;  // days since 1970-01-01, local
    friend auto operator<=>(const RoundingGroup&, const RoundingGroup&) = default;
};
RoundingGroup rounding_group(const std::optional<std::string>& project_id,
                             const std::optional<std::string>& phase_id, std::int64_t started_at);

// Rounded per project, phase and local day of the start, never per entry; the sum of the
// rounded groups.
std::int64_t rounded_groups_ms(const std::vector<const TimedEntry*>& rows, Rounding rounding);

}  // namespace quorvel::agent::handlers
