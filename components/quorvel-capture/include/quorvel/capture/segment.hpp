#pragma once
// The segmenter: turns resolved foreground observations into finished segments, dropping
// system shell windows and segments too short to keep, and folding their time into the
// segment before them when the focus moved on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/capture/records.hpp"

namespace quorvel::capture {

// The segment being recorded. `clock_at_start` is on the capture loop's monotonic clock.
struct OpenSegment {
    AppIdentity app;
    std::string title;
    std::optional<std::string> url;
    std::int64_t started_at = 0;
    std::uint64_t clock_at_start = 0;
    bool had_input = false;
    TitleFrom title_from = TitleFrom::None;

    friend bool operator==(const OpenSegment&, const OpenSegment&) = default;
};

namespace segment {

inline constexpr std::uint64_t kMinActiveMs = 2'000;
inline constexpr std::uint64_t kMinPassiveMs = 60'000;
inline constexpr std::uint64_t kRolloverMs = 1'800'000;

// The closed form of `open`, ended at `end` (Unix ms) and `clock` (monotonic ms). Active time
// is the clock difference, clamped to the wall span; a clamp is logged unless `log_clamp` is
// false. An end before the start (the wall clock was set back) keeps the measured time and ends
// that long after the start.
ClosedSegment finish(const OpenSegment& open, std::int64_t end, std::uint64_t clock,
                     CloseReason reason, bool log_clamp = true);

// Whether a closed segment is not worth storing: a system window, anything under
// `min_active_ms`, or a segment without input under `min_passive_ms`.
bool should_drop(std::uint64_t min_active_ms, std::uint64_t min_passive_ms,
                 const ClosedSegment& closed, bool had_input);

// Shell windows that are never recorded (search, start menu, task switching, lock screen...).
bool is_system_window(std::string_view exe_name, std::string_view title);

// The title's runs of letters and digits longer than 2 bytes, lower-cased, in order.
std::vector<std::string> words(std::string_view title);

}  // namespace segment

class Segmenter {
  public:
    std::vector<ClosedSegment> closed;  // in closing order; the flush takes them all
    std::optional<OpenSegment> open;
    std::uint64_t min_active_ms = segment::kMinActiveMs;
    std::uint64_t min_passive_ms = segment::kMinPassiveMs;
    std::uint64_t rollover_ms = segment::kRolloverMs;

    // Closes the open segment, if any, keeping it unless it is not worth storing. When a lock or
    // sleep drops it, the segment the focus left for it carries the absence instead.
    void close(std::int64_t end, std::uint64_t clock, CloseReason reason);
    // Closes the open segment with Focus; a dropped one gives its time to the last closed one.
    void close_folding(std::int64_t end, std::uint64_t clock);
    // The focus moved to `sample`: closes the open segment and opens one for the sample, or
    // reopens the last closed segment when a short detour returns to the same window.
    void observe(const Sample& sample, std::uint64_t clock);
    // Cuts an open segment that has counted `rollover_ms` and goes on with the same window in
    // a new one. True when it cut.
    bool rollover(std::int64_t now, std::uint64_t clock);

  private:
    // Folds a dropped segment into the last closed one; false when there is none, or when that
    // one ended with the user away.
    bool fold_into_last(const ClosedSegment& dropped);
};

}  // namespace quorvel::capture
