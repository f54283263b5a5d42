#pragma once
// The day's proposals: time away from the computer, calendar meetings worth filing, and rule
// suggestions grouped by rule. Built over the rows `read_rows` reads (pure); `away_ms` adds up
// the time away for the end-of-day reminder.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/db/calendar.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/vorna.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::agent {

namespace day {

// Proposals are offered for absences and calls of 10 minutes to 4 hours.
inline constexpr std::int64_t kShortestAwayMs = 600'000;
inline constexpr std::int64_t kLongestAwayMs = 14'400'000;
// Absences closer than this are one.
inline constexpr std::int64_t kAwayJoinMs = 120'001;
// The activity before an absence ended at most this long before it.
inline constexpr std::int64_t kBeforeMs = 60'000;
// The shortest free part of a meeting that is proposed.
inline constexpr std::int64_t kShortestMeetingMs = 300'000;
// Rule suggestions closer than this are one group.
inline constexpr std::int64_t kGroupJoinMs = 60'001;

// Everything a day's proposals are built from, read by the caller with the store locked.
struct DayRows {
    // Closed segments that start in [from - kLookBackMs, to), by start.
    std::vector<db::SegmentRow> segments;
    // The start of the first segment, open or closed, at or after `to`.
    std::optional<std::int64_t> next_start;
    // The entries that reach into the window (and past it, up to the longest absence).
    std::vector<db::EntryRow> entries;
    std::vector<db::DismissedRow> dismissed;
    std::vector<db::CalendarEventRow> events;
    // The window's blocks with their suggestions.
    std::vector<Block> blocks;
    std::vector<db::VornaPhaseRow> phases;
};

// What each proposal list reads; the blocks are read when suggestion inputs are given.
enum Reads : unsigned {
    kSegments = 1,
    kEvents = 2,
    kPhases = 4,
};

// The rows of [from, to) a proposal list is built from, with the window's blocks suggested from
// `suggest` when given; the caller holds the store. Entries, declined proposals and meetings are
// read on past the window as far as an absence may run.
db::DbResult<DayRows> read_rows(db::Db& db, std::int64_t from, std::int64_t to, std::int64_t now,
                                unsigned reads, const SuggestionInputs* suggest = nullptr);
// The time away from the computer worth proposing and the free parts of meetings in [from, to),
// as timeline.away and timeline.meetings list them. The caller holds the store.
db::DbResult<std::int64_t> away_ms(db::Db& db, const SuggestionInputs& suggest, std::int64_t from,
                                   std::int64_t to, std::int64_t now,
                                   std::optional<std::int64_t> open_start);

// The activity just before an absence.
struct Before {
    std::string app_exe;
    std::string app_name;
    std::optional<std::string> host;
    std::string source;
    std::optional<std::string> detail;
    std::string label;
    bool meeting = false;
};

struct AwayStretch {
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::string kind;  // "idle", "lock" or "sleep"
    std::optional<Before> before;
    std::optional<std::string> project_id;
    std::optional<std::string> phase_id;
    std::string description;
};

struct MeetingProposal {
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t meeting_started_at = 0;
    std::int64_t meeting_ended_at = 0;
    std::string title;
    std::optional<std::string> project_id;
    std::optional<std::string> phase_id;
};

struct GroupItem {
    std::string app_exe;
    std::optional<std::string> host;
    std::string source;
    std::optional<std::string> detail;
    std::int64_t duration_ms = 0;
};

// Rule suggestions of one rule, close together.
struct SuggestionGroup {
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t duration_ms = 0;
    std::string project_id;
    std::optional<std::string> phase_id;
    std::optional<std::string> phase_name;
    std::string rule_id;
    std::string description;
    std::vector<GroupItem> items;
};

struct Unfiled {
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t duration_ms = 0;
};

struct Suggestions {
    std::vector<SuggestionGroup> groups;
    std::vector<Unfiled> unfiled;
};

// (label, overlap) of each block, in order, with at least 1 ms of active time in [a, b).
std::vector<std::pair<std::string, std::int64_t>> label_overlaps_next(std::span<const Block> blocks,
                                                                      std::int64_t a,
                                                                      std::int64_t b);
// Pops the smallest block index off a min-heap of indices and copies that block.
std::optional<Block> next_block(std::vector<std::size_t>& heap, std::span<const Block> blocks);

// One row of a list of suggestions, ranked by `cmp_rows`.
struct RankedRow {
    std::string name;
    std::int64_t sort_value = 0;
    std::int64_t started_at = 0;
};
// Rows named `requested` first, then the larger sort value, then the earlier start.
bool cmp_rows(const RankedRow& a, const RankedRow& b, std::string_view requested);

// Time away from the computer in [from, to) worth proposing. `open_start` is the start of the
// segment being recorded: an absence before it ends there.
std::vector<AwayStretch> away_stretches(const DayRows& rows, std::int64_t from, std::int64_t to,
                                        std::int64_t now, std::optional<std::int64_t> open_start);
// The free parts of the window's calendar meetings, with the project the rules give them.
std::vector<MeetingProposal> meetings(const DayRows& rows, const intelligence::RuleSet& rules,
                                      std::int64_t from, std::int64_t to, std::int64_t now);
// The rule suggestions grouped by rule, and the stretches of activity nothing covers.
Suggestions suggestion_groups(const DayRows& rows, std::int64_t from, std::int64_t to,
                              std::int64_t now);

}  // namespace day

}  // namespace quorvel::agent
