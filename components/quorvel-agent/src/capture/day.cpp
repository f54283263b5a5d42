/*
 * Turns recorded segment rows into runs of one program with alike titles, then derives the day's
 * proposals from those runs and from time entries: activity and free time still to file, away
 * stretches, calendar meetings and rule-based suggestion groups. GroupJoin decides row by row
 * whether a row continues the run before it, keeping copies of the previous row's program, host
 * and title, and both load_blocks and GroupSpans feed rows through it in the order given. Interval
 * helpers (busy_intervals, merge_intervals, gaps) cut each proposal around what entries,
 * dismissals or events already cover. Time and duration arithmetic saturates at the 64-bit limits
 * instead of wrapping.
 */
#include "quorvel/agent/capture/day.hpp"

#include <functional>
#include <tuple>

#include "quorvel/agent/base/ends_hash.hpp"
#include "quorvel/agent/capture/day_proposals.hpp"
#include "quorvel/capture/meeting.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "quorvel/capture/label.hpp"
#include "quorvel/capture/segment.hpp"

namespace quorvel::agent {

namespace {

// Titles are alike when at least a third of their words (0.34 of those in either, shared ones
// once) are shared, or when neither has any.
bool words_alike(const TitleWords& wa, const TitleWords& wb) {
    if (wa.spans.empty() && wb.spans.empty()) return true;
    // j counts the words of wa found anywhere in wb; the loop breaks at the first match, so each
    // word of wa counts at most once per occurrence in wa.
    std::size_t j = 0;
    for (std::size_t a = 0; a < wa.spans.size(); ++a) {
        const std::string_view w = wa.word(a);
        for (std::size_t b = 0; b < wb.spans.size(); ++b) {
            if (wb.word(b) == w) {
                ++j;
                break;
            }
        }
    }
    // The union of the two word lists. Example: wa {report, draft, final} and wb {report, final,
    // notes, misc} give j = 2 and denom = 3 + 4 - 2 = 5; 2/5 = 0.4 is at least 0.34, so the titles
    // are alike.
    const std::size_t denom = wa.spans.size() + wb.spans.size() - j;
    if (denom == 0) return false;
    return static_cast<float>(j) / static_cast<float>(denom) >= 0.34f;
}

std::optional<std::string_view> view_of(const db::OptText& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Scales duration by part/span, the share of a row's duration that falls inside a clipped part; a
// part as long as the span or longer keeps the whole duration. Example: duration 30000, part
// 60000, span 120000 gives 15000. Negative results become 0.
std::int64_t clipped_duration(std::int64_t duration, std::int64_t part, std::int64_t span) {
    if (part >= span) return duration;
    std::int64_t product = 0;
    // On overflow the product is pinned to the 64-bit limit of the product's sign, so the division
    // still gives the nearest representable scale rather than a wrapped value.
    if (__builtin_mul_overflow(duration, part, &product)) {
        product = (duration < 0) != (part < 0) ? std::numeric_limits<std::int64_t>::min()
                                               : std::numeric_limits<std::int64_t>::max();
    }
    const std::int64_t r = static_cast<std::int64_t>(product / span);
    return r < 0 ? 0 : r;
}

// A row's times clipped to [from, to), its duration scaled to the part inside.
struct ClippedTimes {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint64_t duration_ms = 0;
};

// Clamps start to from and end to [start, to], so a row wholly outside the window gives a
// zero-length part and a zero duration. Example: a row 0..120000 with duration 90000 and from =
// 60000 gives start 60000, end 120000 and duration 45000.
template <class Row>
ClippedTimes clipped_times(const Row& row, std::int64_t from, std::int64_t to) {
    const std::int64_t start = std::max(row.started_at, from);
    const std::int64_t end = std::max(std::min(row.ended_at, to), start);
    std::int64_t span = row.ended_at - row.started_at;
    // Spans of zero, one or a negative length become 1, so clipped_duration never divides by zero
    // or by a negative number.
    if (span < 2) span = 1;
    return {start, end,
            static_cast<std::uint64_t>(
                std::max<std::int64_t>(0, clipped_duration(row.duration_ms, end - start, span)))};
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace

// Each group takes its app and start from its first row, its end from its last row, its URL from
// its first row with a host, and its title and title source from its row with the longest clipped
// duration. Active time is the saturating sum of the clipped durations.
std::vector<SegmentGroup> load_blocks(std::span<const db::SegmentRow> rows, std::int64_t from,
                                      std::int64_t to) {
    // Rows are grouped where they lie; a group copies the strings of its first and its longest
    // row only.
    struct Member {
        const db::SegmentRow* row;
        ClippedTimes t;
    };
    std::vector<Member> members;
    members.reserve(rows.size());
    std::vector<std::size_t> starts;
    GroupJoin join;
    for (const auto& row : rows) {
        const ClippedTimes t = clipped_times(row, from, to);
        // next returns false when the row does not continue the previous one. The first row always
        // starts a group, because GroupJoin has no previous row yet.
        if (!join.next(row.exe_name, view_of(row.host), row.window_title, t.start, t.end))
            starts.push_back(members.size());
        members.push_back({&row, t});
    }
    std::vector<SegmentGroup> out;
    out.reserve(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // A group's members run from its own start index up to the next group's start, or to the
        // end for the last group.
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : members.size();
        const Member& first = members[starts[i]];
        SegmentGroup sg;
        sg.app = capture::AppIdentity{first.row->exe_name, first.row->display_name, std::nullopt};
        sg.started_at = first.t.start;
        sg.ended_at = members[end - 1].t.end;
        sg.segment_count = end - starts[i];
        const Member* best = &first;
        std::uint64_t active = 0;
        for (std::size_t m = starts[i]; m < end; ++m) {
            const Member& member = members[m];
            if (!sg.url && member.row->host) sg.url = member.row->host;
            active = add_saturating(active, member.t.duration_ms);
            // Using >= means that among rows of equal duration the later one supplies the title.
            if (member.t.duration_ms >= best->t.duration_ms) best = &member;
        }
        sg.active_ms = active;
        sg.title = best->row->window_title;
        sg.title_from = capture::parse_title_from(best->row->title_from);
        out.push_back(std::move(sg));
    }
    return out;
}

// Fills text with the kept words back to back and spans with (offset, length) pairs into it.
// Titles containing any non-ASCII byte are split by capture::segment::words. Other titles are
// split by hand.
void TitleWords::of(std::string_view title) {
    text.clear();
    spans.clear();
    const bool ascii = std::all_of(title.begin(), title.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        for (const auto& w : capture::segment::words(title)) {
            spans.emplace_back(text.size(), w.size());
            text += w;
        }
        return;
    }
    // Among ASCII bytes the letters and digits are [0-9A-Za-z], lower-cased as ASCII: the same
    // words, without decoding and allocating for each.
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    for (std::size_t i = 0; i < title.size();) {
        if (!alnum(title[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < title.size() && alnum(title[end]))
            ++end;
        // Runs of one or two characters are dropped. Example: "Q3 Budget-Review.xlsx" gives
        // "budget", "review", "xlsx"; "Q3" is skipped.
        if (end - i > 2) {
            spans.emplace_back(text.size(), end - i);
            for (std::size_t k = i; k < end; ++k) {
                const char c = title[k];
                text += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
        }
        i = end;
    }
}

// An open-addressing set of distinct texts in insertion order. Each slot holds a text's index plus
// one, and 0 marks an empty slot. The table size is a power of two, at least 16, so masking with
// size - 1 wraps the probe.
void GroupSpans::Distinct::add(std::string_view text) {
    if (2 * (texts_.size() + 1) > slots_.size()) {
        // Twice as many slots as texts at least, so a search ends at an empty one.
        std::size_t n = 16;
        // Example: adding a ninth text to eight gives 2 * 9 = 18 > 16 slots, so n doubles from 16
        // until it reaches 4 * 9 = 36, giving 64. The existing texts are then reinserted in order.
        while (n < 4 * (texts_.size() + 1))
            n *= 2;
        slots_.assign(n, 0);
        for (std::size_t t = 0; t < texts_.size(); ++t) {
            std::size_t i = ends_hash(texts_[t]);
            while (slots_[i & (slots_.size() - 1)] != 0)
                ++i;
            slots_[i & (slots_.size() - 1)] = static_cast<std::uint32_t>(t + 1);
        }
    }
    // Linear probing from the hash: an empty slot means the text is new and is appended; a slot
    // holding an equal text means it is a duplicate and nothing changes.
    for (std::size_t i = ends_hash(text);; ++i) {
        std::uint32_t& slot = slots_[i & (slots_.size() - 1)];
        if (slot == 0) {
            texts_.emplace_back(text);
            slot = static_cast<std::uint32_t>(texts_.size());
            return;
        }
        if (texts_[slot - 1] == text) return;
    }
}

// A reusable byte buffer. It grows only when the text is longer than the room it has, to max(64, 2
// × size), and the old contents are not kept on growth. Otherwise the bytes are copied over in
// place with no allocation.
void GroupJoin::Kept::assign(std::string_view text) {
    if (text.size() > room_) {
        room_ = std::max<std::size_t>(64, 2 * text.size());
        data_ = std::make_unique_for_overwrite<char[]>(room_);
    }
    if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
    size_ = text.size();
}

// Packs a text of at most 16 bytes into two 64-bit words. From 8 bytes up, head holds the first 8
// bytes and tail the last 8, overlapping below 16. From 4 to 7 bytes, head holds the first 4 and
// the last 4. Below 4, head holds the first, middle and last bytes. In every case these cover
// every byte, so equal sizes plus equal words mean equal texts.
GroupJoin::KeptName::Words GroupJoin::KeptName::words_of(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    Words w;
    if (n >= 8) {
        std::memcpy(&w.head, p, 8);
        std::memcpy(&w.tail, p + n - 8, 8);
    } else if (n >= 4) {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        w.head = first | (static_cast<std::uint64_t>(last) << 32);
    } else if (n > 0) {
        const auto at = [p](std::size_t i) {
            return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
        };
        w.head = at(0) | (at(n / 2) << 8) | (at(n - 1) << 16);
    }
    return w;
}

void GroupJoin::KeptName::assign(std::string_view text) {
    size_ = text.size();
    // Names of up to 16 bytes are compared through their packed words. Longer ones are copied into
    // long_ and compared byte by byte.
    if (size_ <= 16) {
        words_ = words_of(text);
    } else {
        long_.assign(text);
    }
}

bool GroupJoin::KeptName::same(std::string_view text) const {
    // The size is checked first; it also tells words_of which packing the stored words used.
    if (text.size() != size_) return false;
    if (size_ > 16) return text == long_.view();
    const Words w = words_of(text);
    return w.head == words_.head && w.tail == words_.tail;
}

// Returns whether this row continues the previous row's run. Every row, joined or not, then
// becomes the previous row, so each row is compared with the one just before it and not with the
// first of its run.
bool GroupJoin::next(std::string_view exe, std::optional<std::string_view> host,
                     std::string_view title, std::int64_t start, std::int64_t end) {
    // have_prev_words_ says prev_words_ already holds the words of the previous title. It is
    // cleared and set again only where that stays true, so each title is split into words at most
    // once.
    const bool have_prev_words = have_prev_words_;
    have_prev_words_ = false;
    bool joins = false;
    // The same programs (and hosts, where both have one), at most a minute apart.
    if (has_prev_ && start - prev_end_ <= 60'000 && prev_exe_.same(exe) &&
        !(prev_has_host_ && host && !prev_host_.same(*host))) {
        if (title == prev_title_.view()) {
            // The same title has the same words, which are alike (or both none).
            have_prev_words_ = have_prev_words;
            joins = true;
        } else {
            // The previous title's words are computed only when it is first needed.
            if (!have_prev_words) prev_words_.of(prev_title_.view());
            words_.of(title);
            joins = words_alike(prev_words_, words_);
            // After the swap, prev_words_ holds this title's words for the next row, and words_
            // keeps its buffers for reuse.
            std::swap(prev_words_, words_);
            have_prev_words_ = true;
        }
    }
    // What the next row is compared with, in buffers kept from row to row.
    prev_exe_.assign(exe);
    prev_has_host_ = host.has_value();
    prev_host_.assign(host.value_or(std::string_view()));
    prev_title_.assign(title);
    prev_end_ = end;
    has_prev_ = true;
    return joins;
}

GroupSpans::GroupSpans(std::int64_t from, std::int64_t to) : from_(from), to_(to) {}

// Appends a row to the spans, extending the last span when GroupJoin joins it. Each new span
// records its row's display name in apps_.
void GroupSpans::add(const db::SegmentSpan& row) {
    // Outside the rows segments_touching gives for the window, or ended before it.
    if (!holds(row.started_at)) return;
    // Rows that ended at or before the window's start add nothing.
    if (row.started_at < from_ && row.ended_at <= from_) return;
    const ClippedTimes t = clipped_times(row, from_, to_);
    // The first row added never joins, so spans_ is not empty whenever back() is used below.
    if (join_.next(row.exe_name, row.host, row.window_title, t.start, t.end)) {
        spans_.back().ended_at = t.end;
        active_ = add_saturating(active_, t.duration_ms);
    } else {
        spans_.push_back(GroupSpan{t.start, t.end, 0});
        // A new span restarts the running active total from this row's clipped duration.
        active_ = t.duration_ms;
        apps_.add(row.display_name);
    }
    // The unsigned running total is clamped to the largest int64 value before it is stored.
    spans_.back().active_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(
        active_, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// Feeds each row to GroupSpans::add in order, passing its host as a view.
GroupSpans group_spans(std::span<const db::SegmentRow> rows, std::int64_t from, std::int64_t to) {
    GroupSpans out(from, to);
    for (const auto& r : rows) {
        out.add(db::SegmentSpan{r.started_at, r.ended_at, r.duration_ms, r.exe_name, r.display_name,
                                r.window_title, view_of(r.host)});
    }
    return out;
}

namespace day {

namespace {

// Wide enough for any sum, difference or product of two 64-bit values.
__extension__ using Wide = __int128;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Clamps a wide value to the int64 range.
std::int64_t saturate(Wide v) {
    if (v > kMax) return kMax;
    if (v < kMin) return kMin;
    return static_cast<std::int64_t>(v);
}

// Drops parts shorter than kSmallestPieceMs.
std::vector<Interval> long_enough(std::vector<Interval> parts) {
    std::erase_if(parts, [](const Interval& i) { return i.length() < kSmallestPieceMs; });
    return parts;
}

}  // namespace

// Entries still running (with no end) count as busy until now. Touching or overlapping entries
// merge into one interval.
std::vector<Interval> busy_intervals(std::span<const db::EntryRow> entries, std::int64_t now) {
    std::vector<Interval> out;
    out.reserve(entries.size());
    for (const auto& e : entries)
        out.push_back({e.started_at, e.ended_at.value_or(now)});
    return merge_intervals(std::move(out), 0);
}

// Empty or reversed intervals are dropped. The rest are sorted by start, and each is merged into
// the previous one when the gap between them is at most join. Example: join 5 turns [0,10) and
// [14,20) into [0,20); join 0 merges only touching ones, such as [0,10) and [10,20).
std::vector<Interval> merge_intervals(std::vector<Interval> intervals, std::int64_t join) {
    std::erase_if(intervals, [](const Interval& i) { return i.start >= i.end; });
    std::stable_sort(intervals.begin(), intervals.end(),
                     [](const Interval& x, const Interval& y) { return x.start < y.start; });
    std::vector<Interval> out;
    for (const auto& i : intervals) {
        // The difference is taken in Wide, so extreme starts and ends cannot overflow.
        if (!out.empty() && saturate(static_cast<Wide>(i.start) - out.back().end) <= join) {
            out.back().end = std::max(out.back().end, i.end);
            continue;
        }
        out.push_back(i);
    }
    return out;
}

// Returns the parts of [a, b) that no interval covers. merged must be sorted by start, as
// merge_intervals gives it. Example: a = 0, b = 100 and merged [10,20), [50,120) give [0,10) and
// [20,50).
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

// True unless one single span contains all of [a, b). A range covered only by two spans together
// still counts as not covered.
bool not_covered(std::span<const Interval> spans, std::int64_t a, std::int64_t b) {
    return std::none_of(spans.begin(), spans.end(),
                        [&](const Interval& s) { return s.start <= a && s.end >= b; });
}

// Sums the milliseconds per label with saturation, ranks the labels by total time, most first, and
// joins the top three with "; ". Example: (Mail,5), (Docs,3), (Mail,4), (Chat,9) give "Chat; Mail;
// Docs", because Chat and Mail tie at 9 and keep byte order. No pairs give an empty string.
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

// Scales active_ms by the share of [started_at, ended_at) that lies inside [a, b). Example: a
// group 0..100000 with 50000 ms active and a window 50000..200000 gives 25000. Spans shorter than
// 1 ms count as 1.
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

// Gives each group's label with its share of [a, b). Active time is clamped to int64 first, and
// groups with less than 1 ms inside are left out.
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

// Clips segments to [from, to) and merges those at most kActivityJoinMs apart into stretches. It
// then keeps the parts of each stretch that no entry covers and drops those shorter than
// kSmallestPieceMs.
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

// The parts of [from, to) outside every entry, with short pieces dropped.
std::vector<Interval> free_to_file(std::span<const db::EntryRow> entries, std::int64_t from,
                                   std::int64_t to, std::int64_t now) {
    return long_enough(gaps(from, to, busy_intervals(entries, now)));
}

}  // namespace day

namespace day {

namespace {

bool from_rule(const Block& b) {
    return b.method == SuggestionMethod::Rule;
}

// The spans of dismissed rows for one rule id. It is used with "away", with "meeting" and with a
// block's own rule id.
std::vector<Interval> spans_of(std::span<const db::DismissedRow> rows, std::string_view rule) {
    std::vector<Interval> out;
    for (const auto& r : rows)
        if (r.rule_id == rule) out.push_back({r.started_at, r.ended_at});
    return out;
}

// The meeting flag comes from capture::meeting::is_meeting for the block's program and host.
Before before_of(const Block& b) {
    std::optional<std::string_view> host;
    if (b.host) host = *b.host;
    return Before{b.app_exe,
                  b.app_name,
                  b.host,
                  b.source,
                  b.detail,
                  b.label,
                  capture::meeting::is_meeting(b.app_exe, host)};
}

}  // namespace

std::vector<std::pair<std::string, std::int64_t>> label_overlaps_next(std::span<const Block> blocks,
                                                                      std::int64_t a,
                                                                      std::int64_t b) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& block : blocks) {
        const std::int64_t ms = block.overlap_ms(a, b);
        if (ms >= 1) out.emplace_back(block.label, ms);
    }
    return out;
}

// Pops indices from a heap ordered by std::greater, so the smallest index comes out first. The
// heap must already be in that order. Indices past the end of blocks are dropped, and popping goes
// on until a valid one or an empty heap, which gives nullopt.
std::optional<Block> next_block(std::vector<std::size_t>& heap, std::span<const Block> blocks) {
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        const std::size_t i = heap.back();
        heap.pop_back();
        if (i < blocks.size()) return blocks[i];
    }
    return std::nullopt;
}

// Orders the requested name first, then higher sort_value, then the earlier start.
bool cmp_rows(const RankedRow& a, const RankedRow& b, std::string_view requested) {
    const bool ra = a.name == requested;
    const bool rb = b.name == requested;
    if (ra != rb) return ra;
    if (a.sort_value != b.sort_value) return a.sort_value > b.sort_value;
    return a.started_at < b.started_at;
}

namespace {

// An absence: where it began and where the person was back, with how it began.
struct Absence {
    Interval span;
    std::string kind;
};

// Where the person was back: every segment start, the one being recorded, and the first one
// after the window, so an absence across the window's end still ends where it ended.
std::vector<std::int64_t> comeback_starts(const DayRows& rows,
                                          std::optional<std::int64_t> open_start) {
    std::vector<std::int64_t> starts;
    for (const auto& s : rows.segments)
        starts.push_back(s.started_at);
    if (open_start) starts.push_back(*open_start);
    if (rows.next_start) starts.push_back(*rows.next_start);
    std::sort(starts.begin(), starts.end());
    return starts;
}

// Each segment closed by idle, lock or sleep, up to the next start; up to now when nothing
// started since. In order of their start.
std::vector<Absence> absences(const DayRows& rows, const std::vector<std::int64_t>& starts,
                              std::int64_t now) {
    std::vector<Absence> out;
    for (const auto& s : rows.segments) {
        if (s.close_reason != "idle" && s.close_reason != "lock" && s.close_reason != "sleep")
            continue;
        // The first start at or after the segment's end is where the person was back. Example: a
        // segment closed by "idle" at 600000 with the next start at 1800000 gives the absence
        // [600000, 1800000).
        auto next = std::lower_bound(starts.begin(), starts.end(), s.ended_at);
        if (next != starts.end()) {
            out.push_back({{s.ended_at, *next}, s.close_reason});
        } else if (now > s.ended_at) {
            out.push_back({{s.ended_at, now}, s.close_reason});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Absence& a, const Absence& b) {
        return a.span.start < b.span.start;
    });
    return out;
}

// Absences less than kAwayJoinMs apart are one, with the first one's kind.
std::vector<Absence> join_close(std::vector<Absence> raw) {
    std::vector<Absence> merged;
    for (auto& r : raw) {
        if (!merged.empty() && r.span.start - merged.back().span.end < kAwayJoinMs) {
            merged.back().span.end = std::max(merged.back().span.end, r.span.end);
            continue;
        }
        merged.push_back(std::move(r));
    }
    return merged;
}

// What is already accounted for: entries, dismissed away proposals and past calendar events.
std::vector<Interval> away_covered(const DayRows& rows, std::int64_t now) {
    std::vector<Interval> covered = busy_intervals(rows.entries, now);
    for (const auto& d : spans_of(rows.dismissed, "away"))
        covered.push_back(d);
    for (const auto& e : rows.events)
        if (e.ended_at <= now) covered.push_back({e.started_at, e.ended_at});
    return merge_intervals(std::move(covered), 0);
}

// The block that ended last, at most kBeforeMs before the absence began.
const Block* block_before(std::span<const Block> blocks, std::int64_t start) {
    const Block* prior = nullptr;
    for (const auto& b : blocks) {
        if (b.ended_at > start || start - b.ended_at > kBeforeMs) continue;
        if (!prior || b.ended_at >= prior->ended_at) prior = &b;
    }
    return prior;
}

// The first entry with a project that was running when the absence began.
const db::EntryRow* entry_running(std::span<const db::EntryRow> entries, std::int64_t start,
                                  std::int64_t now) {
    for (const auto& e : entries) {
        if (e.project_id && e.started_at < start && e.ended_at.value_or(now) >= start) return &e;
    }
    return nullptr;
}

// The proposal for an absence, before it is cut around what is covered: the project of the
// entry running into it, else that of the block before when a rule or the person filed it;
// described as a call in the meeting program before it, or as a meeting.
AwayStretch proposal_for(const Absence& absence, const DayRows& rows, std::int64_t now) {
    const Block* prior = block_before(rows.blocks, absence.span.start);
    AwayStretch proposal;
    proposal.kind = absence.kind;
    if (prior) proposal.before = before_of(*prior);
    if (const auto* running = entry_running(rows.entries, absence.span.start, now)) {
        proposal.project_id = running->project_id;
    } else if (prior && (from_rule(*prior) ||
                         (prior->project_id &&
                          prior->assignment_state != handlers::AssignmentState::Unassigned))) {
        proposal.project_id = prior->project_id;
        proposal.phase_id = prior->phase_id;
    }
    if (!proposal.before || !proposal.before->meeting) {
        proposal.description = "Call or meeting";
    } else if (prior->detail) {
        proposal.description = prior->label;
    } else {
        proposal.description = prior->source + " call";
    }
    return proposal;
}

}  // namespace

std::vector<AwayStretch> away_stretches(const DayRows& rows, std::int64_t from, std::int64_t,
                                        std::int64_t now, std::optional<std::int64_t> open_start) {
    // Each absence is built from segment closes, joined with its close neighbours, and then cut
    // around entries, dismissed away stretches and past events.
    const auto merged = join_close(absences(rows, comeback_starts(rows, open_start), now));
    const std::vector<Interval> covered = away_covered(rows, now);
    std::vector<AwayStretch> out;
    for (const auto& m : merged) {
        const Interval& span = m.span;
        // Absences that began before from or are still going past now are skipped. The length
        // limits apply to the whole absence before it is cut.
        if (span.start < from || span.end > now) continue;
        if (span.length() < kShortestAwayMs || span.length() > kLongestAwayMs) continue;
        const AwayStretch proposal = proposal_for(m, rows, now);
        // Every piece left after cutting copies the same proposal with its own times, and pieces
        // shorter than kShortestAwayMs are dropped.
        for (const auto& part : gaps(span.start, span.end, covered)) {
            if (part.length() < kShortestAwayMs) continue;
            AwayStretch piece = proposal;
            piece.started_at = part.start;
            piece.ended_at = part.end;
            out.push_back(std::move(piece));
        }
    }
    return out;
}

std::vector<MeetingProposal> meetings(const DayRows& rows, const intelligence::RuleSet& rules,
                                      std::int64_t from, std::int64_t to, std::int64_t now) {
    std::vector<db::CalendarEventRow> events = rows.events;
    // Sorting on start, end and title puts copies of one meeting next to each other, so unique can
    // drop them.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return std::tie(a.started_at, a.ended_at, a.title) <
               std::tie(b.started_at, b.ended_at, b.title);
    });
    // The same meeting read from two calendars is one.
    events.erase(std::unique(events.begin(), events.end(),
                             [](const auto& a, const auto& b) {
                                 return a.started_at == b.started_at && a.ended_at == b.ended_at &&
                                        a.title == b.title;
                             }),
                 events.end());
    // Meetings are cut around entries and dismissed meeting spans, but not around away dismissals.
    std::vector<Interval> covered = busy_intervals(rows.entries, now);
    for (const auto& d : spans_of(rows.dismissed, "meeting"))
        covered.push_back(d);
    covered = merge_intervals(std::move(covered), 0);

    std::vector<MeetingProposal> out;
    for (const auto& e : events) {
        const std::int64_t a = std::max(e.started_at, from);
        const std::int64_t b = std::min(e.ended_at, to);
        if (a >= b) continue;
        // The rules see the event as a "calendar" program with its title and no host. A match
        // gives every piece of the event its project and phase.
        const auto match = rules.classify(
            classify::features(e.started_at, "calendar", "Calendar", e.title, std::nullopt));
        // Each piece is clipped to [from, to) and keeps the whole event's bounds in
        // meeting_started_at and meeting_ended_at.
        for (const auto& part : gaps(a, b, covered)) {
            if (part.length() < kShortestMeetingMs) continue;
            MeetingProposal p;
            p.started_at = part.start;
            p.ended_at = part.end;
            p.meeting_started_at = e.started_at;
            p.meeting_ended_at = e.ended_at;
            p.title = e.title;
            if (match) {
                p.project_id = match->project_id;
                p.phase_id = match->phase_id;
            }
            out.push_back(std::move(p));
        }
    }
    return out;
}

Suggestions suggestion_groups(const DayRows& rows, std::int64_t, std::int64_t, std::int64_t now) {
    const auto covered = busy_intervals(rows.entries, now);
    std::map<std::string, std::string, std::less<>> phase_names;
    for (const auto& p : rows.phases)
        phase_names.emplace(p.id, p.name);

    struct Item {
        Interval part;
        std::int64_t share = 0;
        const Block* block = nullptr;
    };
    std::vector<Item> items;
    Suggestions out;
    for (const auto& block : rows.blocks) {
        // Each block is cut around entries, and each piece gets the block's share from
        // Block::overlap_ms. A piece becomes a suggestion only when a rule made the block with a
        // project and a rule id, and no single dismissed span of that rule contains it. Every
        // other piece is listed as unfiled.
        for (const auto& part : gaps(block.started_at, block.ended_at, covered)) {
            const std::int64_t share = block.overlap_ms(part.start, part.end);
            if (from_rule(block) && block.project_id && block.rule_id &&
                not_covered(spans_of(rows.dismissed, *block.rule_id), part.start, part.end)) {
                items.push_back({part, share, &block});
            } else {
                out.unfiled.push_back({part.start, part.end, share});
            }
        }
    }
    // Items join the last group only when they have the same rule, project and phase as its last
    // item and start less than kGroupJoinMs after it ends. The result therefore depends on the
    // order of rows.blocks.
    std::vector<std::vector<const Item*>> grouped;
    for (const auto& item : items) {
        if (!grouped.empty()) {
            const Item& last = *grouped.back().back();
            if (last.block->rule_id == item.block->rule_id &&
                last.block->project_id == item.block->project_id &&
                last.block->phase_id == item.block->phase_id &&
                item.part.start - last.part.end < kGroupJoinMs) {
                grouped.back().push_back(&item);
                continue;
            }
        }
        grouped.push_back({&item});
    }
    for (const auto& g : grouped) {
        const Block& first = *g.front()->block;
        SuggestionGroup group;
        group.started_at = g.front()->part.start;
        group.ended_at = g.back()->part.end;
        // Items hold only blocks with a project and a rule id, so these dereferences always find a
        // value. A phase missing from rows.phases leaves phase_name unset.
        group.project_id = *first.project_id;
        group.phase_id = first.phase_id;
        if (first.phase_id) {
            if (auto it = phase_names.find(*first.phase_id); it != phase_names.end())
                group.phase_name = it->second;
        }
        group.rule_id = *first.rule_id;
        std::vector<std::pair<std::string, std::int64_t>> labels;
        for (const Item* item : g) {
            const Block& b = *item->block;
            // The group's duration is the saturating sum of its items' shares, and its description
            // names the three labels with the most share.
            group.duration_ms = saturate(static_cast<Wide>(group.duration_ms) + item->share);
            labels.emplace_back(b.label, item->share);
            group.items.push_back({b.app_exe, b.host, b.source, b.detail, item->share});
        }
        group.description = top_labels(labels);
        out.groups.push_back(std::move(group));
    }
    return out;
}

}  // namespace day

}  // namespace quorvel::agent
