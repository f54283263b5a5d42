// A day's proposal rows read from the store, and the time away they add up to. The proposals
// themselves are built over the rows in day.cpp.
#include "quorvel/agent/capture/day_proposals.hpp"

#include "quorvel/core/saturating.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/calendar.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::agent::day {

db::DbResult<DayRows> read_rows(db::Db& db, std::int64_t from, std::int64_t to, std::int64_t now,
                                unsigned reads, const SuggestionInputs* suggest) {
    const std::int64_t horizon = to + kLongestAwayMs;
    DayRows rows;
    auto fail = [](db::DbError e) -> db::DbResult<DayRows> { return core::fail(std::move(e)); };
    if (reads & kSegments) {
        auto segments = db::activity::segments_started_in(db, from - kLookBackMs, to);
        if (!segments) return fail(std::move(segments).error());
        rows.segments = std::move(segments).value();
        auto next = db::activity::first_segment_start_from(db, to);
        if (!next) return fail(std::move(next).error());
        rows.next_start = *next;
    }
    auto entries = db::entries::entries_overlapping(db, from, horizon);
    if (!entries) return fail(std::move(entries).error());
    rows.entries = std::move(entries).value();
    auto dismissed = db::learning::dismissed_overlapping(db, from, horizon);
    if (!dismissed) return fail(std::move(dismissed).error());
    rows.dismissed = std::move(dismissed).value();
    if (reads & kEvents) {
        auto events = db::calendar::calendar_events_overlapping(db, from, horizon);
        if (!events) return fail(std::move(events).error());
        rows.events = std::move(events).value();
    }
    if (suggest) {
        auto blocks = classify::suggest_blocks(db, from, to, now, suggest->rules, suggest->ranking);
        if (!blocks) return fail(std::move(blocks).error());
        rows.blocks = std::move(blocks).value();
    }
    if (reads & kPhases) {
        auto phases = db::vorna::vorna_phases(db);
        if (!phases) return fail(std::move(phases).error());
        rows.phases = std::move(phases).value();
    }
    return rows;
}

db::DbResult<std::int64_t> away_ms(db::Db& db, const SuggestionInputs& suggest, std::int64_t from,
                                   std::int64_t to, std::int64_t now,
                                   std::optional<std::int64_t> open_start) {
    auto rows = read_rows(db, from, to, now, kSegments | kEvents, &suggest);
    if (!rows) return core::propagate(rows);
    std::int64_t total = 0;
    for (const auto& a : away_stretches(*rows, from, to, now, open_start))
        total = core::sat_add(total, core::sat_sub(a.ended_at, a.started_at));
    for (const auto& m : meetings(*rows, suggest.rules, from, to, now))
        total = core::sat_add(total, core::sat_sub(m.ended_at, m.started_at));
    return total;
}

}  // namespace quorvel::agent::day
