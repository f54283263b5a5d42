// Working days driven tick by tick through the capture loop with the platform fakes, ended by
// quit from the tray and read back after a restart on the same store. The rows must say what
// happened: no minute stored twice, none stored while the person was away, none lost, and every
// row's span sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "fixture.hpp"
#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/agent/runtime/tray_loop.hpp"
#include "quorvel/agent/testing/capture_fakes.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/platform/testing/fakes.hpp"
#include "quorvel/platform/testing/run_async.hpp"
#include "same_processor.hpp"

namespace quorvel::agent {
namespace {

constexpr std::int64_t kSecond = 1'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
// The tray menu's items: the state item ("Pause tracking", "Resume tracking") and quit.
constexpr platform::TrayCommand kStateItem = 1;
constexpr platform::TrayCommand kQuitItem = 2;

// A window coming to the front (or retitled) `after` ms into a stretch.
struct Change {
    std::int64_t after;
    const char* exe;
    const char* title;
};

struct Stretch {
    std::int64_t from;
    std::int64_t to;
};

struct Row {
    std::int64_t started_at;
    std::int64_t ended_at;
    std::int64_t duration_ms;
    std::string reason;
    std::string title;
};

std::string describe(const std::vector<Row>& rows) {
    std::ostringstream out;
    for (const auto& r : rows) {
        out << "\n  " << r.title << " " << r.reason << " [" << r.started_at - testing::kMonday9
            << ", " << r.ended_at - testing::kMonday9 << "] " << r.duration_ms << " ms";
    }
    return out.str();
}

// Where the store's ids come from. A flush that needs one can be held there, store in hand.
class HeldIds final : public core::RandomSource {
  public:
    void fill(std::span<std::uint8_t> out) override {
        std::function<void()> first;
        {
            std::unique_lock lock(mutex_);
            if (armed_) {
                armed_ = false;
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !held_; });
                first = std::move(first_);
            }
            inner_.fill(out);
        }
        if (first) first();
    }
    // Holds the next caller.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    // Waits until a caller is held.
    void wait_held() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; })) {
            ADD_FAILURE() << "no flush came for an id";
        }
    }
    // Lets the held caller go on; with `first`, it runs that first, store in hand.
    void let_go(std::function<void()> first = {}) {
        std::lock_guard lock(mutex_);
        held_ = false;
        first_ = std::move(first);
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    std::function<void()> first_;
    core::SeededRandom inner_{11};
};

// The agent of one day, with the truth of it: where the person worked. The agent may be stopped
// and started again on the same store, as after an update or a crash.
struct Day : testing::StateFixture, testing::CaptureFakes {
    core::testing::LogCapture logs{"quorvel_capture=warn,quorvel_agent=info"};
    HeldIds ids;
    std::optional<int> shell;  // the shell's notification state; 4 while presenting
    asio::thread_pool pool{1};
    // Quit ends the process: from its exit on, nothing it would still write reaches the store.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The running agent.
    std::shared_ptr<State> state;
    std::shared_ptr<capture_loop::Loop> loop;
    std::unique_ptr<tray_loop::Loop> tray;
    std::shared_ptr<platform::testing::FakeTray> tray_icon;
    std::shared_future<void> gone;  // its exit
    bool quitting = false;
    // Agents that quit or were killed: never used again, kept until every thread is done.
    struct Stopped {
        std::shared_ptr<State> state;
        std::shared_ptr<capture_loop::Loop> loop;
        std::unique_ptr<tray_loop::Loop> tray;
        std::shared_ptr<platform::testing::FakeTray> tray_icon;
    };
    std::vector<Stopped> stopped;
    std::promise<void> go;
    std::shared_future<void> quit_now = go.get_future().share();
    std::vector<std::thread> threads;  // quit's, and the loop's when it races quit
    std::vector<Stretch> worked;
    std::vector<Stretch> skipped;  // wall time the clock jumped over
    std::int64_t beat_at = 0;      // on the monotonic clock, as the heartbeat task sleeps
    std::optional<db::testing::WriteLock> blocker;  // another connection's write lock
    std::optional<std::int64_t> quiet_from;         // where a quiet stretch without input began

    Day() { begin(); }
    ~Day() {
        release.set_value();
        for (auto& t : threads)
            t.join();
    }

    // An agent starts on the store: State, the capture loop and the tray loop.
    void begin() {
        auto s = State::create(open_db(), StateOptions{&clock, &ids, "Europe/Berlin"});
        if (!s) std::abort();
        state = std::move(s).value();
        loop = std::make_shared<capture_loop::Loop>(state, platform());
        auto exited = std::make_shared<std::promise<void>>();
        gone = exited->get_future().share();
        tray_icon = std::make_shared<platform::testing::FakeTray>();
        tray = std::make_unique<tray_loop::Loop>(
            state, tray_icon, pool.get_executor(),
            tray_loop::Options{[] { return std::nullopt; },
                               [this, held = state, exited](int) {
                                   auto frozen = held->store.lock();
                                   exited->set_value();
                                   released.wait();
                               },
                               loop});
        quitting = false;
        beat_at = 0;  // the heartbeat writes at once
    }
    // The agent that ran is gone (it quit, or it was killed just now) and a new one starts. Its
    // platform is new too: a watcher that finds `exe` and `title` in front, with no change
    // queued, and no session events; the system says the session is `locked`, or cannot tell.
    // The idle clock is the system's and goes on.
    void start_again(const char* exe, const char* title,
                     std::optional<bool> locked = std::nullopt) {
        stopped.push_back(
            Stopped{std::move(state), std::move(loop), std::move(tray), std::move(tray_icon)});
        watcher = std::make_shared<platform::testing::FakeWindowWatcher>();
        sessions = std::make_shared<platform::testing::FakeSessionEvents>();
        sessions->set_locked(locked);
        platform::ForegroundChange c;
        c.exe_name = exe;
        c.display_name = exe;
        c.title = title;
        c.at = now();
        c.hwnd = 1;
        watcher->in_front(std::move(c));
        begin();
    }

    capture_loop::Platform platform() {
        auto p = capture_platform();
        p.notification_state = [this] { return shell; };
        return p;
    }

    std::int64_t now() const { return clock.now_ms(); }
    std::int64_t mono() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   clock.mono_now().time_since_epoch())
            .count();
    }

    void focus(const char* exe, const char* title, std::optional<std::int64_t> at = {}) {
        platform::ForegroundChange c;
        c.exe_name = exe;
        c.display_name = exe;
        c.title = title;
        c.at = at.value_or(now());
        c.hwnd = 1;
        watcher->push(std::move(c));
    }
    void heartbeat() {
        if (beat_at != 0 && mono() - beat_at < 30 * kSecond) return;
        if (state->touch_heartbeat().ok()) beat_at = mono();
    }
    void record(std::int64_t from, std::int64_t to) {
        if (!worked.empty() && worked.back().to == from) {
            worked.back().to = to;
        } else {
            worked.push_back({from, to});
        }
    }
    // Ticks every 2 s (or `step`) for `ms` with `changes` made along the way, with input
    // throughout (up to its end) or with none. The idle clock counts from the last input.
    void ticks(std::int64_t ms, bool input, const std::vector<Change>& changes = {},
               std::int64_t step = 2 * kSecond) {
        const std::int64_t from = now();
        std::size_t next = 0;
        for (std::int64_t t = 0; t < ms; t += step) {
            while (next < changes.size() && changes[next].after <= t) {
                focus(changes[next].exe, changes[next].title, from + changes[next].after);
                ++next;
            }
            if (input) idle->input();
            loop->tick();
            heartbeat();
            pass(std::min(step, ms - t));
        }
        if (input) idle->input();
    }
    // Time passes between ticks.
    void pass(std::int64_t ms) {
        clock.advance(ms);
        idle->pass(ms);
    }
    // At the computer for `ms`, with input throughout.
    void work(std::int64_t ms, std::int64_t step = 2 * kSecond) {
        const std::int64_t from = now();
        ticks(ms, true, {}, step);
        record(from, now());
    }
    // Away from the keyboard for `ms`.
    void away(std::int64_t ms, const std::vector<Change>& changes = {}) {
        ticks(ms, false, changes);
    }
    // At the computer without input for `ms` (reading), back at the keyboard at its end.
    void reads(std::int64_t ms, const std::vector<Change>& changes = {}) {
        const std::int64_t from = now();
        ticks(ms, false, changes);
        idle->input();
        record(from, now());
    }
    // Quiet (the shell's notification state `quiet`: 3 full screen, 4 presenting) for `ms`
    // without input, with `changes` along the way; then it ends by itself. Worked, should the
    // person be back in time (`back_after`).
    void quiet_until_it_ends(std::int64_t ms, int quiet, const std::vector<Change>& changes = {}) {
        shell = quiet;
        quiet_from = now();
        ticks(ms, false, changes);
        shell.reset();
    }
    // Back at the keyboard `ms` after quiet ended: all of it since was work.
    void back_after(std::int64_t ms) {
        ticks(ms, false);
        idle->input();
        record(*quiet_from, now());
        quiet_from.reset();
    }
    // The wall clock jumps on by `ms` while no time passes.
    void jump(std::int64_t ms) {
        skipped.push_back({now(), now() + ms});
        clock.set_ms(now() + ms);
    }
    // Locked out for `ms`, unlocked at the end.
    void locked(std::int64_t ms, const std::vector<Change>& changes = {}) {
        sessions->push(platform::session_event::Lock);
        ticks(ms, false, changes);
        sessions->push(platform::session_event::Unlock);
    }
    // The machine sleeps for `ms`: the process stands still and the wall clock jumps on, the
    // loop's clock does not; the idle clock counts the sleep, as Windows' does. `changes` are
    // stamped inside the sleep.
    void sleep(std::int64_t ms, const std::vector<Change>& changes = {}) {
        sessions->push(platform::session_event::Suspend);
        const std::int64_t from = now();
        clock.set_ms(from + ms);
        idle->pass(ms);
        for (const auto& c : changes)
            focus(c.exe, c.title, from + c.after);
        sessions->push(platform::session_event::Resume);
    }
    void method(const char* name) {
        auto answer = handlers::handle(*state, Request{"2.0", 1, name, core::json::Value()});
        ASSERT_TRUE(answer.result.has_value()) << name;
    }
    // The store waits only briefly for a write lock that another connection holds.
    void short_waits() {
        auto s = state->store.lock();
        ASSERT_TRUE(db::testing::set_busy_timeout(s->db, std::chrono::milliseconds(20)).ok());
    }
    // Another connection takes the write lock.
    void break_store() {
        auto lock = db::testing::WriteLock::take(dir.path() / "quorvel.db");
        ASSERT_TRUE(lock.ok());
        blocker = std::move(lock).value();
    }
    void mend_store() {
        ASSERT_TRUE(blocker->release().ok());
        blocker.reset();
    }
    std::size_t closed_in_memory() { return state->capture.segmenter.lock()->closed().size(); }

    // Quit from the tray, on a thread of its own as the tray loop's.
    void start_quit() {
        quitting = true;
        threads.emplace_back([t = tray.get()] { t->quit(); });
    }
    // The same, from a thread that holds the store until told and then quits at once, ahead
    // of the loop's thread woken for the store (see `behind_quit`).
    void start_quit_holding_store() {
        std::promise<void> holding;
        auto held = holding.get_future();
        quitting = true;
        threads.emplace_back(
            [this, s = state, t = tray.get(), holding = std::move(holding)]() mutable {
                {
                    auto busy = s->store.lock();
                    holding.set_value();
                    quit_now.wait();
                }
                t->quit();
            });
        testing::share_processor(threads.back(), false);
        held.wait();
    }
    // Puts `thread` where it runs only when quit's does not.
    void behind_quit(std::thread& thread) { testing::share_processor(thread, true); }
    void quit() {
        start_quit();
        gone.wait();
    }
    // A click in the tray's menu, which the system's idle clock sees as Windows' does unless
    // `seen` is false; the tray loop acts on it at its next tick. Quit's tick ends the process,
    // on a thread of its own.
    void click(platform::TrayCommand command, bool seen = true) {
        if (seen) idle->input();
        tray_icon->push_command(command);
        auto tick = [t = tray.get()] {
            return platform::testing::run_async(
                [t](auto) -> asio::awaitable<void> { co_await t->tick(); });
        };
        if (command == kQuitItem) {
            quitting = true;
            threads.emplace_back(tick);
            gone.wait();
            return;
        }
        ASSERT_TRUE(tick());
    }
    // A flush took the closed segments while the segment of `title` is open.
    bool flush_took(const char* title) {
        auto seg = state->capture.segmenter.lock();
        return seg->closed().empty() && seg->open() && seg->open()->title == title;
    }

    // The next start on the same store, and what it holds.
    std::vector<Row> restart() {
        auto next = make();
        std::vector<Row> rows;
        for (const auto& s : testing::on_store(*next, db::testing::segments)) {
            rows.push_back(Row{s.started_at, s.ended_at.value_or(-1), s.duration_ms.value_or(-1),
                               s.close_reason.value_or("open"), s.window_title.value_or("")});
        }
        return rows;
    }
};

// The stretches worked, joined across the wall time the clock jumped over.
std::vector<Stretch> joined(const std::vector<Stretch>& worked,
                            const std::vector<Stretch>& skipped) {
    std::vector<Stretch> all = worked;
    all.insert(all.end(), skipped.begin(), skipped.end());
    std::sort(all.begin(), all.end(),
              [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
    std::vector<Stretch> out;
    for (const auto& s : all) {
        if (!out.empty() && out.back().to == s.from) {
            out.back().to = s.to;
        } else {
            out.push_back(s);
        }
    }
    return out;
}

void expect_truthful(const std::vector<Row>& rows, const std::vector<Stretch>& worked,
                     const std::vector<Stretch>& skipped, std::int64_t slack) {
    SCOPED_TRACE(describe(rows));
    const std::vector<Stretch> spans = joined(worked, skipped);
    std::int64_t stored = 0;
    for (const auto& r : rows) {
        // Sound: a span that does not run backwards, and active time within it.
        EXPECT_LE(r.started_at, r.ended_at) << r.title;
        EXPECT_GE(r.duration_ms, 0) << r.title;
        EXPECT_LE(r.duration_ms, r.ended_at - r.started_at) << r.title;
        // Not invented: the whole row lies where the person worked.
        const bool inside = std::any_of(spans.begin(), spans.end(), [&](const Stretch& s) {
            return s.from <= r.started_at && r.ended_at <= s.to;
        });
        EXPECT_TRUE(inside) << r.title << " at " << r.started_at - testing::kMonday9;
        stored += r.duration_ms;
    }
    // Stored once: no two rows share a moment, nor a start.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_LT(rows[i - 1].started_at, rows[i].started_at) << rows[i].title;
        EXPECT_LE(rows[i - 1].ended_at, rows[i].started_at) << rows[i].title;
    }
    // Not lost: all the time worked, up to a tick at each boundary.
    std::int64_t truth = 0;
    for (const auto& s : worked)
        truth += s.to - s.from;
    EXPECT_LE(stored, truth);
    EXPECT_GE(stored, truth - slack);
}

const char* const kMail = "outlook.exe";
const char* const kCode = "code.exe";

// Two minutes on a deck, then twenty presenting it without touching the machine, and a click
// on Pause in the tray.
void present_then_pause(Day& d, bool seen = true) {
    d.shell = 4;
    d.focus("powerpnt.exe", "Q3 review.pptx");
    d.work(2 * kMinute);
    const std::int64_t from = d.now();
    d.ticks(20 * kMinute, false);
    d.record(from, d.now());
    d.click(kStateItem, seen);
}

// Twenty minutes with no input, recorded as they pass, then a client's pause and a second more.
void quiet_then_client_pause(Day& d) {
    const std::int64_t from = d.now();
    d.ticks(20 * kMinute, false);
    d.record(from, d.now());
    d.method("tracking.pause");
    d.pass(kSecond);
}

struct Scenario {
    const char* what;
    std::function<void(Day&)> run;
    // The close reason of the first row, where it says where an absence began.
    const char* first_reason = nullptr;
    // The process dies at the end instead of quitting.
    bool crash = false;
};

const Scenario kScenarios[] = {
    {"retitles while idle",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.away(60 * kMinute,
                {{20 * kMinute, kMail, "Inbox (4)"}, {40 * kMinute, kMail, "Inbox (5)"}});
         d.work(5 * kMinute);
     },
     "idle"},
    {"a pop-up while idle",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.away(30 * kMinute, {{8 * kMinute, "reminder.exe", "Meeting in 5 minutes"}});
         d.work(5 * kMinute);
     }},
    {"a retitle and a pop-up while locked",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.locked(20 * kMinute, {{5 * kMinute, kMail, "Inbox (4)"},
                                 {10 * kMinute, "reminder.exe", "Meeting in 5 minutes"}});
         d.work(5 * kMinute);
     },
     "lock"},
    {"a sleep with the wall clock jumping on, a retitle inside it",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sleep(kHour, {{30 * kMinute, kMail, "Inbox (4)"}});
         d.focus(kCode, "main.cpp");  // back at the editor as the machine wakes
         d.work(5 * kMinute);
     },
     "sleep"},
    {"a lid closed: locked, asleep, a retitle at the lock screen after waking",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sessions->push(platform::session_event::Lock);
         d.sleep(kHour);
         d.ticks(kMinute, false, {{10 * kSecond, kMail, "Inbox (4)"}});
         d.sessions->push(platform::session_event::Unlock);
         d.work(5 * kMinute);
     },
     "lock"},
    {"a change queued just before a lock",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.focus("chrome.exe", "Docs", d.now() - 500);
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     },
     "lock"},
    {"an unlock with the window unchanged",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     }},
    {"a resume from pause with the window unchanged",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.method("tracking.pause");
         d.ticks(10 * kMinute, true);  // working, but not to be recorded
         d.method("tracking.resume");
         d.work(5 * kMinute);
     },
     "paused"},
    {"the wall clock set back an hour",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.clock.set_ms(d.now() - kHour);
         d.focus("chrome.exe", "Docs");
         d.work(10 * kMinute);
     }},
    {"a fold into a segment held back, across a clock set back",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.short_waits();
         d.break_store();
         d.focus("chrome.exe", "Docs");  // closes the editor's segment, which stays in memory
         d.work(kSecond, kSecond);
         EXPECT_EQ(d.closed_in_memory(), 1u);
         d.clock.set_ms(d.now() - kHour);
         d.focus(kCode, "other.cpp");  // the browser's second is folded into the editor's
         d.work(10 * kMinute);
         d.mend_store();
         d.work(2 * kSecond);
     }},
    {"quit while the loop's flush is under way, and failing",
     [](Day& d) {
         d.short_waits();
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.focus(kMail, "Inbox (3)");
         d.work(3 * kMinute + 30 * kSecond);
         // A minute and a half in a program new to the store while the store takes nothing:
         // the mail's segment waits in memory, and so does the chat's, with no row yet.
         d.break_store();
         d.focus("slack.exe", "general");
         d.work(90 * kSecond);
         d.mend_store();
         // The next tick's flush stores the mail's segment and is held as it starts on the
         // chat's, with the store in hand and its write lock taken: no other program can take
         // it now. Quit's flush, held there too, lifts the refusal with the store in its hand.
         db::Db& writer = d.state->store.lock()->db;
         testing::on_store(*d.state, [](db::Db& db) {
             return db::testing::refuse(db, {.name = "no_chat",
                                             .table = "apps",
                                             .column = "exe_name",
                                             .value = "slack.exe",
                                             .message = "no room for the chat"});
         });
         const std::int64_t from = d.now();
         d.focus("chrome.exe", "Docs");
         d.ids.arm();
         d.threads.emplace_back([&d] { d.loop->tick(); });
         d.ids.wait_held();
         // Quit comes two minutes on, closes the browser's segment and waits for the store.
         d.clock.advance(2 * kMinute);
         d.record(from, d.now());
         d.start_quit();
         while (d.state->open_segment_start())
             std::this_thread::yield();
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         // The chat's segment cannot be stored now (the store refuses its program's row), so
         // the loop's flush keeps it. The store takes it again before quit's flush writes it.
         d.ids.arm();
         d.ids.let_go();
         d.ids.wait_held();
         d.ids.let_go([&writer] { ASSERT_TRUE(db::testing::lift(writer, "no_chat").ok()); });
         d.gone.wait();
         EXPECT_TRUE(d.logs.has("failed to flush segments e=\"sqlite: no room for the chat\""));
     },
     "focus"},
    {"quit reaching the store before the loop's flush",
     [](Day& d) {
         d.short_waits();
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         // A minute in the mail while the store takes nothing: the editor's segment waits in
         // memory, and the mail's has no row yet.
         d.break_store();
         d.focus(kMail, "Inbox (3)");
         d.work(kMinute);
         d.mend_store();
         // The next tick's flush takes the editor's segment and, looking at the mail's, has to
         // wait for the store, which quit's thread holds. Quit goes the moment it lets go.
         const std::int64_t from = d.now();
         d.start_quit_holding_store();
         d.threads.emplace_back([&d] { d.loop->tick(); });
         const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
         while (std::chrono::steady_clock::now() < until && !d.flush_took(kMail))
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
         d.behind_quit(d.threads.back());
         d.clock.advance(2 * kMinute);
         d.record(from, d.now());
         d.go.set_value();
         d.gone.wait();
     },
     "focus"},
    {"an automatic lock five minutes into an absence",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.away(5 * kMinute);
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     },
     "lock"},
    {"a lock after six minutes without input",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.away(6 * kMinute);
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     },
     "lock"},
    {"a lock after six minutes without input while presenting, the slides moving on",
     [](Day& d) {
         d.shell = 4;  // the grace is kept: no away time while presenting
         d.focus("powerpnt.exe", "Deck");
         d.work(10 * kMinute);
         d.reads(6 * kMinute + 30 * kSecond,
                 {{5 * kMinute + 10 * kSecond, "powerpnt.exe", "Deck - slide 2"}});
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     }},
    {"a sleep during the grace",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.away(6 * kMinute);
         d.sleep(kHour);
         d.work(5 * kMinute);
     },
     "sleep"},
    {"a rollover inside the grace, then idle",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(24 * kMinute);
         d.away(20 * kMinute);
         d.work(5 * kMinute);
     },
     "idle"},
    {"a rollover inside the grace, then back at the keyboard in time",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(24 * kMinute);
         d.reads(6 * kMinute + 30 * kSecond);
         d.work(5 * kMinute);
     }},
    {"a retitle and a pop-up inside the grace, then idle",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.away(30 * kMinute, {{6 * kMinute, kMail, "Inbox (4)"},
                               {6 * kMinute + 30 * kSecond, "reminder.exe", "Meeting"}});
         d.work(5 * kMinute);
     },
     "idle"},
    {"a retitle and a pop-up inside the grace, then back at the keyboard in time",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.reads(6 * kMinute + 50 * kSecond,
                 {{5 * kMinute + 10 * kSecond, kMail, "Inbox (4)"},
                  {6 * kMinute + 30 * kSecond, "reminder.exe", "Meeting"}});
         d.work(5 * kMinute);
     }},
    {"a wake without a lock, the same window in front",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sleep(kHour);
         d.work(10 * kMinute);
     },
     "sleep"},
    {"a wake, then a switch before the first tick",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sleep(kHour);
         const std::int64_t switched = d.now() + kSecond;
         d.focus("chrome.exe", "Docs", switched);
         d.clock.advance(2 * kSecond);  // the first tick comes 2 s after the wake
         d.record(switched, d.now());
         d.work(10 * kMinute);
     },
     "sleep"},
    {"an end of session cancelled, the same window in front",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sessions->push(platform::session_event::SessionEnd);
         d.work(10 * kMinute);
     },
     "shutdown"},
    {"a crash after the wall clock was set back under the open segment",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         const std::int64_t from = d.now();
         d.ticks(10 * kMinute, true);
         d.clock.set_ms(d.now() - kHour);
         d.ticks(10 * kMinute, true);
         // The loop's clock measured twenty minutes, kept from the segment's start.
         d.record(from, from + 20 * kMinute);
     },
     "crash", true},
    {"a crash after the wall clock jumped on under the open segment",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.jump(kHour);
         d.work(10 * kMinute);
     },
     "crash", true},
    // Time after the last input counts only once the person comes back: a stretch that ends in
    // an absence is away from its last input, whatever ends it.
    {"the half-hour cut and a retitle in the first minutes of an absence, then idle",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(28 * kMinute + 30 * kSecond);
         // The cut is due 90 s into the absence; the mail counter moves at three minutes.
         d.away(30 * kMinute, {{3 * kMinute, kMail, "Inbox (4)"}});
         d.work(5 * kMinute);
     },
     "idle"},
    {"the half-hour cut and a retitle in the first minutes of reading, then back in time",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(28 * kMinute + 30 * kSecond);
         d.reads(6 * kMinute + 30 * kSecond, {{3 * kMinute, kMail, "Inbox (4)"}});
         d.work(5 * kMinute);
     }},
    {"a pause and an end of session, each six minutes into an absence",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.away(6 * kMinute);
         d.method("tracking.pause");  // asked by an assistant
         d.away(10 * kMinute);
         d.method("tracking.resume");
         d.away(10 * kMinute);
         d.work(10 * kMinute);
         d.away(6 * kMinute);
         d.sessions->push(platform::session_event::SessionEnd);  // a restart, cancelled
         d.away(20 * kMinute);
         d.work(5 * kMinute);
     },
     "paused"},
    {"a pause and an end of session, each after six minutes of reading",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.reads(6 * kMinute);
         d.method("tracking.pause");
         d.ticks(10 * kMinute, true);  // working, but not to be recorded
         d.method("tracking.resume");
         d.work(10 * kMinute);
         d.reads(6 * kMinute);
         d.sessions->push(platform::session_event::SessionEnd);
         d.work(5 * kMinute);
     },
     "paused"},
    // A click on the agent's tray is the person's input: the stretch a Pause click ends was
    // theirs up to the click, whatever comes before the loop's next tick.
    {"presenting twenty minutes without input, Pause clicked in the tray, then nothing",
     [](Day& d) {
         present_then_pause(d);
         d.away(10 * kMinute);
     },
     "paused"},
    {"presenting twenty minutes without input, Pause clicked in the tray unseen by the idle "
     "clock, then nothing",
     [](Day& d) {
         present_then_pause(d, false);
         d.away(10 * kMinute);
     },
     "paused"},
    {"presenting twenty minutes without input, Pause clicked in the tray, typing elsewhere "
     "before the next tick",
     [](Day& d) {
         present_then_pause(d);
         d.pass(500);
         d.idle->input();
         d.ticks(10 * kMinute, true);  // working, but not to be recorded
         d.click(kStateItem);          // "Resume tracking"
         d.work(5 * kMinute);
     },
     "paused"},
    {"presenting twenty minutes without input, Pause clicked in the tray, Quit clicked before "
     "the next tick",
     [](Day& d) {
         present_then_pause(d);
         d.pass(500);
         d.click(kQuitItem);
     }},
    {"presenting twenty minutes without input, Pause clicked in the tray, killed a second later",
     [](Day& d) {
         present_then_pause(d);
         d.pass(kSecond);
     },
     "paused", true},
    // A pause asked over the pipe is no input and decides nothing: the stretch it finds
    // undecided is work up to the pause once the person is back within the patience, and away
    // from the last input when the patience runs out.
    {"a client's pause twenty minutes into a watched full-screen video, Esc a second later",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.shell = 3;
         d.focus("vlc.exe", "Training");
         quiet_then_client_pause(d);
         d.idle->input();  // Esc: out of full screen
         d.shell.reset();
         d.away(10 * kMinute);
         d.method("tracking.resume");
         d.work(5 * kMinute);
     }},
    {"a client's pause twenty minutes into a presentation, Quit clicked a second later",
     [](Day& d) {
         d.shell = 4;
         d.focus("powerpnt.exe", "Q3 review.pptx");
         d.work(2 * kMinute);
         quiet_then_client_pause(d);
         d.click(kQuitItem);
     },
     "paused"},
    {"a client's pause twenty minutes into a watched full-screen video, Resume clicked in the "
     "tray a second later, killed at once",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.shell = 3;
         d.focus("vlc.exe", "Training");
         quiet_then_client_pause(d);
         d.click(kStateItem, false);
     },
     nullptr, true},
    {"a client's pause two minutes after a video nobody watched has ended",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.focus("vlc.exe", "Training");
         d.quiet_until_it_ends(32 * kMinute, 3);
         d.away(2 * kMinute);
         d.method("tracking.pause");
         d.away(10 * kMinute);
         d.method("tracking.resume");
         d.work(5 * kMinute);
     }},
    {"killed six minutes into an absence, just after a heartbeat",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.away(6 * kMinute);
         ASSERT_TRUE(d.state->touch_heartbeat().ok());
     },
     "crash", true},
    {"killed a minute after six minutes of reading, just after a heartbeat",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.reads(6 * kMinute);
         d.work(kMinute);
         ASSERT_TRUE(d.state->touch_heartbeat().ok());
     },
     "crash", true},
    {"killed as the machine wakes, its heartbeat written before the first tick",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sleep(kHour);
         ASSERT_TRUE(d.state->touch_heartbeat().ok());
     },
     "crash", true},
    {"killed a minute after the machine woke, just after a heartbeat",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sleep(kHour);
         d.work(kMinute);
         ASSERT_TRUE(d.state->touch_heartbeat().ok());
     },
     "sleep", true},
    {"the wall clock moving in the grace: back two hours before a lock, on three minutes "
     "before idle",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.away(6 * kMinute);
         d.clock.set_ms(d.now() - 2 * kHour);
         d.locked(20 * kMinute);
         d.work(10 * kMinute);
         d.away(6 * kMinute);
         d.jump(3 * kMinute);
         d.away(20 * kMinute);
         d.work(5 * kMinute);
     }},
    {"the wall clock moving after a grace the person came back from",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.reads(5 * kMinute + 30 * kSecond);
         d.clock.set_ms(d.now() - 2 * kHour);
         d.locked(20 * kMinute);
         d.work(10 * kMinute);
         d.reads(5 * kMinute + 30 * kSecond);
         d.jump(3 * kMinute);
         d.reads(kMinute);
         d.work(5 * kMinute);
     }},
    {"a retitle half a second before the lid closes, the first tick after the wake reading "
     "the sleep as idle time",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.focus(kMail, "Inbox (4)", d.now() - 500);
         d.sleep(kHour);
         d.away(2 * kSecond);  // the lid is open, no key pressed yet
         d.work(5 * kMinute);
     },
     "sleep"},
    {"a retitle half a second before the lid closes, a key pressed as the machine wakes",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.focus(kMail, "Inbox (4)", d.now() - 500);
         d.sleep(kHour);
         d.work(5 * kMinute);
     },
     "sleep"},
    {"a long mixed day",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(25 * kMinute);
         d.reads(3 * kMinute, {{kMinute, kMail, "Inbox (4)"}});
         d.focus(kCode, "main.cpp");
         d.work(40 * kMinute);  // past the cut
         d.away(25 * kMinute, {{2 * kMinute, kMail, "Inbox (5)"},
                               {4 * kMinute, "reminder.exe", "Standup in 5 minutes"}});
         d.focus(kCode, "main.cpp");
         d.work(28 * kMinute);
         d.reads(4 * kMinute);  // the cut is due in here, and the person locks after it
         d.locked(45 * kMinute);
         d.work(30 * kMinute);
         d.jump(2 * kMinute);
         d.reads(6 * kMinute + 30 * kSecond, {{2 * kMinute, kMail, "Inbox (6)"}});
         d.work(20 * kMinute);
         d.away(6 * kMinute);
         d.method("tracking.pause");
         d.away(15 * kMinute);
         d.method("tracking.resume");
         d.work(20 * kMinute);
         d.focus(kMail, "Inbox (7)", d.now() - 500);
         d.sleep(kHour);
         d.away(2 * kSecond);
         d.work(30 * kMinute);
         d.shell = 4;  // presenting: no away time
         d.focus("powerpnt.exe", "Deck");
         d.work(5 * kMinute);
         d.reads(20 * kMinute, {{4 * kMinute, "powerpnt.exe", "Deck - slide 2"},
                                {12 * kMinute, "powerpnt.exe", "Deck - slide 3"}});
         d.shell.reset();
         d.focus(kCode, "main.cpp");
         d.work(15 * kMinute);
         d.reads(3 * kMinute, {{kMinute, kMail, "Inbox (8)"}});
         d.locked(10 * kMinute);
         d.work(15 * kMinute);
         d.away(5 * kMinute + 30 * kSecond);
         d.sleep(8 * kHour);
         d.away(2 * kSecond);  // woken by the update that quits it
     }},
    // Quiet (busy, full screen, presenting) only postpones: the time after the last input is
    // work once the person comes back, and away from the last input when the stretch ends
    // without them.
    {"a full-screen video six minutes into an absence, nobody back until after it",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.away(6 * kMinute);
         d.shell = 3;
         d.focus("vlc.exe", "Film");
         d.away(10 * kMinute);
         d.shell.reset();
         d.away(10 * kMinute);
         d.work(5 * kMinute);
     },
     "idle"},
    {"working full screen, gone until the screen locks by policy",
     [](Day& d) {
         d.shell = 3;
         d.focus("acad.exe", "Plan.dwg");
         d.work(10 * kMinute);
         d.away(10 * kMinute);
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     },
     "lock"},
    {"presenting for over an hour without input, two half-hour cuts, back at the keyboard",
     [](Day& d) {
         d.shell = 4;
         d.focus("powerpnt.exe", "Deck");
         d.work(10 * kMinute);
         d.reads(65 * kMinute);
         d.work(5 * kMinute);
     }},
    // Quiet that ends by itself: from its end the person gets the patience of any stretch
    // without input. Back within it, the quiet stretch was theirs; not back, it ends away from
    // the last input, and nothing is made up for the video that played to nobody.
    {"a 40-minute video full screen, the mouse moved 20 s after it ends",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.focus("vlc.exe", "Training");
         d.quiet_until_it_ends(40 * kMinute, 3);
         d.back_after(20 * kSecond);
         d.work(5 * kMinute);
     }},
    {"a 40-minute video full screen, nobody there when it ends",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.focus("vlc.exe", "Training");
         d.quiet_until_it_ends(40 * kMinute, 3);
         d.away(20 * kMinute);
         d.work(5 * kMinute);
     }},
    {"a presentation that ends by itself, back at the keyboard a minute later",
     [](Day& d) {
         d.shell = 4;
         d.focus("powerpnt.exe", "Deck");
         d.work(5 * kMinute);  // with a clicker, then the slides move on by their timings
         d.quiet_until_it_ends(25 * kMinute, 4, {{12 * kMinute, "powerpnt.exe", "Deck - slide 2"}});
         d.focus("powerpnt.exe", "Deck - PowerPoint");  // the show ends into the editor
         d.back_after(kMinute);
         d.work(5 * kMinute);
     }},
    {"a presentation that ends by itself, nobody there",
     [](Day& d) {
         d.shell = 4;
         d.focus("powerpnt.exe", "Deck");
         d.work(5 * kMinute);  // with a clicker, then the slides move on by their timings
         d.quiet_until_it_ends(25 * kMinute, 4, {{12 * kMinute, "powerpnt.exe", "Deck - slide 2"}});
         d.focus("powerpnt.exe", "Deck - PowerPoint");
         d.away(20 * kMinute);
         d.work(5 * kMinute);
     },
     "idle"},
    {"a full-screen course closed by its timer, back at the editor three minutes later",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.focus("course.exe", "Safety training");
         d.quiet_until_it_ends(15 * kMinute, 3);
         d.focus(kCode, "main.cpp");  // the window behind it is in front again
         d.back_after(3 * kMinute);
         d.work(5 * kMinute);
     }},
    {"a full-screen course closed by its timer, nobody there",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.focus("course.exe", "Safety training");
         d.quiet_until_it_ends(15 * kMinute, 3);
         d.focus(kCode, "main.cpp");
         d.away(20 * kMinute);
         d.work(5 * kMinute);
     }},
    {"a full-screen course closed by its timer, the screen locked by policy five minutes on",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.focus("course.exe", "Safety training");
         d.quiet_until_it_ends(15 * kMinute, 3);
         d.focus(kCode, "main.cpp");
         d.away(5 * kMinute);
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     }},
    // A session end is not the person: only the idle clock tells input.
    {"an end of session three minutes into an absence, cancelled, the screen locked by policy "
     "later",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.away(3 * kMinute);
         d.sessions->push(platform::session_event::SessionEnd);  // refused by an open program
         d.away(150 * kSecond);
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     },
     "shutdown"},
    {"an end of session three minutes into reading, cancelled, back at the keyboard before the "
     "lock",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         const std::int64_t from = d.now();
         d.ticks(3 * kMinute, false);
         d.record(from, d.now());
         d.sessions->push(platform::session_event::SessionEnd);
         d.reads(150 * kSecond);
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     },
     "shutdown"},
    // A start knows the last input from the idle clock, and opens the window in front unless
    // the person is away.
    {"killed two minutes into an absence, started again a minute later, a retitle, the screen "
     "locked by policy five minutes into the absence",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.away(2 * kMinute);
         d.pass(kMinute);  // killed, and down for a minute
         d.start_again(kMail, "Inbox (3)");
         d.away(2 * kMinute, {{30 * kSecond, kMail, "Inbox (4)"}});
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     },
     "crash"},
    {"killed two minutes into reading, started again a minute later, a retitle, back at the "
     "keyboard in time",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.away(2 * kMinute);  // reading: what the killed agent held back goes with it
         d.pass(kMinute);
         d.start_again(kMail, "Inbox (3)");
         d.reads(3 * kMinute, {{90 * kSecond, kMail, "Inbox (4)"}});
         d.work(5 * kMinute);
     },
     "crash"},
    {"quit and started again by an update while working on in the same window",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.quit();
         d.pass(30 * kSecond);
         d.idle->input();
         d.start_again(kCode, "main.cpp");
         d.work(20 * kMinute);
     },
     "shutdown"},
    {"quit and started again by an update while reading, back at the keyboard in time",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.quit();
         d.pass(30 * kSecond);
         d.start_again(kCode, "main.cpp");
         d.reads(6 * kMinute);
         d.work(5 * kMinute);
     },
     "shutdown"},
    // A sleep between a start and its first tick began as the loop started, and a wake with
    // nobody there waits for the person whatever the start would open.
    {"started again by an update as the lid closes, woken with nobody there, locked by policy",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.quit();
         d.idle->input();  // typing on as the update starts the agent
         d.start_again(kMail, "Inbox (3)");
         d.sleep(3 * kMinute);   // before the loop's first tick
         d.away(150 * kSecond);  // the lock screen comes 5.5 minutes after the last input
         d.locked(20 * kMinute);
         d.work(5 * kMinute);
     },
     "shutdown"},
    {"started again by an update as the lid closes, a timer wake that sleeps again",
     [](Day& d) {
         d.focus(kMail, "Inbox (3)");
         d.work(10 * kMinute);
         d.quit();
         d.idle->input();
         d.start_again(kMail, "Inbox (3)");
         d.sleep(3 * kMinute);
         d.away(2 * kMinute);
         d.sleep(kHour);
         d.work(5 * kMinute);
     },
     "shutdown"},
    // A start while the screen is locked is locked out until the unlock, whatever the watcher
    // finds in front and whatever input the lock screen takes.
    {"started again by an update while the screen is locked, the password typed three minutes "
     "on",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sessions->push(platform::session_event::Lock);
         d.away(kMinute);
         d.quit();
         d.start_again(kCode, "main.cpp", true);  // the window behind the lock screen
         d.away(3 * kMinute);
         d.ticks(20 * kSecond, true);  // at the lock screen
         d.sessions->push(platform::session_event::Unlock);
         d.work(5 * kMinute);
     },
     "lock"},
    // Quit sees what the capture loop would see first.
    {"quit in the first seconds after a wake",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sleep(kHour);
         d.pass(1'500);
         d.quit();
     },
     "sleep"},
    {"quit in the first seconds after a wake, a key pressed as it woke",
     [](Day& d) {
         d.focus(kCode, "main.cpp");
         d.work(10 * kMinute);
         d.sleep(kHour);
         d.idle->input();
         const std::int64_t from = d.now();
         d.pass(1'500);
         d.record(from, d.now());
         d.quit();
     },
     "sleep"},
};

TEST(CaptureRecord, WhatIsStoredIsWhatHappened) {
    for (const auto& scenario : kScenarios) {
        SCOPED_TRACE(scenario.what);
        Day d;
        scenario.run(d);
        if (!d.quitting && !scenario.crash) d.quit();
        const auto rows = d.restart();
        ASSERT_FALSE(rows.empty());
        expect_truthful(rows, d.worked, d.skipped,
                        2 * kSecond * static_cast<std::int64_t>(d.worked.size()));
        if (scenario.first_reason) {
            EXPECT_EQ(rows.front().reason, scenario.first_reason);
        }
    }
}

}  // namespace
}  // namespace quorvel::agent
