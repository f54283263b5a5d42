#include "quorvel/agent/capture/filing.hpp"

#include "quorvel/db/activity.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/entries.hpp"

namespace quorvel::agent::day {

namespace {

// The confirmed entry a piece of the stretch becomes.
db::EntryRow piece_row(std::string id, const FilingStretch& stretch, const Interval& piece,
                       std::string description) {
    db::EntryRow row;
    row.id = std::move(id);
    row.started_at = piece.start;
    row.ended_at = piece.end;
    row.project_id = stretch.project_id;
    row.description = std::move(description);
    row.assignment_state = "confirmed";
    return row;
}

}  // namespace

db::DbResult<std::string> auto_description(db::Db& db, std::int64_t from, std::int64_t to) {
    // Only the blocks' labels and active time count here, not their suggestions.
    const std::int64_t since = from - kDescriptionLookBackMs;
    auto rows = db::activity::segments_touching(db, since, to, since - kLookBackMs);
    if (!rows) return core::propagate(rows);
    return auto_description(load_blocks(*rows, since, to), from, to);
}

db::DbResult<std::vector<std::string>> confirm_entries(State& state, db::Db& db,
                                                       const FilingStretch& stretch) {
    const std::int64_t from = stretch.started_at;
    const std::int64_t to = stretch.ended_at;
    const std::int64_t now = state.now_ms();
    auto segments = db::activity::segments_started_in(db, from - kLookBackMs, to);
    if (!segments) return core::propagate(segments);
    // Every entry that reaches into the stretch, not only those starting in it: a timer that ran
    // on from before already covers part of it.
    auto entries = db::entries::entries_overlapping(db, from, to);
    if (!entries) return core::propagate(entries);

    std::vector<std::string> ids;
    for (const auto& piece : activity_to_file(*segments, *entries, from, to, now)) {
        std::string description;
        if (stretch.description) {
            description = *stretch.description;
        } else {
            auto automatic = auto_description(db, piece.start, piece.end);
            if (!automatic) return core::propagate(automatic);
            description = std::move(automatic).value();
        }
        auto row = piece_row(state.new_id(), stretch, piece, std::move(description));
        // The insert links the segments the piece overlaps.
        auto done = db::entries::insert_entry(db, row, state.time_zone_name(), stretch.source,
                                              stretch.rule_id, stretch.phase_id);
        if (!done) return core::propagate(done);
        ids.push_back(std::move(row.id));
    }
    return ids;
}

db::DbResult<std::vector<std::string>> confirm_entries(State& state, const FilingStretch& stretch) {
    auto s = state.store.lock();
    return db::all_or_nothing(s->db, [&] { return confirm_entries(state, s->db, stretch); });
}

core::Res<std::vector<std::string>> file_time_away(State& state, const FilingStretch& stretch) {
    if (stretch.ended_at <= stretch.started_at)
        return core::fail(core::Error::invalid_argument("time away has to end after it starts"));
    auto s = state.store.lock();
    const std::int64_t now = state.now_ms();
    return db::all_or_nothing(s->db, [&]() -> core::Res<std::vector<std::string>> {
        auto entries =
            db::entries::entries_overlapping(s->db, stretch.started_at, stretch.ended_at);
        if (!entries) return core::propagate(entries);
        std::vector<std::string> ids;
        for (const auto& piece :
             free_to_file(*entries, stretch.started_at, stretch.ended_at, now)) {
            auto row = piece_row(state.new_id(), stretch, piece, stretch.description.value_or(""));
            // Time away is not the activity recorded meanwhile: it keeps no sources.
            auto done = db::entries::insert_entry(s->db, row, state.time_zone_name(),
                                                  stretch.source, stretch.rule_id, stretch.phase_id,
                                                  db::entries::SegmentLinks::None);
            if (!done) return core::propagate(done);
            ids.push_back(std::move(row.id));
        }
        return ids;
    });
}

}  // namespace quorvel::agent::day
