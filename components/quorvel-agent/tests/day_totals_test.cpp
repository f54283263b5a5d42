// The day's totals summed straight from rows, against the blocks the timeline shows for the same
// rows: the same counts and the same unfiled time, for a day read alone or inside a wider read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvel/agent/capture/day_totals.hpp"
#include "quorvel/agent/capture/state_timeline.hpp"
#include "quorvel/core/saturating.hpp"

namespace quorvel::agent::handlers {
namespace {

// Millisecond units for a day, an hour and a minute.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kH = 3'600'000;
constexpr std::int64_t kM = 60'000;
// Three UTC days; the middle one is summed.
constexpr std::int64_t kD0 = 1'740'960'000'000;  // 2025-03-03T00:00Z
// The summed day; kD0 is the day before it, read from the same rows.
constexpr std::int64_t kD1 = kD0 + kDay;

// One segment of a case; active becomes duration_ms, separate from its wall-clock span.
struct Seg {
    std::int64_t start, end, active;
    const char* exe;
    const char* title;
    const char* host = nullptr;
};
// A case entry; no end means it is still running.
struct Ent {
    std::int64_t start;
    std::optional<std::int64_t> end;
};

// Every row closes on "focus" and gets the id "s" plus its index.
db::SegmentRow seg_row(const Seg& s, int i) {
    db::SegmentRow r;
    r.id = "s" + std::to_string(i);
    r.started_at = s.start;
    r.ended_at = s.end;
    r.duration_ms = s.active;
    r.exe_name = s.exe;
    r.display_name = std::string(s.exe) + " app";
    r.window_title = s.title;
    if (s.host) r.host = s.host;
    r.close_reason = "focus";
    return r;
}

// The old way: blocks from the rows segments_touching gives, their gaps, and the share of each
// block's active time inside any gap.
DayTotals by_blocks(const std::vector<db::SegmentRow>& all, const std::vector<db::EntryRow>& ents,
                    std::int64_t from, std::int64_t to, std::int64_t now) {
    // Keeps the rows a day read would return: any row starting inside [from, to), plus one that
    // started within kLookBackMs before from and is still running at from.
    std::vector<db::SegmentRow> touching;
    for (const auto& r : all) {
        const bool across =
            r.started_at < from && r.started_at >= from - day::kLookBackMs && r.ended_at > from;
        if (across || (r.started_at >= from && r.started_at < to)) touching.push_back(r);
    }
    std::vector<db::EntryRow> covering;
    for (const auto& e : ents) {
        // An entry counts if it overlaps the window; one with no end counts as still open.
        if (e.started_at < to && (!e.ended_at || *e.ended_at > from)) covering.push_back(e);
    }
    // Blocks come from an empty RuleSet and a default Ranking, so only the grouping shapes them.
    const auto blocks = classify::to_blocks(load_blocks(touching, from, to),
                                            intelligence::RuleSet(), classify::Ranking(), 0);
    const auto gaps = block_gaps(blocks, covering, now);
    DayTotals out;
    out.block_count = blocks.size();
    std::vector<std::string> apps;
    for (const auto& b : blocks) {
        if (std::find(apps.begin(), apps.end(), b.app_name) == apps.end())
            apps.push_back(b.app_name);
    }
    // Apps are counted by distinct app_name.
    out.app_count = apps.size();
    for (const auto& b : blocks) {
        // A zero-length block counts as 1 ms long, so the share below never divides by zero.
        const std::int64_t span = std::max<std::int64_t>(b.ended_at - b.started_at, 1);
        std::int64_t covered = 0;
        for (const auto& g : gaps) {
            // Each gap adds its overlap with the block, or zero when they miss.
            covered += std::max<std::int64_t>(
                0, std::min(g.ended_at, b.ended_at) - std::max(g.started_at, b.started_at));
        }
        // The covered part is capped at the span, and the product saturates before dividing.
        // Example: 40 min active over a 60 min block with 15 min covered adds 10 min.
        out.unfiled_ms += core::sat_mul(b.active_ms, std::min(span, covered)) / span;
    }
    return out;
}

struct Case {
    const char* what;
    std::vector<Seg> segs;
    std::vector<Ent> ents;
};

TEST(DayTotals, SummedFromRowsAsTheBlocksAddUp) {
    // now falls 20 hours into the summed day, before the running entry's 23-hour start.
    const std::int64_t now = kD1 + 20 * kH;
    const std::vector<Case> cases = {
        {"empty day", {}, {}},
        {"one block, nothing filed", {{kD1 + 9 * kH, kD1 + 10 * kH, 40 * kM, "code", "a.cpp"}}, {}},
        {"alike titles join, a long pause or another host splits",
         {{kD1 + 9 * kH, kD1 + 9 * kH + 10 * kM, 10 * kM, "code", "main.cpp - proj"},
          {kD1 + 9 * kH + 10 * kM + 30'000, kD1 + 9 * kH + 20 * kM, 9 * kM, "code",
           "proj main.cpp"},
          {kD1 + 9 * kH + 40 * kM, kD1 + 10 * kH, 20 * kM, "code", "proj main.cpp"},
          {kD1 + 10 * kH, kD1 + 10 * kH + 5 * kM, 5 * kM, "web", "Mail", "a.example"},
          {kD1 + 10 * kH + 5 * kM, kD1 + 10 * kH + 9 * kM, 4 * kM, "web", "Mail", "b.example"},
          {kD1 + 10 * kH + 9 * kM, kD1 + 10 * kH + 12 * kM, 3 * kM, "web", "Mail"}},
         {{kD1 + 9 * kH + 5 * kM, kD1 + 9 * kH + 15 * kM}}},
        {"the same title again joins, an empty one too; a title with no word alike splits",
         {{kD1 + 9 * kH, kD1 + 9 * kH + 5 * kM, 5 * kM, "mail", "Inbox - Mail"},
          {kD1 + 9 * kH + 5 * kM, kD1 + 9 * kH + 9 * kM, 4 * kM, "mail", "Inbox - Mail"},
          {kD1 + 9 * kH + 9 * kM, kD1 + 9 * kH + 12 * kM, 3 * kM, "mail", "Inbox - Mail"},
          {kD1 + 9 * kH + 12 * kM, kD1 + 9 * kH + 13 * kM, kM, "mail", "Réunion équipe"},
          {kD1 + 9 * kH + 13 * kM, kD1 + 9 * kH + 14 * kM, kM, "mail", "Réunion équipe"},
          {kD1 + 9 * kH + 14 * kM, kD1 + 9 * kH + 15 * kM, kM, "term", ""},
          {kD1 + 9 * kH + 15 * kM, kD1 + 9 * kH + 16 * kM, kM, "term", ""}},
         {{kD1 + 9 * kH + 2 * kM, kD1 + 9 * kH + 4 * kM}}},
        {"segments across both edges of the window, and one ended before it",
         {{kD1 - 3 * kH, kD1 - 2 * kH + 30 * kM, 30 * kM, "code", "too early"},
          {kD1 - kH, kD1 - 30 * kM, 30 * kM, "code", "ended before"},
          {kD1 - 20 * kM, kD1 + 40 * kM, 50 * kM, "code", "across midnight"},
          {kD1 + 23 * kH + 30 * kM, kD1 + kDay + kH, 80 * kM, "chat", "late"}},
         {}},
        {"entries across midnight, a running one and gaps under a minute",
         {{kD1 + kH, kD1 + 2 * kH, kH, "code", "x"},
          {kD1 + 2 * kH, kD1 + 4 * kH, 90 * kM, "term", "y"},
          {kD1 + 22 * kH, kD1 + kDay, 2 * kH, "code", "z"}},
         {{kD1 - kH, kD1 + kH + 30 * kM},
          {kD1 + kH + 30 * kM + 30'000, kD1 + 3 * kH},
          {kD1 + 3 * kH + 30 * kM, kD1 + 3 * kH + 30 * kM},
          {kD1 + 23 * kH, std::nullopt}}},
        {"overlapping rows and blocks",
         {{kD1 + 8 * kH, kD1 + 10 * kH, kH, "code", "one thing"},
          {kD1 + 9 * kH, kD1 + 11 * kH, 2 * kH, "mail", "other"},
          {kD1 + 9 * kH + 30 * kM, kD1 + 9 * kH + 45 * kM, 15 * kM, "code", "third"}},
         {{kD1 + 9 * kH + 40 * kM, kD1 + 9 * kH + 50 * kM}}},
    };
    for (const auto& c : cases) {
        std::vector<db::SegmentRow> segs;
        for (const auto& s : c.segs)
            segs.push_back(seg_row(s, static_cast<int>(segs.size())));
        // Sorted by start; stable, so equal starts keep the case's order.
        std::stable_sort(segs.begin(), segs.end(),
                         [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
        std::vector<db::EntryRow> ents;
        std::vector<db::EntrySpan> spans;
        for (const auto& e : c.ents) {
            // Each entry becomes a confirmed EntryRow for the reference and an EntrySpan for
            // sum_day, both with the same start and end.
            ents.push_back(db::EntryRow{"e" + std::to_string(ents.size()), e.start, e.end,
                                        std::nullopt, "", "confirmed"});
            spans.push_back(db::EntrySpan{e.start, e.end, std::nullopt, std::nullopt});
        }
        // The rows of a three-day read; the entries are all of it, as the day and week read them.
        TotalsRows rows;
        // rows.started stays empty, so no filed time enters the totals and total_ms must equal
        // unfiled_ms.
        rows.entries = spans;
        const DayTotals want = by_blocks(segs, ents, kD1, kD1 + kDay, now);
        // group_spans gets the full three-day rows and clips them to the middle day; its totals
        // must match the reference built from blocks.
        const DayTotals got = sum_day(rows, group_spans(segs, kD1, kD1 + kDay), now);
        EXPECT_EQ(got.block_count, want.block_count) << c.what;
        EXPECT_EQ(got.app_count, want.app_count) << c.what;
        EXPECT_EQ(got.unfiled_ms, want.unfiled_ms) << c.what;
        EXPECT_EQ(got.total_ms, want.unfiled_ms) << c.what;
        // The same rows read for the day alone.
        std::vector<db::SegmentRow> alone;
        for (const auto& r : segs) {
            // The rows a read of the day alone would hold: those started within the look-back
            // before kD1 or inside the day.
            if (r.started_at >= kD1 - day::kLookBackMs && r.started_at < kD1 + kDay)
                alone.push_back(r);
        }
        EXPECT_EQ(sum_day(rows, group_spans(alone, kD1, kD1 + kDay), now).unfiled_ms,
                  want.unfiled_ms)
            << c.what;
        // And the day before, out of the same wide read.
        EXPECT_EQ(sum_day(rows, group_spans(segs, kD0, kD1), now).unfiled_ms,
                  by_blocks(segs, ents, kD0, kD1, now).unfiled_ms)
            << c.what;
    }
}

// Filed time counts on the entry's start day only; billable and its rounding per project.
TEST(DayTotals, FiledTimeOnItsStartDay) {
    TotalsRows rows;
    rows.started = {
        TimedEntry{"p1", std::nullopt, kD0 + 23 * kH, 2 * kH, true},
        TimedEntry{"p1", std::nullopt, kD1 + 9 * kH, 7 * kM, true},
        TimedEntry{"p2", std::nullopt, kD1 + 10 * kH, 20 * kM, false},
        TimedEntry{std::nullopt, std::nullopt, kD1 + 11 * kH, 5 * kM, false},
    };
    // On kD1, 7 + 20 + 5 = 32 minutes are filed, and only p1's 7 are billable. The 2-hour entry
    // starting at 23 h of kD0 counts wholly on kD0, even though it runs into kD1.
    const DayTotals d1 = sum_day(rows, GroupSpans(kD1, kD1 + kDay), kD1 + kDay);
    EXPECT_EQ(d1.total_ms, 32 * kM);
    EXPECT_EQ(d1.billable_ms, 7 * kM);
    // No rounded billable time is reported for this day.
    EXPECT_FALSE(d1.rounded_billable_ms);
    const DayTotals d0 = sum_day(rows, GroupSpans(kD0, kD1), kD1 + kDay);
    EXPECT_EQ(d0.total_ms, 2 * kH);
    EXPECT_EQ(d0.billable_ms, 2 * kH);
}

}  // namespace
}  // namespace quorvel::agent::handlers
