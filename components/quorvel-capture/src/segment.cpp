#include "quorvel/capture/segment.hpp"

#include <algorithm>
#include <array>
#include <limits>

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

ClosedSegment finish(const OpenSegment& open, std::int64_t end, std::uint64_t clock,
                     CloseReason reason, bool log_clamp) {
    const std::uint64_t measured = clock > open.clock_at_start ? clock - open.clock_at_start : 0;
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
                             reason};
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
    return ClosedSegment{open.app, open.title, open.url,        open.started_at,
                         end,      duration,   open.title_from, reason};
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

bool Segmenter::after_input(std::uint64_t clock) const {
    return last_input && clock > last_input->clock;
}

std::optional<ClosedSegment> Segmenter::part_before_input(const OpenSegment& taken,
                                                          CloseReason reason) const {
    if (!last_input || last_input->clock <= taken.clock_at_start) return std::nullopt;
    ClosedSegment part = segment::finish(taken, last_input->at, last_input->clock, reason, false);
    if (segment::should_drop(min_active_ms, min_passive_ms, part, taken.had_input)) {
        return std::nullopt;
    }
    return part;
}

void Segmenter::keep(ClosedSegment done, const OpenSegment& taken, std::uint64_t clock) {
    if (!after_input(clock)) {
        closed.push_back(std::move(done));
        return;
    }
    auto part = part_before_input(taken, done.close_reason);
    provisional.push_back(Provisional{std::move(done), std::move(part)});
}

ClosedSegment* Segmenter::last_closed() {
    if (!provisional.empty()) return &provisional.back().whole;
    return closed.empty() ? nullptr : &closed.back();
}

bool Segmenter::fold_into_last(const ClosedSegment& dropped, std::uint64_t clock) {
    ClosedSegment* last = last_closed();
    if (last == nullptr) return false;
    // Only a segment the focus left can take the time: one that ended for idle, lock or sleep
    // marks an absence, and stretching it over the lock screen would erase that absence.
    if (last->close_reason != CloseReason::Focus && last->close_reason != CloseReason::Rollover) {
        return false;
    }
    if (provisional.empty() && after_input(clock)) {
        // It takes time after the last input: it waits for the stretch to settle, as it stands.
        provisional.push_back(Provisional{closed.back(), closed.back()});
        closed.pop_back();
        last = &provisional.back().whole;
    }
    // The later end: with the wall clock set back the dropped one may end before this one.
    last->ended_at = std::max(last->ended_at, dropped.ended_at);
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - last->duration_ms;
    last->duration_ms += dropped.duration_ms < room ? dropped.duration_ms : room;
    const auto span = static_cast<std::uint64_t>(last->ended_at - last->started_at);
    if (last->duration_ms > span) last->duration_ms = span;
    return true;
}

void Segmenter::close(std::int64_t end, std::uint64_t clock, CloseReason reason) {
    if (!open) return;
    OpenSegment taken = std::move(*open);
    open.reset();
    ClosedSegment done = segment::finish(taken, end, clock, reason);
    if (!segment::should_drop(min_active_ms, min_passive_ms, done, taken.had_input)) {
        keep(std::move(done), taken, clock);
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

void Segmenter::close_folding(std::int64_t end, std::uint64_t clock) {
    if (!open) return;
    OpenSegment taken = std::move(*open);
    open.reset();
    ClosedSegment done = segment::finish(taken, end, clock, CloseReason::Focus);
    if (segment::should_drop(min_active_ms, min_passive_ms, done, taken.had_input)) {
        fold_into_last(done, clock);
    } else {
        keep(std::move(done), taken, clock);
    }
}

void Segmenter::observe(const Sample& sample, std::uint64_t clock) {
    if (open) {
        OpenSegment taken = std::move(*open);
        open.reset();
        ClosedSegment done = segment::finish(taken, sample.at, clock, CloseReason::Focus);
        if (!segment::should_drop(min_active_ms, min_passive_ms, done, taken.had_input)) {
            keep(std::move(done), taken, clock);
        } else if (fold_into_last(done, clock)) {
            const ClosedSegment& last = *last_closed();
            // A short detour back to the same window continues that window's segment.
            if (last.app.exe_name == sample.app.exe_name && last.title == sample.title) {
                ClosedSegment back = std::move(*last_closed());
                if (provisional.empty()) {
                    closed.pop_back();
                } else {
                    provisional.pop_back();
                }
                const std::uint64_t counted =
                    clock > back.duration_ms ? clock - back.duration_ms : 0;
                open = OpenSegment{std::move(back.app),
                                   std::move(back.title),
                                   std::move(back.url),
                                   back.started_at,
                                   counted,
                                   true,
                                   back.title_from};
                return;
            }
        }
    }
    open = OpenSegment{sample.app, sample.title, sample.url,       sample.at,
                       clock,      false,        sample.title_from};
}

bool Segmenter::rollover(std::int64_t now, std::uint64_t clock) {
    if (!open) return false;
    const std::uint64_t counted = clock > open->clock_at_start ? clock - open->clock_at_start : 0;
    if (counted < rollover_ms) return false;
    ClosedSegment done = segment::finish(*open, now, clock, CloseReason::Rollover);
    if (!segment::should_drop(min_active_ms, min_passive_ms, done, open->had_input)) {
        keep(std::move(done), *open, clock);
    }
    open->started_at = now;
    open->clock_at_start = clock;
    return true;
}

void Segmenter::settle(Mark to) {
    for (auto& p : provisional)
        closed.push_back(std::move(p.whole));
    provisional.clear();
    if (!last_input || to.clock >= last_input->clock) last_input = to;
}

void Segmenter::settle_away(CloseReason reason) {
    for (auto& p : provisional) {
        if (p.settled) closed.push_back(std::move(*p.settled));
    }
    provisional.clear();
    if (!last_input) return;
    std::optional<ClosedSegment> part;
    if (open) {
        part = part_before_input(*open, reason);
        open.reset();
    }
    if (part) {
        closed.push_back(std::move(*part));
        return;
    }
    // Nothing of the open segment came before the last input: the segment that ended there is
    // the one the absence ended.
    if (!closed.empty()) {
        ClosedSegment& last = closed.back();
        if ((last.close_reason == CloseReason::Focus ||
             last.close_reason == CloseReason::Rollover) &&
            last.ended_at == last_input->at) {
            last.close_reason = reason;
        }
    }
}

void Segmenter::end_stretch(Mark at, CloseReason reason, bool away) {
    if (away && last_input) {
        settle_away(reason);
        return;
    }
    settle(at);
    close(at.at, at.clock, reason);
}

bool Segmenter::no_input_for(std::uint64_t ms, Mark at) const {
    return last_input && at.clock >= last_input->clock && at.clock - last_input->clock >= ms;
}

std::optional<ClosedSegment> Segmenter::settled_open(std::int64_t now, std::uint64_t clock) const {
    if (!open) return std::nullopt;
    if (after_input(clock)) return part_before_input(*open, CloseReason::Focus);
    ClosedSegment part = segment::finish(*open, now, clock, CloseReason::Focus, false);
    if (segment::should_drop(min_active_ms, min_passive_ms, part, open->had_input)) {
        return std::nullopt;
    }
    return part;
}

}  // namespace quorvel::capture
