#pragma once
// Time entries, their links to segments and the stopwatch timer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

struct EntryRow {
    std::string id;
    std::int64_t started_at = 0;
    OptInt ended_at;
    OptText project_id;
    std::string description;
    std::string assignment_state;
    friend bool operator==(const EntryRow&, const EntryRow&) = default;
};

// An entry's time and where it is filed, as sums over a window need them.
struct EntrySpan {
    std::int64_t started_at = 0;
    OptInt ended_at;
    OptText project_id;
    OptText phase_id;  // its Vorna phase
    friend bool operator==(const EntrySpan&, const EntrySpan&) = default;
};

namespace entries {

// The newest live entry without an end.
DbResult<std::optional<EntryRow>> running_timer(Db& db);
DbResult<std::vector<EntryRow>> entries_started_in(Db& db, std::int64_t from, std::int64_t to);
// The live entries that overlap [from, to) (a running one up to any time), by start.
DbResult<std::vector<EntryRow>> entries_overlapping(Db& db, std::int64_t from, std::int64_t to);
// The live entries that overlap [from, to) or start in it, by start, in one read.
DbResult<std::vector<EntrySpan>> entry_spans(Db& db, std::int64_t from, std::int64_t to);
DbResult<std::vector<TextPair>> entry_phases_started_in(Db& db, std::int64_t from, std::int64_t to);
// (entry id, rule id) of the live entries with a rule that start in [from, to).
DbResult<std::vector<TextPair>> entry_rules_started_in(Db& db, std::int64_t from, std::int64_t to);
// (entry id, segment id) of the live entries that start in [from, to), by entry id and then
// by the segment's start.
DbResult<std::vector<TextPair>> entry_segments_started_in(Db& db, std::int64_t from,
                                                          std::int64_t to);

// The earliest and latest start of the live entries; none without any.
DbResult<std::optional<std::pair<std::int64_t, std::int64_t>>> started_span(Db& db);

// Whether an ended entry is linked to the segments it overlaps: time away and meetings hold no
// tracked activity, even where some was recorded meanwhile.
enum class SegmentLinks : bool { Overlapping, None };
// Whole seconds of duration, the start as creation time, and, for an ended entry, its links to
// the segments it overlaps unless told otherwise.
DbResult<> insert_entry(Db& db, const EntryRow& entry, std::string_view tz_name,
                        std::string_view source, const OptText& rule_id,
                        const OptText& vorna_phase_id,
                        SegmentLinks links = SegmentLinks::Overlapping);
DbResult<std::int64_t> link_segments(Db& db, std::string_view entry_id, std::int64_t from,
                                     std::int64_t to);
// Ends the running timer at `now` (never before its start) and links its segments, all or
// nothing. Its id, or none when no timer ran.
DbResult<std::optional<std::string>> stop_running_timer(Db& db, std::int64_t now);
// In one transaction: stops the running timer at the new one's start, then inserts the new one
// (source "timer", no end). When the insert fails the stop stands and the insert's error is
// returned. The id of the timer stopped, or none.
DbResult<std::optional<std::string>> start_timer(Db& db, const EntryRow& timer,
                                                 std::string_view tz_name);

// Confirms every suggested entry that started in [from, to), in one statement.
DbResult<std::int64_t> confirm_suggested(Db& db, std::int64_t from, std::int64_t to,
                                         std::int64_t now);
DbResult<std::int64_t> set_entry_description(Db& db, std::string_view id,
                                             std::string_view description, std::int64_t now);
// Sets a live, unlocked entry's project and assignment state; a sent entry goes back to
// pending. The number of rows changed.
DbResult<std::int64_t> assign_entry(Db& db, std::string_view id, const OptText& project_id,
                                    std::string_view assignment_state, std::int64_t now);
// Sets (or with none clears) a live, unlocked entry's Vorna phase, as `assign_entry` does.
DbResult<std::int64_t> set_entry_phase(Db& db, std::string_view id, const OptText& phase_id,
                                       std::int64_t now);
// Marks an unlocked entry deleted, again when it already is.
DbResult<std::int64_t> delete_entry(Db& db, std::string_view id, std::int64_t now);

// An entry a rule filed that the next stretch of that rule may extend.
struct RuleEntryRow {
    std::string id;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
};
// The live, unlocked, ended entry of the rule, project and phase whose end lies within
// `within` of `at`, the latest end first.
DbResult<std::optional<RuleEntryRow>> rule_entry_ending_near(Db& db, std::string_view rule_id,
                                                             std::string_view project_id,
                                                             const OptText& phase_id,
                                                             std::int64_t at, std::int64_t within);
// Moves a live, unlocked entry's end forward to `ended_at` (never back); a sent entry goes back
// to pending. Rows changed.
DbResult<std::int64_t> extend_entry(Db& db, std::string_view id, std::int64_t ended_at,
                                    std::int64_t now);
DbResult<std::optional<std::int64_t>> entry_started_at(Db& db, std::string_view id);

}  // namespace entries

}  // namespace quorvel::db
