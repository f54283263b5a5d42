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

bool Segmenter::fold_into_last(const ClosedSegment& dropped) {
    if (closed.empty()) return false;
    ClosedSegment& last = closed.back();
    // Only a segment the focus left can take the time: one that ended for idle, lock or sleep
    // marks an absence, and stretching it over the lock screen would erase that absence.
    if (last.close_reason != CloseReason::Focus && last.close_reason != CloseReason::Rollover) {
        return false;
    }
    // The later end: with the wall clock set back the dropped one may end before this one.
    last.ended_at = std::max(last.ended_at, dropped.ended_at);
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - last.duration_ms;
    last.duration_ms += dropped.duration_ms < room ? dropped.duration_ms : room;
    const auto span = static_cast<std::uint64_t>(last.ended_at - last.started_at);
    if (last.duration_ms > span) last.duration_ms = span;
    return true;
}

void Segmenter::close(std::int64_t end, std::uint64_t clock, CloseReason reason) {
    if (!open) return;
    OpenSegment taken = std::move(*open);
    open.reset();
    ClosedSegment done = segment::finish(taken, end, clock, reason);
    if (!segment::should_drop(min_active_ms, min_passive_ms, done, taken.had_input)) {
        closed.push_back(std::move(done));
        return;
    }
    // A window that was in front only for a moment before a lock or sleep (the lock screen, or a
    // change queued just before it): the work before it ended where it began, and that segment
    // marks the absence so the time away stays visible.
    if ((reason == CloseReason::Lock || reason == CloseReason::Sleep) && !closed.empty()) {
        ClosedSegment& last = closed.back();
        if ((last.close_reason == CloseReason::Focus ||
             last.close_reason == CloseReason::Rollover) &&
            last.ended_at == taken.started_at) {
            last.close_reason = reason;
        }
    }
}

void Segmenter::close_folding(std::int64_t end, std::uint64_t clock) {
    if (!open) return;
    OpenSegment taken = std::move(*open);
    open.reset();
    ClosedSegment done = segment::finish(taken, end, clock, CloseReason::Focus);
    if (segment::should_drop(min_active_ms, min_passive_ms, done, taken.had_input)) {
        fold_into_last(done);
    } else {
        closed.push_back(std::move(done));
    }
}

void Segmenter::observe(const Sample& sample, std::uint64_t clock) {
    if (open) {
        OpenSegment taken = std::move(*open);
        open.reset();
        ClosedSegment done = segment::finish(taken, sample.at, clock, CloseReason::Focus);
        if (!segment::should_drop(min_active_ms, min_passive_ms, done, taken.had_input)) {
            closed.push_back(std::move(done));
        } else if (fold_into_last(done)) {
            const ClosedSegment& last = closed.back();
            // A short detour back to the same window continues that window's segment.
            if (last.app.exe_name == sample.app.exe_name && last.title == sample.title) {
                ClosedSegment back = std::move(closed.back());
                closed.pop_back();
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
        closed.push_back(std::move(done));
    }
    open->started_at = now;
    open->clock_at_start = clock;
    return true;
}

}  // namespace quorvel::capture
