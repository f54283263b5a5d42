#include "quorvel/agent/day.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "quorvel/capture/label.hpp"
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

namespace day {

namespace {

// Wide enough for any sum, difference or product of two 64-bit values.
__extension__ using Wide = __int128;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t saturate(Wide v) {
    if (v > kMax) return kMax;
    if (v < kMin) return kMin;
    return static_cast<std::int64_t>(v);
}

std::vector<Interval> long_enough(std::vector<Interval> parts) {
    std::erase_if(parts, [](const Interval& i) { return i.length() < kSmallestPieceMs; });
    return parts;
}

}  // namespace

std::vector<Interval> busy_intervals(std::span<const db::EntryRow> entries, std::int64_t now) {
    std::vector<Interval> out;
    out.reserve(entries.size());
    for (const auto& e : entries)
        out.push_back({e.started_at, e.ended_at.value_or(now)});
    return merge_intervals(std::move(out), 0);
}

std::vector<Interval> merge_intervals(std::vector<Interval> intervals, std::int64_t join) {
    std::erase_if(intervals, [](const Interval& i) { return i.start >= i.end; });
    std::stable_sort(intervals.begin(), intervals.end(),
                     [](const Interval& x, const Interval& y) { return x.start < y.start; });
    std::vector<Interval> out;
    for (const auto& i : intervals) {
        if (!out.empty() && saturate(static_cast<Wide>(i.start) - out.back().end) <= join) {
            out.back().end = std::max(out.back().end, i.end);
            continue;
        }
        out.push_back(i);
    }
    return out;
}

std::vector<Interval> gaps(std::int64_t a, std::int64_t b, std::span<const Interval> merged) {
    std::vector<Interval> out;
    std::int64_t at = a;
    for (const auto& i : merged) {
        if (at >= b) break;
        if (i.end <= at) continue;
        if (i.start >= b) break;
        if (i.start > at) out.push_back({at, i.start});
        at = std::max(at, i.end);
    }
    if (at < b) out.push_back({at, b});
    return out;
}

bool not_covered(std::span<const Interval> spans, std::int64_t a, std::int64_t b) {
    return std::none_of(spans.begin(), spans.end(),
                        [&](const Interval& s) { return s.start <= a && s.end >= b; });
}

std::string top_labels(std::span<const std::pair<std::string, std::int64_t>> pairs) {
    std::map<std::string, std::int64_t> sums;
    for (const auto& [label, ms] : pairs) {
        auto& sum = sums[label];
        sum = saturate(static_cast<Wide>(sum) + ms);
    }
    std::vector<std::pair<std::string, std::int64_t>> ranked(sums.begin(), sums.end());
    // The map gives byte order; a stable sort keeps it among equal times.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    std::string out;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) {
        if (i > 0) out += "; ";
        out += ranked[i].first;
    }
    return out;
}

std::int64_t overlap_ms(std::int64_t started_at, std::int64_t ended_at, std::int64_t active_ms,
                        std::int64_t a, std::int64_t b) {
    const Wide inside = static_cast<Wide>(std::min(b, ended_at)) - std::max(a, started_at);
    if (inside <= 0) return 0;
    const Wide span = std::max<Wide>(static_cast<Wide>(ended_at) - started_at, 1);
    return saturate(static_cast<Wide>(saturate(inside * active_ms)) / span);
}

std::string group_label(const SegmentGroup& group) {
    std::optional<std::string_view> host;
    if (group.url) host = *group.url;
    return capture::label::label_for(group.app.exe_name, std::string_view(group.app.display_name),
                                     group.title, host)
        .display();
}

std::vector<std::pair<std::string, std::int64_t>> label_overlaps_next(
    std::span<const SegmentGroup> groups, std::int64_t a, std::int64_t b) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& g : groups) {
        const auto active = static_cast<std::int64_t>(
            std::min<std::uint64_t>(g.active_ms, static_cast<std::uint64_t>(kMax)));
        const std::int64_t ms = overlap_ms(g.started_at, g.ended_at, active, a, b);
        if (ms >= 1) out.emplace_back(group_label(g), ms);
    }
    return out;
}

std::string auto_description(std::span<const SegmentGroup> groups, std::int64_t from,
                             std::int64_t to) {
    return top_labels(label_overlaps_next(groups, from, to));
}

std::vector<Interval> activity_to_file(std::span<const db::SegmentRow> segments,
                                       std::span<const db::EntryRow> entries, std::int64_t from,
                                       std::int64_t to, std::int64_t now) {
    std::vector<Interval> active;
    for (const auto& s : segments) {
        if (s.started_at >= to || s.ended_at <= from) continue;
        active.push_back({std::max(s.started_at, from), std::min(s.ended_at, to)});
    }
    const auto busy = busy_intervals(entries, now);
    std::vector<Interval> out;
    for (const auto& stretch : merge_intervals(std::move(active), kActivityJoinMs)) {
        for (const auto& part : long_enough(gaps(stretch.start, stretch.end, busy)))
            out.push_back(part);
    }
    return out;
}

std::vector<Interval> free_to_file(std::span<const db::EntryRow> entries, std::int64_t from,
                                   std::int64_t to, std::int64_t now) {
    return long_enough(gaps(from, to, busy_intervals(entries, now)));
}

}  // namespace day

}  // namespace quorvel::agent
