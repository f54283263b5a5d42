// The day model over rows, without a store: clipping to the window and grouping.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quorvel/agent/day.hpp"

namespace quorvel::agent {
namespace {

constexpr std::int64_t kFrom = 10'000'000;
constexpr std::int64_t kTo = 20'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Row {
    std::int64_t start, end, duration;
    const char* exe;
    const char* title;
    const char* host = nullptr;
    const char* title_from = nullptr;
};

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
    return g.app.exe_name + " " + std::to_string(g.started_at - kFrom) + ".." +
           std::to_string(g.ended_at - kFrom) + " " + std::to_string(g.active_ms) + " x" +
           std::to_string(g.segment_count) + " \"" + g.title + "\" " + g.url.value_or("-") + " " +
           std::string(g.title_from == capture::TitleFrom::None ? "none"
                                                                : capture::as_str(g.title_from));
}

TEST(DayBlocks, ClipAndGroupAsTheDayModelSays) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::vector<std::string> groups;
    };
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
        for (const auto& g : load_blocks(rows, kFrom, kTo))
            got.push_back(shown(g));
        EXPECT_EQ(got, c.groups);
    }
}

}  // namespace
}  // namespace quorvel::agent
