#pragma once
// The segmenter: turns resolved foreground observations into finished segments, dropping
// system shell windows and segments too short to keep, and folding their time into the
// segment before them when the focus moved on. It is also the one owner of when time is work.
//
// When time is work
// - Time up to the person's last input is work. Input is what the idle clock reports (and the
//   password of an unlock, and a click on the agent's own tray): nothing else is the person, not
//   a change of window, not quiet (busy, full screen, presenting), not a session event.
// - Time after the last input is work only once the person comes back. A segment that closes
//   after it is held: the flush stores its part up to the last input, and all of it once the
//   person is back.
// - A stretch without input ends in an absence: Idle reached, or a lock, a sleep or recording
//   turned off after the timeline's `idle_after_ms` without input, quiet or not. Then it is away
//   from the last input, and nothing held after it is kept. A lock, sleep or turning off sooner
//   than that ends work up to it. An absence is dated where it began, not where it is read: a
//   sleep read after the wake began by the last tick before it, or by the loop's start.
// - A pause asked over the pipe is not the person either, and decides nothing: recording ends
//   at its moment, and what it closes after the last input stays held. While paused the idle
//   clock is still read: the person's input within the patience of a stretch without input
//   makes it work up to the pause, the patience's end makes it away from the last input. (A
//   click on the tray's Pause is input: work up to the click.)
// - Quiet only postpones: once it ends by itself (a video played to its end, a presentation
//   over, a full-screen program closed by its timer), the person gets the patience of any
//   stretch without input from its end, Idle included. Back within it, the quiet was work.
// - A wake alone is not the person, whoever asks to record: until input after it nothing opens,
//   and whatever ends the stretch ends it away from the last input.
// - A session end decides nothing, for nobody need have asked for it: what it closes is held,
//   stored as it stands at the last input should the process end there, and settled like any
//   other stretch should the session go on.
// - The process ending (a kill) keeps what the flush stored: nothing past the last input.
// Every decision goes through `take_input` and `end_stretch`; the rest only moves windows, and
// what it closes after the last input is held whoever closed it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/capture/input.hpp"
#include "quorvel/capture/records.hpp"

namespace quorvel::capture {

// The segment being recorded. `clock_at_start` is on the capture loop's monotonic clock; `key`
// is the one its closed form and its parts carry.
struct OpenSegment {
    AppIdentity app;
    std::string title;
    std::optional<std::string> url;
    std::int64_t started_at = 0;
    std::uint64_t clock_at_start = 0;
    bool had_input = false;
    TitleFrom title_from = TitleFrom::None;
    std::uint64_t key = 0;

    friend bool operator==(const OpenSegment&, const OpenSegment&) = default;
};

// A segment closed after the last input: all of it stands if the person comes back, only its
// part up to the last input (none when it began after it) if the stretch ends in an absence.
struct Provisional {
    ClosedSegment whole;
    std::optional<ClosedSegment> settled;

    friend bool operator==(const Provisional&, const Provisional&) = default;
};

// What the flush writes beside the closed segments, as far as it is work so far: the parts of
// the held segments and of the open one. `ended`: a session end came and nothing settled since,
// so the held parts are written closed, as they would stand should the process end there.
struct Pending {
    std::vector<ClosedSegment> held;
    std::optional<ClosedSegment> open;
    bool ended = false;
};

// The window the person left: the first segment held since the last input, or the open one.
struct LeftWindow {
    AppIdentity app;
    std::string title;
    std::optional<std::string> url;
};

namespace segment {

inline constexpr std::uint64_t kMinActiveMs = 2'000;
inline constexpr std::uint64_t kMinPassiveMs = 60'000;
inline constexpr std::uint64_t kRolloverMs = 1'800'000;

// The closed form of `open`, ended at `at`. Active time is the difference on the loop's clock,
// clamped to the wall span; a clamp is logged unless `log_clamp` is false. An end before the
// start (the wall clock was set back) keeps the measured time and ends that long after the
// start.
ClosedSegment finish(const OpenSegment& open, Mark at, CloseReason reason, bool log_clamp = true);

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
    static constexpr std::uint64_t kMinActiveMs = segment::kMinActiveMs;
    static constexpr std::uint64_t kMinPassiveMs = segment::kMinPassiveMs;
    static constexpr std::uint64_t kRolloverMs = segment::kRolloverMs;

    // --- the window in front ---
    // Every moment is a Mark: the wall time and the loop's clock read together.
    // Closes the open segment at `at`, if any, keeping it unless it is not worth storing. When a
    // lock or sleep drops it, the segment the focus left for it carries the absence instead.
    void close(Mark at, CloseReason reason);
    // Closes the open segment with Focus; a dropped one gives its time to the last closed one.
    void close_folding(Mark at);
    // The focus moved to `sample` at `at` (the sample's own time): closes the open segment and
    // opens one for the sample, or reopens the last closed segment when a short detour returns
    // to the same window.
    void observe(const Sample& sample, Mark at);
    // Cuts an open segment that has counted `kRolloverMs` at `now` and goes on with the same
    // window in a new one. True when it cut.
    bool rollover(Mark now);
    // Input was seen while the open segment is open.
    void mark_input();
    // The window in front from `from`, when nothing is open: at a return, at a start, when
    // recording starts again. Not while a wake waits for the person: their input opens it.
    void open_at(const Sample& sample, Mark from);

    // --- presence ---
    // Input the idle clock reports at `seen`, read by `by`: the time up to it is work. Not the
    // person's while locked out or asleep, after a pause began, or before the wake it waits
    // after; nor input read after `by`. True when it ends such a wait: the person is back.
    bool take_input(const InputTimeline& timeline, Mark seen, Mark by);
    // Until input after `since`, the person is not back (a wake alone may be a timer).
    void wait_for_input(Mark since);
    // The one end of a stretch: `input` seen by then counts first; then away from the last input
    // or work up to `at`, as the rule above says for `reason`, where the open segment closes.
    // A stretch since a wake that nobody came back to is away.
    void end_stretch(const InputTimeline& timeline, Mark at, CloseReason reason,
                     std::optional<Mark> input);
    // Whether, by `at`, no input has come for `ms`.
    bool no_input_for(std::uint64_t ms, Mark at) const;
    // While paused, what a pause left held waits for the person: once the patience has run out
    // by `at`, it is away from the last input. True when that decided it.
    bool patience_ran_out(const InputTimeline& timeline, Mark at);

    // --- the flush ---
    // The settled closed segments, in closing order; the list is left empty.
    std::vector<ClosedSegment> take_closed();
    // Segments the flush could not write, back in front of those closed since.
    void give_back(std::vector<ClosedSegment> unwritten);
    // What is work so far of the held segments and of the open one at `now`.
    Pending pending(Mark now) const;

    // --- reading ---
    const std::optional<OpenSegment>& open() const { return open_; }
    const std::vector<ClosedSegment>& closed() const { return closed_; }
    const std::vector<Provisional>& held() const { return provisional_; }
    const std::optional<Mark>& last_input() const { return last_input_; }
    std::optional<LeftWindow> left_window() const;

  private:
    // The time up to `to` is work: every held segment keeps all of its time, and `to` becomes
    // the last input unless that is later already.
    void settle(Mark to);
    // The stretch after the last input ended in an absence: held segments keep their time up to
    // it and the open segment closes there with `reason`; the segment that ends there marks the
    // absence.
    void settle_away(CloseReason reason);
    // Keeps a segment that closed at `at`: settled, or held when that is after the last input.
    void keep(ClosedSegment done, const OpenSegment& taken, Mark at);
    // The part of `open` up to the last input, closed with `reason`; none when not worth keeping.
    std::optional<ClosedSegment> part_before_input(const OpenSegment& open,
                                                   CloseReason reason) const;
    bool after_input(Mark at) const;
    // Whether a stretch without input has waited out its patience by `at`: not while quiet, and
    // quiet that ended by itself gives it from its end.
    bool patience_over(const InputTimeline& timeline, Mark at) const;
    // The last closed segment, held or settled; null when none is in memory.
    ClosedSegment* last_closed();
    // Folds a segment dropped at `at` into the last closed one; false when there is none, or
    // when that one ended with the user away.
    bool fold_into_last(const ClosedSegment& dropped, Mark at);

    std::vector<ClosedSegment> closed_;  // settled, in closing order
    std::optional<OpenSegment> open_;
    // The last input, or the last moment settled as work. None: nothing marks it, and every
    // close is settled.
    std::optional<Mark> last_input_;
    // Segments closed after `last_input_`, in closing order; they follow those in `closed_`.
    std::vector<Provisional> provisional_;
    // Input before this is not the person's return.
    std::optional<Mark> waiting_since_;
    // A session end came and nothing settled since.
    bool ended_ = false;
    // The key of the next segment opened.
    std::uint64_t next_key_ = 1;
};

}  // namespace quorvel::capture
