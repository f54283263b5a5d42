// The day model over rows, without a store: clipping to the window and grouping.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/agent/capture/day.hpp"
#include "quorvel/agent/capture/day_proposals.hpp"
#include "quorvel/capture/segment.hpp"

namespace quorvel::agent {
namespace {

// The window the grouping tests load is ten million ms wide; shown() prints times relative to
// kFrom, so kTo prints as 10000000.
constexpr std::int64_t kFrom = 10'000'000;
constexpr std::int64_t kTo = 20'000'000;
// Used as a duration to push active-time sums and products past the 64-bit range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One capture row for a table case; host and title_from stay unset unless a case gives them.
struct Row {
    std::int64_t start, end, duration;
    const char* exe;
    const char* title;
    const char* host = nullptr;
    const char* title_from = nullptr;
};

// The id is the start time as text, the display name is the exe plus " app", and every row closes
// for "idle".
db::SegmentRow row(const Row& r) {
    db::SegmentRow out;
    out.id = std::to_string(r.start);
    out.started_at = r.start;
    out.ended_at = r.end;
    out.duration_ms = r.duration;
    out.exe_name = r.exe;
    out.display_name = std::string(r.exe) + " app";
    out.window_title = r.title;
    if (r.host) out.host = r.host;
    out.close_reason = "idle";
    if (r.title_from) out.title_from = r.title_from;
    return out;
}

// exe start..end active xcount "title" host from
std::string shown(const SegmentGroup& g) {
    // Times print relative to kFrom, a missing host prints as "-", and TitleFrom::None prints as
    // "none" because as_str is only called for the other values.
    return g.app.exe_name + " " + std::to_string(g.started_at - kFrom) + ".." +
           std::to_string(g.ended_at - kFrom) + " " + std::to_string(g.active_ms) + " x" +
           std::to_string(g.segment_count) + " \"" + g.title + "\" " + g.url.value_or("-") + " " +
           std::string(g.title_from == capture::TitleFrom::None ? "none"
                                                                : capture::as_str(g.title_from));
}

// Table test of load_blocks: each case gives rows and the groups it must return in order, printed
// by shown(). The cases pin the join rules. Rows join only within one program and across a gap of
// at most 60,000 ms, since 60,001 splits. Titles must share enough words: two of the four distinct
// words in the draft and final titles is enough. Titles with no words join each other. Hosts split
// a group only when both rows have one.
TEST(DayBlocks, ClipAndGroupAsTheDayModelSays) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::vector<std::string> groups;
    };
    // Worked clipping: the look-back row spans 6,000,000 ms with 3,000,000 active and 600,000
    // inside the window, giving 3,000,000 × 600,000 / 6,000,000 = 300,000. In the last case row a
    // spans 20 ms with 10 inside; kMax × 10 saturates to kMax first, and kMax / 20 =
    // 461168601842738790. Row b's negative duration gives 0. Three kMax durations sum to the
    // unsigned 64-bit maximum printed. The naming member (most active, the later on a tie) gives
    // the group both its title and its title_from.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"a look-back segment starts at the window and keeps its share of active time",
         {{kFrom - 5'400'000, kFrom + 600'000, 3'000'000, "word.exe", "Report"}},
         {"word.exe 0..600000 300000 x1 \"Report\" - none"}},
        {"a segment running past the window's end is cut there",
         {{kTo - 1000, kTo + 1000, 2000, "word.exe", "Report"}},
         {"word.exe 9999000..10000000 1000 x1 \"Report\" - none"}},
        {"a 1 ms span keeps its active time",
         {{kFrom + 5, kFrom + 6, 1, "a.exe", "x"}},
         {"a.exe 5..6 1 x1 \"x\" - none"}},
        {"a minute apart with two of four words shared joins",
         {{kFrom, kFrom + 1000, 1000, "word.exe", "Quarterly Report DRAFT"},
          {kFrom + 61'000, kFrom + 62'000, 1000, "word.exe", "quarterly report final"}},
         {"word.exe 0..62000 2000 x2 \"quarterly report final\" - none"}},
        {"a minute and a millisecond apart does not",
         {{kFrom, kFrom + 1000, 1000, "word.exe", "Quarterly Report DRAFT"},
          {kFrom + 61'001, kFrom + 62'000, 999, "word.exe", "quarterly report final"}},
         {"word.exe 0..1000 1000 x1 \"Quarterly Report DRAFT\" - none",
          "word.exe 61001..62000 999 x1 \"quarterly report final\" - none"}},
        {"titles without words join; one with words does not",
         {{kFrom, kFrom + 10, 10, "a.exe", "- 12 -"},
          {kFrom + 10, kFrom + 20, 10, "a.exe", "ab"},
          {kFrom + 20, kFrom + 30, 10, "a.exe", "abc"}},
         {"a.exe 0..20 20 x2 \"ab\" - none", "a.exe 20..30 10 x1 \"abc\" - none"}},
        {"another program starts a group",
         {{kFrom, kFrom + 10, 10, "a.exe", "same"}, {kFrom + 10, kFrom + 20, 10, "b.exe", "same"}},
         {"a.exe 0..10 10 x1 \"same\" - none", "b.exe 10..20 10 x1 \"same\" - none"}},
        {"hosts split only when both are there; the first host is the group's",
         {{kFrom, kFrom + 10, 10, "edge.exe", "docs", nullptr},
          {kFrom + 10, kFrom + 20, 10, "edge.exe", "docs", "a.org"},
          {kFrom + 20, kFrom + 30, 10, "edge.exe", "docs", "b.org"},
          {kFrom + 30, kFrom + 40, 10, "edge.exe", "docs", nullptr}},
         {"edge.exe 0..20 20 x2 \"docs\" a.org none", "edge.exe 20..40 20 x2 \"docs\" b.org none"}},
        {"the member with the most active time names the group, the later one on a tie",
         {{kFrom, kFrom + 10, 30, "a.exe", "one two", nullptr, "page"},
          {kFrom + 10, kFrom + 20, 20, "a.exe", "one two three", nullptr, "screen"},
          {kFrom + 20, kFrom + 30, 30, "a.exe", "one two four", nullptr, "bogus"}},
         {"a.exe 0..30 80 x3 \"one two four\" - none"}},
        {"active time adds with saturation",
         {{kFrom, kFrom + 10, kMax, "a.exe", "t"},
          {kFrom + 10, kFrom + 20, kMax, "a.exe", "t"},
          {kFrom + 20, kFrom + 30, kMax, "a.exe", "t", nullptr, "selection"}},
         {"a.exe 0..30 18446744073709551615 x3 \"t\" - selection"}},
        {"a clipped share saturates before dividing and is never negative",
         {{kFrom - 10, kFrom + 10, kMax, "a.exe", "t"},
          {kFrom + 10, kFrom + 30, -100, "b.exe", "t"}},
         {"a.exe 0..10 461168601842738790 x1 \"t\" - none", "b.exe 10..30 0 x1 \"t\" - none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<db::SegmentRow> rows;
        for (const auto& r : c.rows)
            rows.push_back(row(r));
        std::vector<std::string> got;
        // load_blocks clips to [kFrom, kTo) and returns groups in time order, which EXPECT_EQ
        // compares element by element.
        for (const auto& g : load_blocks(rows, kFrom, kTo))
            got.push_back(shown(g));
        EXPECT_EQ(got, c.groups);
    }
}

// Of the row before, a program's or host's name up to sixteen bytes is kept as the words that
// load it: names that differ in any one byte, or by one byte more, are never the same.
TEST(DayBlocks, NamesThatDifferInOneByteAreNotTheSame) {
    // Sizes run to 40 so names both shorter and longer than sixteen bytes are checked, and at
    // reaches size so the one-byte-longer variant is covered too.
    for (std::size_t size = 0; size <= 40; ++size) {
        const std::string name(size, 'a');
        for (std::size_t at = 0; at <= size; ++at) {
            std::string other = name;
            // At the end the variant is one byte longer; elsewhere one byte changes from 'a' to
            // 'b'.
            if (at == size) {
                other += 'a';
            } else {
                other[at] = 'b';
            }
            // The same name is tried once as the program with no host, and once as the host of a
            // fixed program, since both decide whether rows join.
            for (const bool host : {false, true}) {
                // A fresh GroupJoin per run, so the first next() starts a group.
                GroupJoin join;
                std::int64_t t = 0;
                // Each call moves 10 ms on and spans 10 ms, so consecutive rows touch and time
                // never splits them; only the name can.
                const auto next = [&](const std::string& n) {
                    t += 10;
                    return host ? join.next("edge.exe", n, "docs", t, t + 10)
                                : join.next(n, std::nullopt, "docs", t, t + 10);
                };
                SCOPED_TRACE(std::to_string(size) + " bytes, at " + std::to_string(at) +
                             (host ? ", host" : ", program"));
                // next() returns whether the row joined the current group: false for the first,
                // true for a repeat, false once the name changes, true when the new name repeats.
                EXPECT_FALSE(next(name));
                EXPECT_TRUE(next(name));
                EXPECT_FALSE(next(other));
                EXPECT_TRUE(next(other));
            }
        }
    }
}

using day::Interval;

// The words grouping compares, worked out without decoding for ASCII titles: the same as the
// capture's own for every ASCII byte, for mixed case and runs of every length, and for titles
// that are not ASCII.
TEST(DayBlocks, TitleWordsAreTheCapturesWords) {
    // Every ASCII byte except NUL in one title, so every separator and word character is compared.
    std::string every_byte;
    for (int c = 1; c < 0x80; ++c)
        every_byte += static_cast<char>(c);
    const std::vector<std::string> titles = {
        "",
        every_byte,
        "Report_Q3.final-v2 (DRAFT)",
        "ab abc ABCD a1b2 42 123 x_y_zz",
        "a/b\\c|d~e+f=g",
        "\u00c9t\u00e9 2024 \u2014 Plan d'\u00e9quipe",
        "caf\u00e9s and T\u00dcRKIYE",
        std::string("bad \xff bytes"),
    };
    for (const auto& title : titles) {
        TitleWords words;
        // Loading a long title first checks that of() replaces earlier spans rather than adding to
        // them.
        words.of("stale words of an earlier title");
        words.of(title);
        std::vector<std::string> got;
        // word(i) gives the text of span i; the list must equal capture::segment::words for the
        // same title, including non-ASCII and invalid UTF-8 input.
        for (std::size_t i = 0; i < words.spans.size(); ++i)
            got.emplace_back(words.word(i));
        EXPECT_EQ(got, capture::segment::words(title)) << title;
    }
}

// merge_intervals sorts its input, drops empty or reversed intervals such as {5,5} and {9,3}, and
// joins intervals whose gap is at most the distance given.
TEST(DayIntervals, MergeGapsAndCover) {
    using V = std::vector<Interval>;
    // Touching intervals merge at distance 0; 60 s apart only at 60,000; empty ones go.
    EXPECT_EQ(day::merge_intervals(V{{20, 30}, {0, 10}, {10, 15}, {5, 5}, {9, 3}}, 0),
              (V{{0, 15}, {20, 30}}));
    EXPECT_EQ(day::merge_intervals(V{{0, 1000}, {61'000, 62'000}}, 0).size(), 2u);
    EXPECT_EQ(day::merge_intervals(V{{0, 1000}, {61'000, 62'000}}, 60'000), (V{{0, 62'000}}));
    // An interval contained in another vanishes into it.
    EXPECT_EQ(day::merge_intervals(V{{0, 100}, {10, 20}}, 0), (V{{0, 100}}));

    const V busy{{10, 20}, {30, 40}};
    // gaps(from, to, busy) returns the parts of [from, to) not in busy, clipped to the range: over
    // 15..35 only 20..30 is left.
    EXPECT_EQ(day::gaps(0, 50, busy), (V{{0, 10}, {20, 30}, {40, 50}}));
    EXPECT_EQ(day::gaps(15, 35, busy), (V{{20, 30}}));
    EXPECT_EQ(day::gaps(10, 20, busy), V{});
    EXPECT_EQ(day::gaps(0, 50, V{}), (V{{0, 50}}));

    // not_covered is false when one interval spans the whole range.
    EXPECT_FALSE(day::not_covered(V{{0, 10}}, 0, 10));
    EXPECT_TRUE(day::not_covered(V{{0, 9}, {1, 10}}, 0, 10));
}

TEST(DayIntervals, BusyTimeRunsOpenEntriesToNow) {
    // The third entry has no ended_at, so it runs to now (500); the first two touch at 200 and
    // merge into 100..250.
    std::vector<db::EntryRow> entries(3);
    entries[0].started_at = 100;
    entries[0].ended_at = 200;
    entries[1].started_at = 200;
    entries[1].ended_at = 250;
    entries[2].started_at = 400;  // running
    EXPECT_EQ(day::busy_intervals(entries, 500), (std::vector<Interval>{{100, 250}, {400, 500}}));
    // A running entry that starts after now covers nothing.
    EXPECT_EQ(day::busy_intervals(std::span(entries).subspan(2), 300), std::vector<Interval>{});
}

TEST(DayIntervals, TopLabelsAndOverlap) {
    using P = std::vector<std::pair<std::string, std::int64_t>>;
    // top_labels adds values per label, orders by total descending then label ascending, and joins
    // the first three with "; ". Here Word has 8 and Mail 7, then a comes before b at 1 each. For
    // "x", kMax plus 1 saturates rather than wrapping, so x still leads.
    EXPECT_EQ(day::top_labels(P{}), "");
    EXPECT_EQ(day::top_labels(P{{"Word", 5}, {"Mail", 7}, {"Word", 3}, {"b", 1}, {"a", 1}}),
              "Word; Mail; a");
    EXPECT_EQ(day::top_labels(P{{"x", kMax}, {"x", 1}, {"y", 2}}), "x; y");

    // active 600 over a span of 60: half of the span in the window gives half of the time.
    EXPECT_EQ(day::overlap_ms(0, 60, 600, 30, 100), 300);
    // A window starting where the span ends overlaps nothing.
    EXPECT_EQ(day::overlap_ms(0, 60, 600, 60, 100), 0);
    // A zero-length span gives 0 rather than a division by zero; the 1 ms span 5..6 lies wholly
    // inside, so all 7 ms stay.
    EXPECT_EQ(day::overlap_ms(5, 5, 7, 0, 10), 0);
    EXPECT_EQ(day::overlap_ms(5, 6, 7, 0, 10), 7);
    // The product saturates before the division.
    EXPECT_EQ(day::overlap_ms(0, 4, kMax, 0, 2), kMax / 4);
}

// Filing plans: what a stretch would file, given its segments and the entries already there.
TEST(DayIntervals, FilingPlansNeverCoverFiledTime) {
    // Only start and end matter to filing, so the helpers leave the other fields default.
    auto seg = [](std::int64_t start, std::int64_t end) {
        db::SegmentRow r;
        r.started_at = start;
        r.ended_at = end;
        return r;
    };
    auto entry = [](std::int64_t start, std::optional<std::int64_t> end) {
        db::EntryRow e;
        e.started_at = start;
        e.ended_at = end;
        return e;
    };
    using V = std::vector<Interval>;
    struct Case {
        const char* name;
        std::vector<db::SegmentRow> segs;
        std::vector<db::EntryRow> entries;
        V pieces;
    };
    // Worked filed-time case: entries cover 29 s..10 m and 10 m 30 s..20 m of the 0..20 m stretch.
    // That leaves 0..29 s, under the 30 s minimum and dropped, and 10 m..10 m 30 s, exactly 30 s
    // and kept.
    const std::int64_t m = 60'000;
    const Case cases[] = {
        {"a 50 s pause joins", {seg(0, 10 * m), seg(10 * m + 50'000, 20 * m)}, {}, {{0, 20 * m}}},
        {"a 70 s pause splits",
         {seg(0, 10 * m), seg(10 * m + 70'000, 20 * m)},
         {},
         {{0, 10 * m}, {10 * m + 70'000, 20 * m}}},
        {"a look-back segment is clipped to the stretch", {seg(-5 * m, 5 * m)}, {}, {{0, 5 * m}}},
        {"filed time is left out; 29 s is too short, 30 s is not",
         {seg(0, 20 * m)},
         {entry(29'000, 10 * m), entry(10 * m + 30'000, 20 * m)},
         {{10 * m, 10 * m + 30'000}}},
        {"an entry that began before the stretch still covers it",
         {seg(0, 20 * m)},
         {entry(-60 * m, 15 * m)},
         {{15 * m, 20 * m}}},
        {"a running entry covers up to now",
         {seg(0, 20 * m)},
         {entry(5 * m, {})},
         {{0, 5 * m}, {10 * m, 20 * m}}},
        {"everything filed files nothing", {seg(0, 20 * m)}, {entry(0, 20 * m)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is now, 10 m here, which is where the running entry from 5 m stops
        // covering.
        EXPECT_EQ(day::activity_to_file(c.segs, c.entries, 0, 20 * m, 10 * m), c.pieces);
    }
    // 45 minutes away with an entry over its middle 10 minutes: two pieces.
    EXPECT_EQ(day::free_to_file(std::vector{entry(20 * m, 30 * m)}, 0, 45 * m, 100 * m),
              (V{{0, 20 * m}, {30 * m, 45 * m}}));
}

// Absences from rows alone: where each one ends, which are merged, and which are proposed.
TEST(DayAway, StretchesEndWhereThePersonCameBack) {
    constexpr std::int64_t m = 60'000;
    // close_reason decides whether the time after a segment is an absence: "lock", "idle" and
    // "sleep" open one, "focus" does not.
    auto seg = [](std::int64_t start, std::int64_t end, const char* reason) {
        db::SegmentRow r;
        r.started_at = start;
        r.ended_at = end;
        r.close_reason = reason;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<db::SegmentRow> segments;
        std::optional<std::int64_t> next_start;
        std::optional<std::int64_t> open;
        std::int64_t now;
        std::vector<Interval> proposed;
    };
    const std::int64_t f = kFrom;
    // Absences 90 s apart merge: 10 m..20 m and 21 m 30 s..30 m become 10 m..30 m. Absences of 9
    // minutes and 5 hours are not proposed, while 15, 30 and 45 minutes are. An absence ends at
    // the next row in the list; failing that, at next_start or the open segment's start; failing
    // that, at now.
    const Case cases[] = {
        {"a 45-minute lock",
         {seg(f, f + 60 * m, "lock"), seg(f + 105 * m, f + 110 * m, "focus")},
         {},
         {},
         kTo,
         {{f + 60 * m, f + 105 * m}}},
        {"idle stretches 90 s apart are one",
         {seg(f, f + 10 * m, "idle"), seg(f + 20 * m, f + 21 * m + 30'000, "idle"),
          seg(f + 30 * m, f + 31 * m, "focus")},
         {},
         {},
         kTo,
         {{f + 10 * m, f + 30 * m}}},
        {"9 minutes and 5 hours are not proposed",
         {seg(f, f + 10 * m, "sleep"), seg(f + 19 * m, f + 20 * m, "idle"),
          seg(f + 320 * m, f + 321 * m, "focus")},
         {},
         {},
         kTo,
         {}},
        {"the segment being recorded ends the absence, not now",
         {seg(f, f + 10 * m, "lock")},
         {},
         f + 40 * m,
         f + 600 * m,
         {{f + 10 * m, f + 40 * m}}},
        {"without a later segment it runs to now",
         {seg(f, f + 10 * m, "lock")},
         {},
         {},
         f + 25 * m,
         {{f + 10 * m, f + 25 * m}}},
        {"an absence across the window's end ends at the next segment",
         {seg(kTo - 20 * m, kTo - 10 * m, "lock")},
         kTo + 20 * m,
         {},
         kTo + 600 * m,
         {{kTo - 10 * m, kTo + 20 * m}}},
        {"a focus change opens no absence", {seg(f, f + 10 * m, "focus")}, {}, {}, kTo, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only segments and next_start are set; next_start carries the start of a segment beyond
        // kTo, as the case across the window's end uses it.
        day::DayRows rows;
        rows.segments = c.segments;
        rows.next_start = c.next_start;
        std::vector<Interval> got;
        for (const auto& a : day::away_stretches(rows, kFrom, kTo, c.now, c.open))
            got.push_back({a.started_at, a.ended_at});
        EXPECT_EQ(got, c.proposed);
    }
}

TEST(DayRanking, RowsAndHeap) {
    // cmp_rows(x, y, key) is true here in three situations. One is when x's label matches key and
    // y's does not. Another is when neither matches and x's second field is larger (9 over 5). The
    // last is when the first two fields are equal and x's third is smaller (90 under 100).
    const day::RankedRow a{"r", 5, 100}, b{"s", 9, 50}, c{"r", 5, 90};
    EXPECT_TRUE(day::cmp_rows(a, b, "r"));
    EXPECT_FALSE(day::cmp_rows(b, a, "r"));
    EXPECT_TRUE(day::cmp_rows(b, a, "x"));
    EXPECT_TRUE(day::cmp_rows(c, a, "r"));

    std::vector<Block> blocks(3);
    for (std::size_t i = 0; i < blocks.size(); ++i)
        blocks[i].id = std::to_string(i);
    std::vector<std::size_t> heap{2, 0, 1};
    // std::greater<> makes a min-heap of block indices, so next_block hands out blocks 0, 1, 2 by
    // lowest index and returns empty once the heap is drained.
    std::make_heap(heap.begin(), heap.end(), std::greater<>());
    std::string order;
    while (auto next = day::next_block(heap, blocks))
        order += next->id;
    EXPECT_EQ(order, "012");
}

}  // namespace
}  // namespace quorvel::agent
