#include "quorvel/agent/capture/capture_loop.hpp"

#include <algorithm>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/agent/capture/reminders.hpp"
#include "quorvel/capture/label.hpp"
#include "quorvel/capture/meeting.hpp"
#include "quorvel/capture/segment.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/calendar.hpp"

namespace quorvel::agent::capture_loop {

namespace log = core::log;
using capture::CloseReason;
using capture::InputState;
using capture::Sample;
namespace window = capture::window;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::capture_loop";
constexpr std::uint32_t kInputMarkMs = 2'000;
constexpr std::int64_t kIconRetryMs = 600'000;
constexpr std::int64_t kAwayMin = 600'000;
constexpr std::int64_t kAwayMax = 14'400'000;

// Idle, locked out or asleep: the person is not at the computer.
bool is_away(InputState state) {
    return state == InputState::Idle || state == InputState::Locked || state == InputState::Asleep;
}

}  // namespace

Loop::Loop(std::shared_ptr<State> state, Platform platform)
    : state_(std::move(state)), p_(std::move(platform)), recording_(state_->is_recording()) {}

bool Loop::session_events(std::int64_t now, std::uint64_t clock, TickTime previous) {
    const std::vector<std::uint8_t> codes = p_.sessions->drain();
    // A suspend is read only once the machine is back: it, and whatever was queued before it,
    // happened by the last tick before the sleep.
    std::size_t before_sleep = 0;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (capture::session_event_from_code(codes[i]) == capture::SessionEvent::Suspend) {
            before_sleep = i + 1;
        }
    }
    for (std::size_t i = 0; i < codes.size(); ++i) {
        auto event = capture::session_event_from_code(codes[i]);
        if (!event) continue;
        const TickTime at = i < before_sleep ? previous : TickTime{now, clock};
        if (*event == capture::SessionEvent::SessionEnd) {
            // Not an absence: what the grace held happened before the end.
            apply_grace_changes(now);
            state_->capture.segmenter.lock()->close(at.now, at.clock, CloseReason::Shutdown);
            auto flushed = state_->flush_segments();
            if (flushed) {
                log::info(kTarget, "flushed for shutdown", {{"segments", *flushed}});
            } else {
                log::error(kTarget, "could not flush for shutdown; that time is lost",
                           {{"e", flushed.error().text()}});
            }
            p_.sessions->confirm_end_session();
            // The rest of this drain is stale. Should the end be cancelled, the loop lives on
            // and the next tick reopens the window in front from the end.
            current_.reset();
            idle_snapshot_.reset();
            held_.clear();
            woke_at_.reset();
            ended_ = at;
            return false;
        }
        if (*event == capture::SessionEvent::Lock || *event == capture::SessionEvent::Suspend) {
            const auto reason =
                *event == capture::SessionEvent::Lock ? CloseReason::Lock : CloseReason::Sleep;
            changes_before_absence(at.now, now, clock);
            auto timeline = state_->capture.timeline.lock();
            // A stretch without input that the absence ends is away time from its last input.
            const std::int64_t end = timeline->away_since(at.now);
            const auto back = static_cast<std::uint64_t>(at.now - end);
            timeline->apply(*event, at.now);
            state_->capture.segmenter.lock()->close(end, at.clock > back ? at.clock - back : 0,
                                                    reason);
            woke_at_.reset();
            continue;
        }
        auto timeline = state_->capture.timeline.lock();
        const bool was_away = is_away(timeline->state);
        timeline->apply(*event, at.now);
        if (was_away && !is_away(timeline->state)) {
            // Back from a lock or a sleep. An unlock is the person, so the window in front opens
            // again; a wake alone may be a timer with nobody there, so it waits for input.
            back_at_ = at.now;
            if (*event == capture::SessionEvent::Unlock) {
                reopen_ = at;
            } else {
                woke_at_ = at.now;
            }
        }
    }
    return true;
}

void Loop::changes_before_absence(std::int64_t at, std::int64_t now, std::uint64_t clock) {
    if (!recording_ || !state_->is_recording()) return;
    for (auto& change : p_.watcher->drain())
        held_.push_back(std::move(change));
    std::vector<platform::ForegroundChange> before;
    std::vector<platform::ForegroundChange> after;
    for (auto& change : held_)
        (change.at < at ? before : after).push_back(std::move(change));
    held_ = std::move(after);
    bool away = false;
    {
        auto timeline = state_->capture.timeline.lock();
        away = is_away(timeline->state) || timeline->in_grace(at);
    }
    // Changes made while the person may have gone go with the grace the absence ends.
    if (away) {
        grace_.clear();
    } else {
        apply_grace_changes(now);
    }
    if (before.empty()) return;
    foreground_changes(before, away, now, clock);
}

void Loop::apply_grace_changes(std::int64_t now) {
    std::vector<GraceChanges> held = std::move(grace_);
    grace_.clear();
    for (const auto& batch : held)
        foreground_changes(batch.changes, false, now, batch.drained.clock);
}

std::vector<platform::ForegroundChange> Loop::take_changes() {
    std::vector<platform::ForegroundChange> out = std::move(held_);
    held_.clear();
    for (auto& change : p_.watcher->drain())
        out.push_back(std::move(change));
    return out;
}

void Loop::after_call(const IdleSnapshot& snap, std::int64_t now) {
    const std::int64_t away = now - snap.since;
    std::vector<db::CalendarEventRow> events;
    {
        auto s = state_->store.lock();
        if (!reminders::settings(s->db).after_call) return;
        auto read = db::calendar::calendar_events_overlapping(s->db, snap.since, now);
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
        auto missing = db::activity::app_icon_missing(s->db, change.exe_name);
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
    auto stored = db::activity::set_app_icon(s->db, change.exe_name, *png);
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
        auto missing = db::activity::app_icon_missing(s->db, it->first);
        if (!missing || !*missing) {
            ++it;
            continue;
        }
        if (**missing) {
            if (!db::activity::set_app_icon(s->db, it->first, it->second)) {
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

window::Resolution Loop::resolve(Sample& sample) {
    const auto exclusions = state_->capture.exclusions.get();
    auto r = window::resolve_foreground(sample, {exclusions, state_->screen_text()}, *p_.probes);
    if (r.address_error) {
        log::debug(kTarget, "no address", {{"e", *r.address_error}, {"exe", sample.app.exe_name}});
    } else if (r.address_read) {
        log::debug(kTarget, "resolved a browser window",
                   {{"exe", sample.app.exe_name}, {"host", *sample.url}});
    }
    return r;
}

window::TextPlan Loop::plan_of(const Sample& sample) {
    return window::screen_text_plan(sample, state_->screen_text(), *p_.probes);
}

std::uint32_t Loop::mark_input() {
    const std::uint32_t idle = p_.idle->idle_ms();
    if (idle < kInputMarkMs) {
        auto seg = state_->capture.segmenter.lock();
        if (seg->open) seg->open->had_input = true;
    }
    return idle;
}

bool Loop::recording_switch(std::int64_t now, std::uint64_t clock) {
    if (state_->is_recording()) {
        if (!recording_) {
            // Recording again: the window in front is recorded from now, as after an absence.
            back_at_ = now;
            reopen_ = TickTime{now, clock};
        }
        recording_ = true;
        return true;
    }
    if (recording_) {
        state_->capture.segmenter.lock()->close(now, clock, CloseReason::Paused);
        auto flushed = state_->flush_segments();
        if (flushed) {
            log::info(kTarget, "stopped recording", {{"segments", *flushed}, {"why", "Paused"}});
        } else {
            log::error(kTarget, "could not flush on stopping", {{"e", flushed.error().text()}});
        }
        recording_ = false;
    }
    held_.clear();
    grace_.clear();
    woke_at_.reset();
    p_.watcher->drain();
    current_.reset();
    idle_snapshot_.reset();
    return false;
}

Loop::Presence Loop::input_timeline(std::uint32_t idle, std::int64_t now) {
    const std::optional<int> quiet =
        p_.notification_state ? p_.notification_state() : std::optional<int>();
    Presence out;
    out.idle_from = now - static_cast<std::int64_t>(idle);
    out.input_at = out.idle_from;
    auto timeline = state_->capture.timeline.lock();
    out.before = timeline->state;
    timeline->tick(idle, now, quiet);
    out.after = timeline->state;
    out.grace = timeline->in_grace(now);
    if (!timeline->spans.empty() && timeline->spans.back().state == InputState::Idle) {
        out.idle_from = timeline->spans.back().from;
    }
    return out;
}

void Loop::idle_transitions(const Presence& presence, std::int64_t now, std::uint64_t clock) {
    if (presence.before != presence.after && presence.after == InputState::Idle) {
        // The open segment ends where the idle stretch began.
        const std::int64_t w = presence.idle_from;
        const std::uint64_t back = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - w));
        auto seg = state_->capture.segmenter.lock();
        if (seg->open) {
            idle_snapshot_ = IdleSnapshot{seg->open->app.exe_name, seg->open->app.display_name,
                                          seg->open->title, seg->open->url, w};
        } else {
            idle_snapshot_.reset();
        }
        seg->close(w, clock > back ? clock - back : 0, CloseReason::Idle);
        log::debug(kTarget, "idle: stopped the clock", {{"since", w}});
    } else if (presence.before == InputState::Idle && presence.after == InputState::Active) {
        if (idle_snapshot_) {
            const IdleSnapshot snap = *idle_snapshot_;
            idle_snapshot_.reset();
            after_call(snap, now);
        }
        back_at_ = now;
        reopen_ = TickTime{now, clock};
    }
    if (!reopen_ && woke_at_ && presence.after == InputState::Active &&
        presence.input_at >= *woke_at_) {
        // Input since the wake: the person is back, in whatever window is in front.
        reopen_ = TickTime{now, clock};
    }
    if (reopen_ && !is_away(presence.after)) back_at_work(*reopen_);
}

void Loop::back_at_work(TickTime from) {
    woke_at_.reset();
    const std::int64_t now = from.now;
    auto change = p_.watcher->current();
    if (!change) return;
    const Sample raw = window::to_sample(*change);
    Sample sample = raw;
    const auto r = resolve(sample);
    if (r.excluded) {
        current_.reset();
        return;
    }
    if (r.found) {
        current_ = Observation{raw, now + window::first_reread_delay(plan_of(raw)), 0};
    } else {
        current_.reset();
    }
    auto seg = state_->capture.segmenter.lock();
    if (!seg->open) {
        seg->open = capture::OpenSegment{sample.app, sample.title, sample.url,       now,
                                         from.clock, false,        sample.title_from};
    }
}

void Loop::foreground_changes(const std::vector<platform::ForegroundChange>& changes, bool away,
                              std::int64_t now, std::uint64_t clock) {
    for (const auto& change : changes) {
        // While the person is away a change only moves the window in front, which the watcher
        // keeps for their return; so does one made before they came back in this tick.
        if (away || (back_at_ && change.at < *back_at_)) continue;
        const Sample raw = window::to_sample(change);
        Sample sample = raw;
        const auto r = resolve(sample);
        if (r.excluded) {
            state_->capture.segmenter.lock()->close_folding(change.at, clock);
            current_.reset();
            continue;
        }
        if (!r.found) {
            current_.reset();
        } else if (sample.title != raw.title) {
            current_ = Observation{raw, now + window::kRereadChangedMs, 0};
        } else {
            current_ = Observation{raw, now + window::first_reread_delay(plan_of(raw)), 1};
        }
        observe_app_icon(change, now);
        state_->capture.segmenter.lock()->observe(sample, clock);
    }
}

void Loop::reread(const Presence& presence, std::int64_t now, std::uint64_t clock) {
    if (presence.after != InputState::Active || !current_ || now < current_->deadline ||
        !state_->open_segment_start()) {
        return;
    }
    Sample copy = current_->raw;
    copy.at = now;
    const auto r = resolve(copy);
    const bool differs = copy.title != current_->raw.title;
    std::int64_t delay = window::kRereadChangedMs;
    if (differs) {
        current_->retries = 0;
    } else {
        if (current_->retries != UINT32_MAX) ++current_->retries;
        delay = window::reread_delay(plan_of(current_->raw), current_->retries);
    }
    current_->deadline = now + delay;
    auto seg = state_->capture.segmenter.lock();
    if (r.excluded) {
        seg->close_folding(now, clock);
        current_.reset();
    } else if (differs && seg->open && seg->open->title != copy.title) {
        seg->observe(copy, clock);
    }
}

void Loop::rollover(const Presence& presence, std::int64_t now, std::uint64_t clock) {
    // Not while the person may have gone: should the stretch end in an absence, its close takes
    // the open segment back to the last input, which a cut would leave in the part before it.
    if (presence.grace) return;
    state_->capture.segmenter.lock()->rollover(now, clock);
}

void Loop::tick() {
    const std::int64_t now = state_->now_ms();
    const std::uint64_t clock = state_->capture_clock();
    const TickTime previous = last_tick_.value_or(TickTime{now, clock});
    last_tick_ = TickTime{now, clock};
    back_at_.reset();
    reopen_.reset();
    if (ended_) {
        // The session did not end after all: recording goes on from the end.
        back_at_ = ended_->now;
        reopen_ = ended_;
        ended_.reset();
    }

    const std::uint32_t idle = mark_input();
    if (!session_events(now, clock, previous)) return;
    if (!recording_switch(now, clock)) return;
    const Presence presence = input_timeline(idle, now);
    idle_transitions(presence, now, clock);
    auto changes = take_changes();
    if (presence.grace) {
        grace_.push_back(GraceChanges{TickTime{now, clock}, std::move(changes)});
    } else {
        if (is_away(presence.after)) {
            grace_.clear();
        } else {
            apply_grace_changes(now);
        }
        foreground_changes(changes, is_away(presence.after), now, clock);
    }
    reread(presence, now, clock);
    rollover(presence, now, clock);
    flush_after_tick();
}

asio::awaitable<void> run(std::shared_ptr<State> state, Platform platform,
                          asio::any_io_executor lane, Sleep sleep) {
    Loop loop(std::move(state), std::move(platform));
    // A tick waits on the store and on the platform's probes: it runs on its lane, one at a time
    // and in order, while no io thread waits with it. Named: GCC 12 destroys a temporary of a
    // co_await expression twice.
    auto tick = [&loop] { loop.tick(); };
    for (;;) {
        co_await sleep(std::chrono::seconds(2));
        co_await on_pool(lane, tick);
    }
}

}  // namespace quorvel::agent::capture_loop
