#include "quorvel/capture/segment.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <utility>

#include <quorvel/core/log.hpp>
#include <quorvel/core/text.hpp>

#include "quorvel/core/ascii.hpp"

namespace quorvel::capture {
namespace segment {
namespace {

constexpr std::string_view kTarget = "quorvel_capture::segment";

constexpr std::array<std::string_view, 9> kShellHosts = {
    "searchhost.exe",           "searchapp.exe",     "startmenuexperiencehost.exe",
    "shellexperiencehost.exe",  "textinputhost.exe", "lockapp.exe",
    "peopleexperiencehost.exe", "shellhost.exe",     "pickerhost.exe",
};

constexpr std::array<std::string_view, 4> kExplorerShellTitles = {
    "task switching",
    "program manager",
    "unlockingwindow",
    "system tray overflow window.",
};

}  // namespace

ClosedSegment finish(const OpenSegment& open, Mark at, CloseReason reason, bool log_clamp) {
    const std::int64_t end = at.at;
    const std::uint64_t measured =
        at.clock > open.clock_at_start ? at.clock - open.clock_at_start : 0;
    if (end < open.started_at) {
        // The wall clock went back past the start: the loop's clock still measured the time.
        const auto room =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - open.started_at);
        const std::uint64_t kept = measured < room ? measured : room;
        return ClosedSegment{open.app,
                             open.title,
                             open.url,
                             open.started_at,
                             open.started_at + static_cast<std::int64_t>(kept),
                             kept,
                             open.title_from,
                             reason,
                             open.key};
    }
    const auto span = static_cast<std::uint64_t>(end - open.started_at);
    std::uint64_t duration = measured;
    if (measured > span) {
        if (log_clamp) {
            core::log::warn(kTarget,
                            "a segment claimed more activity than its own clock span; clamped",
                            {{"measured_ms", measured},
                             {"span_ms", span},
                             {"app", open.app.exe_name},
                             {"reason", name(reason)}});
        }
        duration = span;
    }
    return ClosedSegment{open.app, open.title,      open.url, open.started_at, end,
                         duration, open.title_from, reason,   open.key};
}

bool should_drop(std::uint64_t min_active_ms, std::uint64_t min_passive_ms,
                 const ClosedSegment& closed, bool had_input) {
    if (is_system_window(closed.app.exe_name, closed.title)) return true;
    const std::uint64_t threshold =
        (had_input || closed.duration_ms < min_active_ms) ? min_active_ms : min_passive_ms;
    return closed.duration_ms < threshold;
}

bool is_system_window(std::string_view exe_name, std::string_view title) {
    for (auto host : kShellHosts) {
        if (core::ascii::iequals(exe_name, host)) return true;
    }
    const std::string_view trimmed = core::text::trim(title);
    if (core::ascii::iequals(exe_name, "msrdc.exe") &&
        core::ascii::iequals(trimmed, "remote desktop")) {
        return true;
    }
    if (core::ascii::iequals(exe_name, "explorer.exe")) {
        for (auto shell_title : kExplorerShellTitles) {
            if (core::ascii::iequals(trimmed, shell_title)) return true;
        }
    }
    return false;
}

std::vector<std::string> words(std::string_view title) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    std::size_t run_start = 0;
    bool in_run = false;
    auto end_run = [&](std::size_t run_end) {
        if (in_run && run_end - run_start > 2) {
            out.push_back(core::text::to_lower(title.substr(run_start, run_end - run_start)));
        }
        in_run = false;
    };
    while (true) {
        const std::size_t at = pos;
        auto c = core::text::next_char(title, pos);
        if (!c) {
            end_run(at);
            break;
        }
        if (core::text::is_alphanumeric(*c)) {
            if (!in_run) {
                in_run = true;
                run_start = at;
            }
        } else {
            end_run(at);
        }
    }
    return out;
}

}  // namespace segment

namespace {

// The idle clock and the loop's clock tick apart by a few milliseconds: input the idle clock
// puts less than this after the last one is the same input.
constexpr std::uint64_t kSameInputMs = 250;

// The segment that ends at the last input marks the absence that began there, unless it already
// ended for one of its own.
void mark_absence(ClosedSegment& last, Mark input, CloseReason reason) {
    if ((last.close_reason == CloseReason::Focus || last.close_reason == CloseReason::Rollover) &&
        last.ended_at == input.at) {
        last.close_reason = reason;
    }
}

}  // namespace

bool Segmenter::after_input(Mark at) const {
    return last_input_ && at.clock > last_input_->clock;
}

std::optional<ClosedSegment> Segmenter::part_before_input(const OpenSegment& taken,
                                                          CloseReason reason) const {
    if (!last_input_ || last_input_->clock <= taken.clock_at_start) return std::nullopt;
    ClosedSegment part = segment::finish(taken, *last_input_, reason, false);
    if (segment::should_drop(kMinActiveMs, kMinPassiveMs, part, taken.had_input)) {
        return std::nullopt;
    }
    return part;
}

void Segmenter::keep(ClosedSegment done, const OpenSegment& taken, Mark at) {
    if (!after_input(at)) {
        closed_.push_back(std::move(done));
        return;
    }
    auto part = part_before_input(taken, done.close_reason);
    provisional_.push_back(Provisional{std::move(done), std::move(part)});
}

ClosedSegment* Segmenter::last_closed() {
    if (!provisional_.empty()) return &provisional_.back().whole;
    return closed_.empty() ? nullptr : &closed_.back();
}

bool Segmenter::fold_into_last(const ClosedSegment& dropped, Mark at) {
    ClosedSegment* last = last_closed();
    if (last == nullptr) return false;
    // Only a segment the focus left can take the time: one that ended for idle, lock or sleep
    // marks an absence, and stretching it over the lock screen would erase that absence.
    if (last->close_reason != CloseReason::Focus && last->close_reason != CloseReason::Rollover) {
        return false;
    }
    if (provisional_.empty() && after_input(at)) {
        // It takes time after the last input: it waits for the stretch to settle, as it stands.
        provisional_.push_back(Provisional{closed_.back(), closed_.back()});
        closed_.pop_back();
        last = &provisional_.back().whole;
    }
    // The later end: with the wall clock set back the dropped one may end before this one.
    last->ended_at = std::max(last->ended_at, dropped.ended_at);
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - last->duration_ms;
    last->duration_ms += dropped.duration_ms < room ? dropped.duration_ms : room;
    const auto span = static_cast<std::uint64_t>(last->ended_at - last->started_at);
    if (last->duration_ms > span) last->duration_ms = span;
    return true;
}

void Segmenter::close(Mark at, CloseReason reason) {
    if (!open_) return;
    OpenSegment taken = std::move(*open_);
    open_.reset();
    ClosedSegment done = segment::finish(taken, at, reason);
    if (!segment::should_drop(kMinActiveMs, kMinPassiveMs, done, taken.had_input)) {
        keep(std::move(done), taken, at);
        return;
    }
    // A window that was in front only for a moment before a lock or sleep (the lock screen, or a
    // change queued just before it): the work before it ended where it began, and that segment
    // marks the absence so the time away stays visible.
    ClosedSegment* last = last_closed();
    if ((reason == CloseReason::Lock || reason == CloseReason::Sleep) && last != nullptr) {
        if ((last->close_reason == CloseReason::Focus ||
             last->close_reason == CloseReason::Rollover) &&
            last->ended_at == taken.started_at) {
            last->close_reason = reason;
        }
    }
}

void Segmenter::close_folding(Mark at) {
    if (!open_) return;
    OpenSegment taken = std::move(*open_);
    open_.reset();
    ClosedSegment done = segment::finish(taken, at, CloseReason::Focus);
    if (segment::should_drop(kMinActiveMs, kMinPassiveMs, done, taken.had_input)) {
        fold_into_last(done, at);
    } else {
        keep(std::move(done), taken, at);
    }
}

void Segmenter::observe(const Sample& sample, Mark at) {
    if (open_) {
        OpenSegment taken = std::move(*open_);
        open_.reset();
        ClosedSegment done = segment::finish(taken, at, CloseReason::Focus);
        if (!segment::should_drop(kMinActiveMs, kMinPassiveMs, done, taken.had_input)) {
            keep(std::move(done), taken, at);
        } else if (fold_into_last(done, at)) {
            const ClosedSegment& last = *last_closed();
            // A short detour back to the same window continues that window's segment.
            if (last.app.exe_name == sample.app.exe_name && last.title == sample.title) {
                ClosedSegment back = std::move(*last_closed());
                if (provisional_.empty()) {
                    closed_.pop_back();
                } else {
                    provisional_.pop_back();
                }
                const std::uint64_t counted =
                    at.clock > back.duration_ms ? at.clock - back.duration_ms : 0;
                open_ = OpenSegment{std::move(back.app),
                                    std::move(back.title),
                                    std::move(back.url),
                                    back.started_at,
                                    counted,
                                    true,
                                    back.title_from,
                                    back.key};
                return;
            }
        }
    }
    open_ = OpenSegment{sample.app, sample.title, sample.url,        at.at,
                        at.clock,   false,        sample.title_from, next_key_++};
}

bool Segmenter::rollover(Mark now) {
    if (!open_) return false;
    const std::uint64_t counted =
        now.clock > open_->clock_at_start ? now.clock - open_->clock_at_start : 0;
    if (counted < kRolloverMs) return false;
    ClosedSegment done = segment::finish(*open_, now, CloseReason::Rollover);
    if (!segment::should_drop(kMinActiveMs, kMinPassiveMs, done, open_->had_input)) {
        keep(std::move(done), *open_, now);
    }
    open_->started_at = now.at;
    open_->clock_at_start = now.clock;
    open_->key = next_key_++;
    return true;
}

void Segmenter::mark_input() {
    if (open_) open_->had_input = true;
}

void Segmenter::open_at(const Sample& sample, Mark from) {
    // After a wake only the person's input says they are back, whoever asks to record.
    if (open_ || waiting_since_) return;
    open_ = OpenSegment{sample.app, sample.title, sample.url,        from.at,
                        from.clock, false,        sample.title_from, next_key_++};
}

bool Segmenter::take_input(const InputTimeline& timeline, Mark seen, Mark by) {
    if (timeline.state == InputState::Locked || timeline.state == InputState::Asleep) {
        return false;
    }
    // Paused: input after the pause counts only for a stretch the pause left undecided, within
    // its patience; else only input that came by the pause does.
    if (timeline.state == InputState::Paused) {
        const bool after_pause = timeline.paused_at ? seen.clock > timeline.paused_at->clock
                                                    : seen.at > timeline.state_since;
        const bool undecided = open_ || !provisional_.empty();
        if (after_pause && (!undecided || patience_over(timeline, seen))) return false;
    }
    if (seen.clock > by.clock) return false;
    if (waiting_since_ && seen.clock < waiting_since_->clock) return false;
    if (last_input_ && seen.clock <= last_input_->clock + kSameInputMs) return false;
    settle(seen);
    const bool back = waiting_since_.has_value();
    waiting_since_.reset();
    return back;
}

void Segmenter::wait_for_input(Mark since) {
    waiting_since_ = since;
}

void Segmenter::end_stretch(const InputTimeline& timeline, Mark at, CloseReason reason,
                            std::optional<Mark> input) {
    if (input) take_input(timeline, *input, at);
    // Still waiting for the person after a wake: nobody came back since.
    const bool unseen = waiting_since_.has_value();
    waiting_since_.reset();
    if (reason == CloseReason::Shutdown) {
        // Nobody need have asked for it: what it closes after the last input is held, and the
        // flush stores it as it stands should the process end here.
        close(at, reason);
        if (!provisional_.empty()) ended_ = true;
        return;
    }
    // Quiet that ended by itself gives the patience of any stretch without input from its end.
    const bool away = reason == CloseReason::Idle || unseen ||
                      (no_input_for(timeline.idle_after_ms, at) &&
                       !timeline.quiet_ended_within(timeline.idle_after_ms, at));
    if (away && last_input_) {
        settle_away(reason);
        return;
    }
    settle(at);
    close(at, reason);
}

void Segmenter::settle(Mark to) {
    for (auto& p : provisional_)
        closed_.push_back(std::move(p.whole));
    provisional_.clear();
    ended_ = false;
    if (!last_input_ || to.clock >= last_input_->clock) last_input_ = to;
}

void Segmenter::settle_away(CloseReason reason) {
    for (auto& p : provisional_) {
        if (p.settled) closed_.push_back(std::move(*p.settled));
    }
    provisional_.clear();
    ended_ = false;
    if (!last_input_) return;
    std::optional<ClosedSegment> part;
    if (open_) {
        part = part_before_input(*open_, reason);
        open_.reset();
    }
    if (part) {
        closed_.push_back(std::move(*part));
        return;
    }
    // Nothing of the open segment came before the last input: the segment that ended there is
    // the one the absence ended.
    if (!closed_.empty()) mark_absence(closed_.back(), *last_input_, reason);
}

bool Segmenter::no_input_for(std::uint64_t ms, Mark at) const {
    return last_input_ && at.clock >= last_input_->clock && at.clock - last_input_->clock >= ms;
}

bool Segmenter::patience_over(const InputTimeline& timeline, Mark at) const {
    const std::uint64_t patience = timeline.patience_ms();
    if (timeline.quiet || !no_input_for(patience, at)) return false;
    const auto& quiet = timeline.quiet_seen;
    return !quiet || (at.clock >= quiet->clock && at.clock - quiet->clock >= patience);
}

bool Segmenter::patience_ran_out(const InputTimeline& timeline, Mark at) {
    if (provisional_.empty() || !patience_over(timeline, at)) return false;
    settle_away(CloseReason::Paused);
    return true;
}

std::vector<ClosedSegment> Segmenter::take_closed() {
    return std::exchange(closed_, {});
}

void Segmenter::give_back(std::vector<ClosedSegment> unwritten) {
    closed_.insert(closed_.begin(), std::make_move_iterator(unwritten.begin()),
                   std::make_move_iterator(unwritten.end()));
}

Pending Segmenter::pending(Mark now) const {
    Pending out;
    for (const auto& p : provisional_) {
        if (p.settled) out.held.push_back(*p.settled);
    }
    out.ended = ended_;
    // As a session end that is not cancelled would leave them: the one that ends at the last
    // input marks it.
    if (ended_ && last_input_ && !out.held.empty()) {
        mark_absence(out.held.back(), *last_input_, CloseReason::Shutdown);
    }
    if (!open_) return out;
    if (after_input(now)) {
        out.open = part_before_input(*open_, CloseReason::Focus);
        return out;
    }
    // Only a look at the open segment: a clamp is logged once, when it closes.
    ClosedSegment part = segment::finish(*open_, now, CloseReason::Focus, false);
    if (!segment::should_drop(kMinActiveMs, kMinPassiveMs, part, open_->had_input)) {
        out.open = std::move(part);
    }
    return out;
}

std::optional<LeftWindow> Segmenter::left_window() const {
    if (!provisional_.empty()) {
        const ClosedSegment& w = provisional_.front().whole;
        return LeftWindow{w.app, w.title, w.url};
    }
    if (open_) return LeftWindow{open_->app, open_->title, open_->url};
    return std::nullopt;
}

}  // namespace quorvel::capture
