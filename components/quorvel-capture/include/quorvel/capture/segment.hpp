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

// A moment on both of the capture loop's clocks: wall time (Unix ms) and its monotonic clock,
// read together, so nothing measured from it depends on where the wall clock moves later.
struct Mark {
    std::int64_t at = 0;
    std::uint64_t clock = 0;

    friend bool operator==(const Mark&, const Mark&) = default;
};

// A segment closed after the last input: all of it stands if the person comes back, only its
// part up to the last input (none when it began after it) if the stretch ends in an absence.
struct Provisional {
    ClosedSegment whole;
    std::optional<ClosedSegment> settled;

    friend bool operator==(const Provisional&, const Provisional&) = default;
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
    std::vector<ClosedSegment> closed;  // settled, in closing order; the flush takes them all
    std::optional<OpenSegment> open;
    std::uint64_t min_active_ms = segment::kMinActiveMs;
    std::uint64_t min_passive_ms = segment::kMinPassiveMs;
    std::uint64_t rollover_ms = segment::kRolloverMs;
    // The last input, or the last moment settled as work. Time after it counts only once the
    // person comes back, so a segment closed after it is provisional until the stretch ends.
    // None: nothing marks it, and every close is settled.
    std::optional<Mark> last_input;
    // Segments closed after `last_input`, in closing order; they follow those in `closed`.
    std::vector<Provisional> provisional;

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

    // The time up to `to` is work (the person is there): every provisional segment keeps all of
    // its time, and `to` becomes the last input unless that is later already.
    void settle(Mark to);
    // The stretch after the last input ended in an absence: provisional segments keep their time
    // up to it and the open segment closes there with `reason`; the segment that ends there
    // marks the absence.
    void settle_away(CloseReason reason);
    // Every end of a stretch: away from the last input when `away`, else work up to `at`, where
    // the open segment closes with `reason`.
    void end_stretch(Mark at, CloseReason reason, bool away);
    // Whether, by `at`, no input has come for `ms`.
    bool no_input_for(std::uint64_t ms, Mark at) const;
    // The open segment as far as it is settled at (`now`, `clock`): up to the last input when
    // that is earlier. None when nothing of it is settled or worth keeping.
    std::optional<ClosedSegment> settled_open(std::int64_t now, std::uint64_t clock) const;

  private:
    // Keeps a segment that closed at `clock`: settled, or provisional when that is after the
    // last input.
    void keep(ClosedSegment done, const OpenSegment& taken, std::uint64_t clock);
    // The part of `open` up to the last input, closed with `reason`; none when not worth keeping.
    std::optional<ClosedSegment> part_before_input(const OpenSegment& open,
                                                   CloseReason reason) const;
    bool after_input(std::uint64_t clock) const;
    // The last closed segment, provisional or settled; null when none is in memory.
    ClosedSegment* last_closed();
    // Folds a segment dropped at `clock` into the last closed one; false when there is none, or
    // when that one ended with the user away.
    bool fold_into_last(const ClosedSegment& dropped, std::uint64_t clock);
};

}  // namespace quorvel::capture
