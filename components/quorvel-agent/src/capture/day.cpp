#include "quorvel/agent/day.hpp"

#include <algorithm>
#include <limits>

#include "quorvel/capture/segment.hpp"

namespace quorvel::agent {

using capture::ClosedSegment;

namespace {

bool titles_alike(const std::string& a, const std::string& b) {
    auto wa = capture::segment::words(a);
    auto wb = capture::segment::words(b);
    if (wa.empty() && wb.empty()) return true;
    std::size_t j = 0;
    for (const auto& w : wa) {
        if (std::find(wb.begin(), wb.end(), w) != wb.end()) ++j;
    }
    const std::size_t denom = wa.size() + wb.size() - j;
    if (denom == 0) return false;
    return static_cast<float>(j) / static_cast<float>(denom) >= 0.34f;
}

std::int64_t clipped_duration(std::int64_t duration, std::int64_t part, std::int64_t span) {
    if (part >= span) return duration;
    std::int64_t product = 0;
    if (__builtin_mul_overflow(duration, part, &product)) {
        product = (duration < 0) != (part < 0) ? std::numeric_limits<std::int64_t>::min()
                                               : std::numeric_limits<std::int64_t>::max();
    }
    const std::int64_t r = static_cast<std::int64_t>(product / span);
    return r < 0 ? 0 : r;
}

ClosedSegment clipped(const db::SegmentRow& row, std::int64_t from, std::int64_t to) {
    ClosedSegment c;
    const std::int64_t start = std::max(row.started_at, from);
    const std::int64_t end = std::max(std::min(row.ended_at, to), start);
    std::int64_t span = row.ended_at - row.started_at;
    if (span < 2) span = 1;
    c.duration_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, clipped_duration(row.duration_ms, end - start, span)));
    c.started_at = start;
    c.ended_at = end;
    c.app = capture::AppIdentity{row.exe_name, row.display_name, std::nullopt};
    c.url = row.host;
    c.title = row.window_title;
    c.title_from = capture::parse_title_from(row.title_from);
    return c;
}

}  // namespace

std::vector<SegmentGroup> load_blocks(std::span<const db::SegmentRow> rows, std::int64_t from,
                                      std::int64_t to) {
    std::vector<ClosedSegment> segs;
    segs.reserve(rows.size());
    for (const auto& row : rows)
        segs.push_back(clipped(row, from, to));
    std::vector<std::vector<const ClosedSegment*>> groups;
    for (const auto& s : segs) {
        if (!groups.empty()) {
            const ClosedSegment& b = *groups.back().back();
            const bool same_app =
                b.app.exe_name == s.app.exe_name && !(b.url && s.url && *b.url != *s.url);
            if (same_app && s.started_at - b.ended_at <= 60'000 && titles_alike(b.title, s.title)) {
                groups.back().push_back(&s);
                continue;
            }
        }
        groups.push_back({&s});
    }
    std::vector<SegmentGroup> out;
    out.reserve(groups.size());
    for (const auto& g : groups) {
        SegmentGroup sg;
        sg.app = g.front()->app;
        sg.started_at = g.front()->started_at;
        sg.ended_at = g.back()->ended_at;
        sg.segment_count = g.size();
        const ClosedSegment* best = g.front();
        std::uint64_t active = 0;
        for (const auto* m : g) {
            if (!sg.url && m->url) sg.url = m->url;
            active = active > std::numeric_limits<std::uint64_t>::max() - m->duration_ms
                         ? std::numeric_limits<std::uint64_t>::max()
                         : active + m->duration_ms;
            if (m->duration_ms >= best->duration_ms) best = m;
        }
        sg.active_ms = active;
        sg.title = best->title;
        sg.title_from = best->title_from;
        out.push_back(std::move(sg));
    }
    return out;
}

}  // namespace quorvel::agent
