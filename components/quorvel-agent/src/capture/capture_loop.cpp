#include "quorvel/agent/capture_loop.hpp"

#include <algorithm>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/agent/reminders.hpp"
#include "quorvel/capture/capture_loop.hpp"
#include "quorvel/capture/label.hpp"
#include "quorvel/capture/meeting.hpp"
#include "quorvel/capture/normalize.hpp"
#include "quorvel/capture/screen_text.hpp"
#include "quorvel/capture/segment.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/text.hpp"

namespace quorvel::agent::capture_loop {

namespace log = core::log;
using capture::CloseReason;
using capture::InputState;
using capture::Sample;
using capture::TitleFrom;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::capture_loop";
constexpr std::uint32_t kInputMarkMs = 2'000;
constexpr std::int64_t kIconRetryMs = 600'000;
constexpr std::int64_t kAwayMin = 600'000;
constexpr std::int64_t kAwayMax = 14'400'000;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool has_letter(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = core::text::next_char(s, pos);
        if (!c) break;
        if (core::text::is_alphabetic(*c)) return true;
    }
    return false;
}

bool is_excluded(State& state, const Sample& sample, platform::Probes& probes) {
    const auto exclusions = state.exclusions.get();
    return capture::capture_loop::is_excluded(
        exclusions, sample, [&probes](std::uint64_t hwnd) -> std::optional<std::string> {
            auto r = probes.shell_address(static_cast<platform::WindowHandle>(hwnd));
            if (!r) return std::nullopt;
            return *r;
        });
}

}  // namespace

Sample to_sample(const platform::ForegroundChange& change) {
    TitleFrom from = TitleFrom::None;
    if (change.title_from <= 3) from = static_cast<TitleFrom>(change.title_from);
    return Sample{
        change.app(), change.title, change.url, change.at, static_cast<std::uint64_t>(change.hwnd),
        from};
}

bool may_read_screen_text(State& state, const Sample& sample) {
    return capture::capture_loop::may_read_screen_text(state.screen_text(), sample);
}

std::uint8_t screen_text_plan(State& state, const Sample& sample, platform::Probes& probes) {
    if (iequals(sample.app.exe_name, "outlook.exe")) {
        if (!capture::label::strip_outlook_item_suffix(capture::normalize(sample.title))) {
            return kPlanSelection;
        }
    }
    if (!capture::capture_loop::title_names_app(sample)) return kPlanNone;
    if (capture::label::is_browser(sample.app.exe_name)) {
        return may_read_screen_text(state, sample) ? kPlanScreen : kPlanNone;
    }
    for (std::string_view app : {"claude.exe", "chatgpt.exe", "claude", "chatgpt"}) {
        if (iequals(sample.app.exe_name, app)) return kPlanPage;
    }
    if (probes.is_chromium(static_cast<platform::WindowHandle>(sample.hwnd))) return kPlanPage;
    return may_read_screen_text(state, sample) ? kPlanScreen : kPlanNone;
}

std::optional<std::string> choose_screen_line(const platform::ScreenText& lines,
                                              const Sample& sample) {
    struct Line {
        std::string text;
        std::uint32_t top;
        std::uint32_t height;
    };
    std::vector<Line> kept;
    std::vector<std::uint32_t> heights;
    for (const auto& l : lines) {
        std::string text = capture::normalize(l.text);
        if (text.empty() || l.height == 0) continue;
        if (has_letter(text)) heights.push_back(l.height);
        kept.push_back(Line{std::move(text), l.top, l.height});
    }
    if (heights.empty()) return std::nullopt;
    std::sort(heights.begin(), heights.end());
    const std::uint32_t median = heights[(heights.size() - 1) / 2];
    const capture::screen_text::LineContext context{
        sample.app.display_name,
        std::string(capture::capture_loop::exe_without_suffix(sample.app.exe_name)), sample.title};
    const Line* best = nullptr;
    for (const auto& l : kept) {
        if (!capture::screen_text::keep_line(context, l.text)) continue;
        if (best == nullptr || l.height > best->height ||
            (l.height == best->height && l.top <= best->top)) {
            best = &l;
        }
    }
    if (best == nullptr) return std::nullopt;
    if (heights.size() > 1 &&
        static_cast<double>(best->height) < 1.2 * static_cast<double>(median)) {
        return std::nullopt;
    }
    return best->text;
}

Resolution resolve_foreground(State& state, Sample& sample, platform::Probes& probes) {
    const auto hwnd = static_cast<platform::WindowHandle>(sample.hwnd);
    if (!sample.url && capture::label::is_browser(sample.app.exe_name)) {
        auto address = probes.address_bar(hwnd);
        if (!address) {
            log::debug(kTarget, "no address",
                       {{"e", address.error().display()}, {"exe", sample.app.exe_name}});
        } else if (*address) {
            sample.url = **address;
            log::debug(kTarget, "resolved a browser window",
                       {{"exe", sample.app.exe_name}, {"host", *sample.url}});
        }
    }
    const std::uint8_t plan = screen_text_plan(state, sample, probes);
    if (plan != kPlanNone && is_excluded(state, sample, probes)) return Resolution{false, true};
    const bool found = plan != kPlanNone;
    if (plan == kPlanPage || plan == kPlanSelection) {
        auto answer =
            plan == kPlanPage ? probes.document_address(hwnd) : probes.outlook_subject(hwnd);
        if (answer && *answer) {
            const std::string text = capture::normalize(**answer);
            if (!text.empty() && !iequals(text, core::text::trim(sample.app.display_name))) {
                sample.title = **answer;
                sample.title_from = plan == kPlanPage ? TitleFrom::Page : TitleFrom::Selection;
            }
        }
    }
    if ((plan == kPlanPage || plan == kPlanScreen) &&
        capture::capture_loop::title_names_app(sample) && may_read_screen_text(state, sample)) {
        auto screen = probes.screen_text(hwnd);
        if (screen && *screen) {
            if (auto line = choose_screen_line(**screen, sample)) {
                sample.title = *line;
                sample.title_from = TitleFrom::Screen;
            }
        }
    }
    return Resolution{found, is_excluded(state, sample, probes)};
}

std::int64_t reread_delay(std::uint8_t plan, std::uint32_t retries) {
    if (plan == kPlanSelection) return retries < 3 ? 20'000 : 60'000;
    if (plan == kPlanScreen) return retries < 2 ? 20'000 : 60'000;
    if (retries < 2) return 4'000;
    return retries == 2 ? 20'000 : 60'000;
}

Loop::Loop(std::shared_ptr<State> state, Platform platform)
    : state_(std::move(state)), p_(std::move(platform)), recording_(state_->is_recording()) {}

bool Loop::session_events(std::int64_t now, std::uint64_t clock) {
    for (std::uint8_t code : p_.sessions->drain()) {
        auto event = capture::session_event_from_code(code);
        if (!event) continue;
        if (*event == capture::SessionEvent::SessionEnd) {
            state_->segmenter.lock()->close(now, clock, CloseReason::Shutdown);
            auto flushed = state_->flush_segments();
            if (flushed) {
                log::info(kTarget, "flushed for shutdown", {{"segments", *flushed}});
            } else {
                log::error(kTarget, "could not flush for shutdown; that time is lost",
                           {{"e", flushed.error().text()}});
            }
            p_.sessions->confirm_end_session();
            // The rest of this drain is stale; should the end be cancelled, the next tick
            // records again.
            current_.reset();
            idle_snapshot_.reset();
            return false;
        }
        auto timeline = state_->timeline.lock();
        timeline->apply(*event, now);
        if (*event == capture::SessionEvent::Lock || *event == capture::SessionEvent::Suspend) {
            const auto reason =
                *event == capture::SessionEvent::Lock ? CloseReason::Lock : CloseReason::Sleep;
            state_->segmenter.lock()->close(now, clock, reason);
        }
    }
    return true;
}

void Loop::after_call(const IdleSnapshot& snap, std::int64_t now) {
    const std::int64_t away = now - snap.since;
    std::vector<db::CalendarEventRow> events;
    {
        auto s = state_->store.lock();
        if (!reminders::settings(s->db).after_call) return;
        auto read = s->db.calendar_events_overlapping(snap.since, now);
        if (read) events = std::move(read).value();
    }
    if (away < kAwayMin || away > kAwayMax) return;
    const db::CalendarEventRow* chosen = nullptr;
    std::int64_t best = 0;
    for (const auto& e : events) {
        const std::int64_t overlap = std::min(e.ended_at, now) - std::max(e.started_at, snap.since);
        if (chosen == nullptr || overlap >= best) {
            chosen = &e;
            best = overlap;
        }
    }
    std::string title, subject;
    if (chosen != nullptr) {
        title = "Was that a meeting?";
        subject = chosen->title;
    } else {
        const std::optional<std::string_view> host =
            snap.url ? std::optional<std::string_view>(*snap.url) : std::nullopt;
        if (!capture::meeting::is_meeting(snap.exe_name, host)) return;
        title = "Was that a call?";
        subject =
            capture::label::label_for(
                snap.exe_name, std::optional<std::string_view>(snap.display_name), snap.title, host)
                .display();
    }
    state_->queue_notification(
        Notification{title, "You were away " + reminders::format_duration(away) + " during " +
                                subject + ". If it was work, file it in Quorvel."});
}

void Loop::observe_app_icon(const platform::ForegroundChange& change, std::int64_t now) {
    enum class Icon { Has, Missing, NoRow } status = Icon::Has;
    {
        auto s = state_->store.lock();
        auto missing = s->db.app_icon_missing(change.exe_name);
        if (missing) {
            if (!*missing) {
                status = Icon::NoRow;
            } else if (**missing) {
                status = Icon::Missing;
            }
        }
    }
    if (status == Icon::Has) return;
    auto tried = icon_attempts_.find(change.exe_name);
    if (tried != icon_attempts_.end() && now - tried->second < kIconRetryMs) return;
    if (pending_icons_.count(change.exe_name) != 0) return;
    icon_attempts_[change.exe_name] = now;
    auto png = p_.app_info->icon_png(change.hwnd);
    if (!png) return;
    if (status == Icon::NoRow) {
        pending_icons_[change.exe_name] = std::move(*png);
        return;
    }
    auto s = state_->store.lock();
    auto stored = s->db.set_app_icon(change.exe_name, *png);
    if (stored) {
        log::debug(kTarget, "stored an app icon",
                   {{"exe", change.exe_name}, {"bytes", png->size()}});
    } else {
        log::debug(kTarget, "could not store an app icon",
                   {{"e", stored.error().text()}, {"exe", change.exe_name}});
    }
}

void Loop::store_pending_icons() {
    if (pending_icons_.empty()) return;
    auto s = state_->store.lock();
    for (auto it = pending_icons_.begin(); it != pending_icons_.end();) {
        auto missing = s->db.app_icon_missing(it->first);
        if (!missing || !*missing) {
            ++it;
            continue;
        }
        if (**missing) {
            if (!s->db.set_app_icon(it->first, it->second)) {
                ++it;
                continue;
            }
        }
        it = pending_icons_.erase(it);
    }
}

void Loop::flush_after_tick() {
    auto flushed = state_->flush_segments();
    if (!flushed) {
        log::error(kTarget, "failed to flush segments", {{"e", flushed.error().text()}});
        return;
    }
    if (*flushed >= 1) {
        log::debug(kTarget, "flushed", {{"segments", *flushed}});
        store_pending_icons();
    }
}

void Loop::tick() {
    const std::int64_t now = state_->now_ms();
    const std::uint64_t clock = state_->capture_clock();

    // 1. Input.
    const std::uint32_t idle = p_.idle->idle_ms();
    if (idle < kInputMarkMs) {
        auto seg = state_->segmenter.lock();
        if (seg->open) seg->open->had_input = true;
    }

    // 2. Session events.
    if (!session_events(now, clock)) return;

    // 3. Recording switch.
    if (!state_->is_recording()) {
        if (recording_) {
            state_->segmenter.lock()->close(now, clock, CloseReason::Paused);
            auto flushed = state_->flush_segments();
            if (flushed) {
                log::info(kTarget, "stopped recording",
                          {{"segments", *flushed}, {"why", "Paused"}});
            } else {
                log::error(kTarget, "could not flush on stopping", {{"e", flushed.error().text()}});
            }
            recording_ = false;
        }
        p_.watcher->drain();
        current_.reset();
        idle_snapshot_.reset();
        return;
    }
    recording_ = true;

    // 4, 5. The input timeline.
    const std::optional<int> quiet =
        p_.notification_state ? p_.notification_state() : std::optional<int>();
    InputState before, after;
    std::int64_t idle_from = now - static_cast<std::int64_t>(idle);
    {
        auto timeline = state_->timeline.lock();
        before = timeline->state;
        timeline->tick(idle, now, quiet);
        after = timeline->state;
        if (!timeline->spans.empty() && timeline->spans.back().state == InputState::Idle) {
            idle_from = timeline->spans.back().from;
        }
    }

    // 6. Going idle and coming back.
    if (before != after && after == InputState::Idle) {
        const std::int64_t w = idle_from;
        const std::uint64_t back = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - w));
        auto seg = state_->segmenter.lock();
        if (seg->open) {
            idle_snapshot_ = IdleSnapshot{seg->open->app.exe_name, seg->open->app.display_name,
                                          seg->open->title, seg->open->url, w};
        } else {
            idle_snapshot_.reset();
        }
        seg->close(w, clock > back ? clock - back : 0, CloseReason::Idle);
        log::debug(kTarget, "idle: stopped the clock", {{"since", w}});
    } else if (before == InputState::Idle && after == InputState::Active) {
        if (idle_snapshot_) {
            const IdleSnapshot snap = *idle_snapshot_;
            idle_snapshot_.reset();
            after_call(snap, now);
        }
        if (auto change = p_.watcher->current()) {
            Sample raw = to_sample(*change);
            Sample sample = raw;
            auto r = resolve_foreground(*state_, sample, *p_.probes);
            if (r.excluded) {
                current_.reset();
            } else {
                if (r.found) {
                    const auto plan = screen_text_plan(*state_, raw, *p_.probes);
                    const bool slow = plan == kPlanSelection || plan == kPlanScreen;
                    current_ = Observation{raw, now + (slow ? 20'000 : 4'000), 0};
                } else {
                    current_.reset();
                }
                auto seg = state_->segmenter.lock();
                if (!seg->open) {
                    seg->open = capture::OpenSegment{
                        sample.app, sample.title, sample.url, now, clock, false, sample.title_from};
                }
            }
        }
    }

    // 7. Foreground changes.
    for (const auto& change : p_.watcher->drain()) {
        const Sample raw = to_sample(change);
        Sample sample = raw;
        auto r = resolve_foreground(*state_, sample, *p_.probes);
        if (r.excluded) {
            state_->segmenter.lock()->close_folding(change.at, clock);
            current_.reset();
            continue;
        }
        if (r.found) {
            if (sample.title != raw.title) {
                current_ = Observation{raw, now + 20'000, 0};
            } else {
                const auto plan = screen_text_plan(*state_, raw, *p_.probes);
                const bool slow = plan == kPlanSelection || plan == kPlanScreen;
                current_ = Observation{raw, now + (slow ? 20'000 : 4'000), 1};
            }
        } else {
            current_.reset();
        }
        observe_app_icon(change, now);
        state_->segmenter.lock()->observe(sample, clock);
    }

    // 8. Re-read a window whose text may change.
    if (after == InputState::Active && current_ && now >= current_->deadline &&
        state_->open_segment_start()) {
        Sample copy = current_->raw;
        copy.at = now;
        auto r = resolve_foreground(*state_, copy, *p_.probes);
        const bool differs = copy.title != current_->raw.title;
        std::int64_t delay = 20'000;
        if (differs) {
            current_->retries = 0;
        } else {
            if (current_->retries != UINT32_MAX) ++current_->retries;
            delay = reread_delay(screen_text_plan(*state_, current_->raw, *p_.probes),
                                 current_->retries);
        }
        current_->deadline = now + delay;
        auto seg = state_->segmenter.lock();
        if (r.excluded) {
            seg->close_folding(now, clock);
            current_.reset();
        } else if (differs && seg->open && seg->open->title != copy.title) {
            seg->observe(copy, clock);
        }
    }

    // 9. Rollover.
    state_->segmenter.lock()->rollover(now, clock);

    // 10. Flush.
    flush_after_tick();
}

asio::awaitable<void> run(std::shared_ptr<State> state, Platform platform, Sleep sleep) {
    Loop loop(std::move(state), std::move(platform));
    for (;;) {
        co_await sleep(std::chrono::seconds(2));
        loop.tick();
    }
}

}  // namespace quorvel::agent::capture_loop
