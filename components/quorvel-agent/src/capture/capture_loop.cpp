#include "quorvel/agent/capture/capture_loop.hpp"

#include <algorithm>
#include <chrono>

#include <asio/co_spawn.hpp>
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
constexpr std::int64_t kTickMs = 2'000;

// `ms` before `at`, on both clocks. The loop's clock reaches back far enough for any idle time.
capture::Mark before(capture::Mark at, std::uint32_t ms) {
    return capture::Mark{at.at - static_cast<std::int64_t>(ms), at.clock > ms ? at.clock - ms : 0};
}

}  // namespace

Loop::Loop(std::shared_ptr<State> state, Platform platform)
    : state_(std::move(state)),
      p_(std::move(platform)),
      recording_(state_->is_recording()),
      // The machine is awake as the loop starts: a sleep read at the first tick began by then.
      last_tick_(Mark{state_->now_ms(), state_->capture_clock()}) {}

void Loop::end_stretch(const TickView& view, Mark at, CloseReason reason,
                       const capture::InputTimeline& timeline) {
    state_->capture.segmenter.lock()->end_stretch(timeline, at, reason, view.input);
}

db::DbResult<std::size_t> Loop::end_and_store(Mark at, CloseReason reason,
                                              std::optional<Mark> input) {
    {
        auto timeline = state_->capture.timeline.lock();
        state_->capture.segmenter.lock()->end_stretch(*timeline, at, reason, input);
    }
    return flush();
}

db::DbResult<std::size_t> Loop::quit() {
    std::lock_guard steps(steps_);
    catch_up();
    // The click is the person at the tray: the time up to it is work, and the last segment keeps
    // its measured length on the loop's own clock.
    const Mark at{state_->now_ms(), state_->capture_clock()};
    return end_and_store(at, CloseReason::Shutdown, at);
}

bool Loop::take_click(Mark at) {
    auto timeline = state_->capture.timeline.lock();
    return state_->capture.segmenter.lock()->take_input(*timeline, at, at);
}

void Loop::tray_click(Mark at, const std::function<void()>& request) {
    std::lock_guard steps(steps_);
    catch_up();
    // The idle clock may not see a click on the agent's own tray, and any input after a pause
    // hides it: the click is taken as input itself.
    if (state_->is_recording()) {
        take_click(at);
        request();
        // Stored before the click is answered: a kill right after it loses nothing.
        if (recording_ && !state_->is_recording()) stop_recording(at, at, false);
        return;
    }
    request();
    const bool back = take_click(at);
    // What the click settled of a stretch a pause held is stored at once too.
    if (!state_->capture.segmenter.lock()->closed().empty()) {
        if (auto flushed = flush(); !flushed) {
            log::error(kTarget, "failed to flush segments", {{"e", flushed.error().text()}});
        }
    }
    // Back after a wake while recording: the window in front is recorded from the click.
    if (back && recording_ && state_->is_recording() &&
        !capture::is_away(state_->capture.timeline.lock()->state)) {
        back_at_work(at);
    }
}

db::DbResult<std::size_t> Loop::flush() {
    return flush_.run(*state_);
}

void Loop::lock_at_start(Mark start) {
    if (presence_.lock_read) return;
    presence_.lock_read = true;
    const std::optional<bool> locked = p_.sessions->locked();
    if (!locked) {
        log::debug(kTarget, "the session's lock state is unknown; starting as unlocked");
        return;
    }
    if (!*locked) return;
    // Nothing is open yet; the window behind the lock screen opens at the unlock.
    log::info(kTarget, "started while the session is locked; recording begins at the unlock");
    state_->capture.timeline.lock()->apply(capture::SessionEvent::Lock, start);
}

bool Loop::session_events(TickView& view, Mark previous) {
    // Asked before the codes are read: those queued before it end where it found the session,
    // and a change after it follows.
    lock_at_start(previous);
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
        const Mark at = i < before_sleep ? previous : view.tick;
        end_at_pause(at);
        switch (*event) {
            case capture::SessionEvent::SessionEnd:
                // The rest of this drain is stale.
                session_end(view, at);
                return false;
            case capture::SessionEvent::Lock:
            case capture::SessionEvent::Suspend:
                absence_begins(view, at, *event);
                break;
            default:
                presence_event(view, at, *event);
                break;
        }
    }
    end_at_pause(std::nullopt);
    return true;
}

void Loop::end_at_pause(std::optional<Mark> by) {
    if (!recording_ || state_->is_recording()) return;
    const std::optional<Mark> paused = state_->capture.timeline.lock()->paused_at;
    if (!paused || (by && paused->clock > by->clock)) return;
    stop_recording(*paused, std::nullopt, true);
}

void Loop::stop_recording(Mark at, std::optional<Mark> input, bool asked) {
    db::DbResult<std::size_t> flushed = std::size_t{0};
    if (asked) {
        // No input, and no decision: what closes after the last input waits for the person.
        state_->capture.segmenter.lock()->close(at, CloseReason::Paused);
        flushed = flush();
    } else {
        flushed = end_and_store(at, CloseReason::Paused, input);
    }
    if (flushed) {
        log::info(kTarget, "stopped recording", {{"segments", *flushed}, {"why", "Paused"}});
    } else {
        log::error(kTarget, "could not flush on stopping", {{"e", flushed.error().text()}});
    }
    recording_ = false;
    presence_.held.clear();
    p_.watcher->drain();
    current_.reset();
    idle_snapshot_.reset();
}

bool Loop::while_paused(const TickView& view, std::uint32_t idle) {
    {
        auto seg = state_->capture.segmenter.lock();
        // Input settled what a pause held, or a flush left something: stored now.
        if (!seg->closed().empty()) return true;
        if (seg->held().empty()) return false;
    }
    const std::optional<int> quiet = quiet_state();
    auto timeline = state_->capture.timeline.lock();
    if (timeline->state != InputState::Paused) return false;
    // Paused, the timeline reads the quiet alone.
    timeline->tick(idle, view.tick, quiet);
    return state_->capture.segmenter.lock()->patience_ran_out(*timeline, view.tick);
}

std::optional<int> Loop::quiet_state() {
    return p_.notification_state ? p_.notification_state() : std::optional<int>();
}

void Loop::session_end(TickView& view, Mark at) {
    auto flushed = end_and_store(at, CloseReason::Shutdown, view.input);
    if (flushed) {
        log::info(kTarget, "flushed for shutdown", {{"segments", *flushed}});
    } else {
        log::error(kTarget, "could not flush for shutdown; that time is lost",
                   {{"e", flushed.error().text()}});
    }
    p_.sessions->confirm_end_session();
    // Should the end be cancelled, the loop lives on and the next tick reopens the window in
    // front from the end.
    current_.reset();
    idle_snapshot_.reset();
    presence_.held.clear();
    presence_.ended = at;
}

void Loop::absence_begins(TickView& view, Mark at, capture::SessionEvent event) {
    const bool sleep = event == capture::SessionEvent::Suspend;
    // The machine was awake up to a tick after the last one before the sleep: a change stamped
    // by then belongs before it, on that tick's clock.
    const auto last_change =
        changes_before_absence(view, sleep ? at.at + kTickMs : at.at, at.clock);
    if (sleep && last_change) at.at = std::max(at.at, *last_change);
    auto timeline = state_->capture.timeline.lock();
    end_stretch(view, at, sleep ? CloseReason::Sleep : CloseReason::Lock, *timeline);
    timeline->apply(event, at);
}

void Loop::presence_event(TickView& view, Mark at, capture::SessionEvent event) {
    auto timeline = state_->capture.timeline.lock();
    const bool was_away = capture::is_away(timeline->state);
    timeline->apply(event, at);
    if (!was_away || capture::is_away(timeline->state)) return;
    // Back from a lock or a sleep. An unlock is the person, so the window in front opens again;
    // a wake alone may be a timer with nobody there, so it waits for input.
    view.back_at = at.at;
    auto seg = state_->capture.segmenter.lock();
    if (event == capture::SessionEvent::Unlock) {
        seg->take_input(*timeline, at, at);
        view.reopen = at;
    } else {
        seg->wait_for_input(at);
    }
}

void Loop::input_since(TickView& view) {
    auto timeline = state_->capture.timeline.lock();
    // Input after a wake: the person is back, in whatever window is in front.
    if (state_->capture.segmenter.lock()->take_input(*timeline, view.input, view.tick)) {
        view.reopen = view.tick;
    }
}

std::optional<std::int64_t> Loop::changes_before_absence(const TickView& view, std::int64_t by,
                                                         std::uint64_t clock) {
    if (!recording_ || !state_->is_recording()) return std::nullopt;
    for (auto& change : p_.watcher->drain())
        presence_.held.push_back(std::move(change));
    std::vector<platform::ForegroundChange> before;
    std::vector<platform::ForegroundChange> after;
    for (auto& change : presence_.held)
        (change.at < by ? before : after).push_back(std::move(change));
    presence_.held = std::move(after);
    if (before.empty()) return std::nullopt;
    // While the person is away a change only moves the window in front.
    const bool away = capture::is_away(state_->capture.timeline.lock()->state);
    foreground_changes(before, away, view, clock);
    return away ? std::nullopt : std::optional<std::int64_t>(before.back().at);
}

std::vector<platform::ForegroundChange> Loop::take_changes() {
    std::vector<platform::ForegroundChange> out = std::move(presence_.held);
    presence_.held.clear();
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
    auto flushed = flush();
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
    if (idle < kInputMarkMs) state_->capture.segmenter.lock()->mark_input();
    return idle;
}

bool Loop::recording_switch(TickView& view) {
    if (state_->is_recording()) {
        if (!recording_) {
            // Recording again: the window in front is recorded from now, as after an absence.
            view.back_at = view.tick.at;
            view.reopen = view.tick;
        }
        recording_ = true;
        return true;
    }
    if (recording_) {
        // A pause asked just now ends where it began; manual mode ends here.
        end_at_pause(std::nullopt);
        if (recording_) stop_recording(view.tick, view.input, false);
    }
    presence_.held.clear();
    p_.watcher->drain();
    current_.reset();
    idle_snapshot_.reset();
    return false;
}

void Loop::input_timeline(TickView& view, std::uint32_t idle) {
    const std::optional<int> quiet = quiet_state();
    auto timeline = state_->capture.timeline.lock();
    view.before = timeline->state;
    // Busy, full screen or presenting keeps the person from counting as away, and no more: the
    // time without input is work only once they are back, in the patience its end gives.
    timeline->tick(idle, view.tick, quiet);
    view.after = timeline->state;
}

void Loop::idle_transitions(TickView& view) {
    if (view.before != view.after && view.after == InputState::Idle) {
        // The stretch since the last input was an absence: what came after it is not work.
        std::int64_t since = view.tick.at;
        {
            auto seg = state_->capture.segmenter.lock();
            if (seg->last_input()) since = seg->last_input()->at;
            if (auto w = seg->left_window()) {
                idle_snapshot_ =
                    IdleSnapshot{w->app.exe_name, w->app.display_name, w->title, w->url, since};
            } else {
                idle_snapshot_.reset();
            }
        }
        end_stretch(view, view.tick, CloseReason::Idle, *state_->capture.timeline.lock());
        log::debug(kTarget, "idle: stopped the clock", {{"since", since}});
    } else if (view.before == InputState::Idle && view.after == InputState::Active) {
        if (idle_snapshot_) {
            const IdleSnapshot snap = *idle_snapshot_;
            idle_snapshot_.reset();
            after_call(snap, view.tick.at);
        }
        view.back_at = view.tick.at;
        view.reopen = view.tick;
    }
    if (view.reopen && !capture::is_away(view.after)) back_at_work(*view.reopen);
}

bool Loop::back_at_work(Mark from) {
    auto change = p_.watcher->current();
    if (!change) return false;
    presence_.starting = false;
    const std::int64_t now = from.at;
    const Sample raw = window::to_sample(*change);
    Sample sample = raw;
    const auto r = resolve(sample);
    if (r.excluded) {
        current_.reset();
        return true;
    }
    if (r.found) {
        current_ = Observation{raw, now + window::first_reread_delay(plan_of(raw)), 0};
    } else {
        current_.reset();
    }
    state_->capture.segmenter.lock()->open_at(sample, from);
    return true;
}

void Loop::foreground_changes(const std::vector<platform::ForegroundChange>& changes, bool away,
                              const TickView& view, std::uint64_t clock) {
    const std::int64_t now = view.tick.at;
    for (const auto& change : changes) {
        // While the person is away a change only moves the window in front, which the watcher
        // keeps for their return; so does one made before they came back in this tick.
        if (away || (view.back_at && change.at < *view.back_at)) continue;
        const Sample raw = window::to_sample(change);
        Sample sample = raw;
        const auto r = resolve(sample);
        if (r.excluded) {
            state_->capture.segmenter.lock()->close_folding(Mark{change.at, clock});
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
        state_->capture.segmenter.lock()->observe(sample, Mark{change.at, clock});
    }
}

void Loop::open_at_start(const TickView& view) {
    if (!presence_.starting) return;
    // A change, or a return, told what is in front already.
    if (view.changed || state_->open_segment_start()) {
        presence_.starting = false;
        return;
    }
    // The window the person has in front when the agent starts (after an update or a crash)
    // is recorded as at a return, unless they are away; then their return opens it.
    if (capture::is_away(view.after)) return;
    back_at_work(view.tick);
}

void Loop::reread(const TickView& view) {
    const std::int64_t now = view.tick.at;
    if (view.after != InputState::Active || !current_ || now < current_->deadline ||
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
        seg->close_folding(view.tick);
        current_.reset();
    } else if (differs && seg->open() && seg->open()->title != copy.title) {
        seg->observe(copy, view.tick);
    }
}

void Loop::rollover(const TickView& view) {
    // What the cut closes after the last input is held like any other close.
    state_->capture.segmenter.lock()->rollover(view.tick);
}

void Loop::tick() {
    std::unique_lock steps(steps_);
    TickView view;
    view.tick = Mark{state_->now_ms(), state_->capture_clock()};
    const Mark previous = last_tick_;
    last_tick_ = view.tick;
    if (presence_.ended) {
        // The session did not end after all: recording goes on from the end.
        view.back_at = presence_.ended->at;
        view.reopen = presence_.ended;
        presence_.ended.reset();
    }

    const std::uint32_t idle = mark_input();
    // How long ago the last input was, turned into a moment on both clocks once.
    view.input = before(view.tick, idle);
    if (!session_events(view, previous)) return;
    input_since(view);
    if (!recording_switch(view)) {
        const bool decided = while_paused(view, idle);
        steps.unlock();
        if (decided) flush_after_tick();
        return;
    }
    input_timeline(view, idle);
    idle_transitions(view);
    const auto changes = take_changes();
    view.changed = !changes.empty();
    foreground_changes(changes, capture::is_away(view.after), view, view.tick.clock);
    open_at_start(view);
    reread(view);
    rollover(view);
    steps.unlock();
    flush_after_tick();
}

void Loop::catch_up() {
    TickView view;
    view.tick = Mark{state_->now_ms(), state_->capture_clock()};
    const std::uint32_t idle = mark_input();
    view.input = before(view.tick, idle);
    if (!session_events(view, last_tick_)) return;
    input_since(view);
    if (!recording_ || !state_->is_recording() || !view.reopen) return;
    if (!capture::is_away(state_->capture.timeline.lock()->state)) back_at_work(*view.reopen);
}

asio::awaitable<void> run(std::shared_ptr<State> state, Platform platform,
                          asio::any_io_executor lane, Sleep sleep) {
    return run(std::make_shared<Loop>(std::move(state), std::move(platform)), std::move(lane),
               std::move(sleep));
}

namespace {

// On the lane, sleeps included: a tick wakes the lane's one thread at its timer and nothing
// else, where a sleep on the io thread woke that thread, then the lane, then that thread again.
asio::awaitable<void> ticks(std::shared_ptr<Loop> loop, Sleep sleep) {
    for (;;) {
        co_await sleep(std::chrono::seconds(2));
        loop->tick();
    }
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<Loop> loop, asio::any_io_executor lane, Sleep sleep) {
    // A tick waits on the store and on the platform's probes: it runs on its lane, one at a time
    // and in order, while no io thread waits with it. Named: GCC 12 destroys a temporary of a
    // co_await expression twice.
    auto on_lane = ticks(std::move(loop), std::move(sleep));
    co_await asio::co_spawn(lane, std::move(on_lane), asio::use_awaitable);
}

}  // namespace quorvel::agent::capture_loop
