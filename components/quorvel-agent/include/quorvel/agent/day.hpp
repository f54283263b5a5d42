#pragma once
// The day model over stored rows: a window's segments clipped to it and grouped into stretches of
// one window. Pure: the caller reads the rows from the store.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/capture/records.hpp"
#include "quorvel/db/activity.hpp"

namespace quorvel::agent {

// Consecutive similar segments of a window.
struct SegmentGroup {
    capture::AppIdentity app;
    std::string title;
    std::optional<std::string> url;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::uint64_t active_ms = 0;
    std::uint64_t segment_count = 0;
    capture::TitleFrom title_from = capture::TitleFrom::None;
};

namespace day {

// How far before a window a segment may start and still be carried into it: the caller reads
// `db::activity::segments_touching(db, from, to, from - kLookBackMs)`.
inline constexpr std::int64_t kLookBackMs = 7'200'000;

}  // namespace day

// Clips the rows (as `segments_touching` gives them: closed, each list in order of start) to
// [from, to) and groups consecutive similar ones: the same program (and host, when both have
// one), at most a minute apart, with alike titles.
std::vector<SegmentGroup> load_blocks(std::span<const db::SegmentRow> rows, std::int64_t from,
                                      std::int64_t to);

}  // namespace quorvel::agent
