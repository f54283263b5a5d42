#pragma once
// The capture loop: every 2 s it reads input and session events, keeps the input timeline,
// resolves foreground windows, feeds the segmenter and flushes to the store.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvel/agent/state.hpp"
#include "quorvel/agent/tasks.hpp"
#include "quorvel/capture/records.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::agent::capture_loop {

// The platform objects the loop is given; it uses the first five.
struct Platform {
    std::shared_ptr<platform::WindowWatcher> watcher;
    std::shared_ptr<platform::IdleClock> idle;
    std::shared_ptr<platform::SessionEvents> sessions;
    std::shared_ptr<platform::Probes> probes;
    std::shared_ptr<platform::AppInfo> app_info;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::Tray> tray;
    std::shared_ptr<platform::CredentialStore> credentials;
    // The shell's notification state (busy, full screen, presenting); none when unknown.
    std::function<std::optional<int>()> notification_state;
};

inline constexpr std::uint8_t kPlanPage = 0;
inline constexpr std::uint8_t kPlanSelection = 1;
inline constexpr std::uint8_t kPlanScreen = 2;
inline constexpr std::uint8_t kPlanNone = 255;

struct Resolution {
    bool found = false;     // the window has a text plan
    bool excluded = false;  // the user excluded it
};

capture::Sample to_sample(const platform::ForegroundChange& change);
bool may_read_screen_text(State& state, const capture::Sample& sample);
std::uint8_t screen_text_plan(State& state, const capture::Sample& sample,
                              platform::Probes& probes);
// Reads the browser address and a better title where the window's own says nothing, then
// checks the exclusions.
Resolution resolve_foreground(State& state, capture::Sample& sample, platform::Probes& probes);
// The line of recognised screen text that best names the window, if any.
std::optional<std::string> choose_screen_line(const platform::ScreenText& lines,
                                              const capture::Sample& sample);
// How long until the next re-read of a window whose text did not change.
std::int64_t reread_delay(std::uint8_t plan, std::uint32_t retries);

class Loop {
  public:
    Loop(std::shared_ptr<State> state, Platform platform);
    // One tick, with the wall clock and capture clock read from State.
    void tick();

  private:
    struct Observation {
        capture::Sample raw;
        std::int64_t deadline = 0;
        std::uint32_t retries = 0;
    };
    struct IdleSnapshot {
        std::string exe_name;
        std::string display_name;
        std::string title;
        std::optional<std::string> url;
        std::int64_t since = 0;
    };
    bool session_events(std::int64_t now, std::uint64_t clock);
    void after_call(const IdleSnapshot& snap, std::int64_t now);
    void observe_app_icon(const platform::ForegroundChange& change, std::int64_t now);
    void store_pending_icons();
    void flush_after_tick();

    std::shared_ptr<State> state_;
    Platform p_;
    bool recording_;
    std::optional<Observation> current_;
    std::optional<IdleSnapshot> idle_snapshot_;
    std::map<std::string, std::int64_t> icon_attempts_;
    std::map<std::string, std::vector<std::uint8_t>> pending_icons_;
};

// The task: a tick every 2 s, for ever.
asio::awaitable<void> run(std::shared_ptr<State> state, Platform platform, Sleep sleep);

}  // namespace quorvel::agent::capture_loop
