#include "quorvel/agent/capture/flush.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/capture/segment.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/activity.hpp"

namespace quorvel::agent {

namespace log = core::log;
using capture::ClosedSegment;

namespace {

// Its lines keep the target they have always been read by.
constexpr std::string_view kTarget = "quorvel_agent::state";

// Writes a segment, or rewrites the row `existing` with it. An open segment has no end.
db::DbResult<std::string> write_segment(db::Db& db, State& state, const ClosedSegment& seg,
                                        bool open, const std::optional<std::string>& existing) {
    db::SegmentWrite row;
    row.device_id = state.device_id();
    row.started_at = seg.started_at;
    if (!open) row.ended_at = seg.ended_at;
    row.duration_ms = static_cast<std::int64_t>(
        std::min<std::uint64_t>(seg.duration_ms, std::numeric_limits<std::int64_t>::max()));
    row.tz_name = state.time_zone_name();
    row.exe_name = seg.app.exe_name;
    row.display_name = seg.app.display_name;
    row.window_title = seg.title;
    row.host = seg.url;
    if (!open) row.close_reason = std::string(capture::stored_name(seg.close_reason));
    // For an open row: where its measured time reaches, which a crash close ends it at.
    row.created_at = seg.ended_at;
    if (seg.title_from != capture::TitleFrom::None) {
        row.title_from = std::string(capture::as_str(seg.title_from));
    }
    return db::activity::write_segment(db, row, existing, [&state] { return state.new_id(); });
}

}  // namespace

db::DbResult<std::size_t> SegmentFlush::run(State& state) {
    // The store first, for the whole flush: what is taken and what is written about the open
    // segment are decided while no other flush can write, so a quit that closes the segment
    // meanwhile waits and then finds its row, and a flush under way finishes before quit's.
    auto s = state.store.lock();
    std::vector<ClosedSegment> taken;
    capture::Pending pending;
    {
        const capture::Mark now{state.now_ms(), state.capture_clock()};
        auto seg = state.capture.segmenter.lock();
        taken = seg->take_closed();
        pending = seg->pending(now);
    }
    // Every row kept so far; each goes to the segment it belongs to, or away.
    std::optional<KeptRow> open_row = std::exchange(open_, std::nullopt);
    std::vector<KeptRow> rows = std::exchange(held_, {});
    auto take = [&](const ClosedSegment& seg) -> std::optional<KeptRow> {
        if (seg.key == 0) return std::nullopt;
        if (open_row && open_row->key == seg.key) return std::exchange(open_row, std::nullopt);
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&seg](const KeptRow& row) { return row.key == seg.key; });
        if (it == rows.end()) return std::nullopt;
        KeptRow row = std::move(*it);
        rows.erase(it);
        return row;
    };
    // The readers that look beside the segmenter see where the open segment's row begins.
    auto kept_open = [&] {
        s->open_row_since = open_ ? std::optional(open_->started_at) : std::nullopt;
    };
    const std::size_t count = taken.size();
    for (std::size_t written = 0; written < taken.size(); ++written) {
        const ClosedSegment& seg = taken[written];
        auto row = take(seg);
        std::optional<std::string> existing;
        if (row) existing = row->id;
        auto w = write_segment(s->db, state, seg, false, existing);
        if (!w) {
            // Not stored yet: back to the front of the list, ahead of anything closed
            // meanwhile, before another flush can look; the rows stay as they were.
            if (row) rows.push_back(std::move(*row));
            open_ = std::move(open_row);
            held_ = std::move(rows);
            kept_open();
            taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(written));
            state.capture.segmenter.lock()->give_back(std::move(taken));
            return core::propagate(w);
        }
    }
    // Every closed segment is stored. The kept rows follow what is open or held, with what of
    // it is settled; a row whose segment was dropped or folded away goes. After a session end
    // the held ones are written closed, as they stand should the process end there, and are
    // still rewritten as they settle. A failure here loses nothing closed: it is logged and
    // tried again at the next flush.
    auto keep = [&](const ClosedSegment& seg, bool open) -> std::optional<KeptRow> {
        auto row = take(seg);
        std::optional<std::string> existing;
        if (row) existing = row->id;
        auto w = write_segment(s->db, state, seg, open, existing);
        if (!w) {
            log::error(kTarget, "could not store the open segment so far",
                       {{"e", w.error().text()}});
            return row;
        }
        return KeptRow{*w, seg.key, seg.started_at};
    };
    for (const auto& seg : pending.held) {
        if (auto row = keep(seg, !pending.ended)) held_.push_back(std::move(*row));
    }
    if (pending.open) open_ = keep(*pending.open, true);
    if (open_row) rows.push_back(std::move(*open_row));
    for (auto& row : rows) {
        auto del = db::activity::delete_open_segment(s->db, row.id);
        if (!del) {
            log::error(kTarget, "could not remove the row of a segment no longer open",
                       {{"e", del.error().text()}});
            held_.push_back(std::move(row));
        }
    }
    kept_open();
    return count;
}

}  // namespace quorvel::agent
