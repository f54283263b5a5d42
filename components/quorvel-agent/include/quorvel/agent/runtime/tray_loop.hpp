#pragma once
// The tray loop: at each click and each change of what the tray shows (every 120 ms instead for a
// tray that is clicked but cannot tell of its clicks) it acts on the tray's clicks, hands queued
// notifications to the tray and keeps the tooltip and menu in step with the tracking state.
// It also starts the desktop shell and carries out quit.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/agent/methods/request.hpp"
#include "quorvel/platform/child_process.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::agent::tray_loop {

inline constexpr std::chrono::milliseconds kPeriod{120};

// The tray status bytes.
inline constexpr platform::TrayStatus kRecording = 0;
inline constexpr platform::TrayStatus kPaused = 1;
inline constexpr platform::TrayStatus kManual = 2;
inline constexpr platform::TrayStatus kSignedOut = 3;

// Manual when manual mode is on, else paused when paused, else recording. Tracking does not
// wait for a sign-in, so this never gives kSignedOut.
platform::TrayStatus tray_status(State& state);
// "Quorvel — tracking", "Quorvel — paused", "Quorvel — manual", "Quorvel — not tracking, sign
// in" (U+2014 with a space on each side).
std::string_view tooltip(platform::TrayStatus status);
// What the menu's state item asks of the method table in a status (id 0); none for
// kSignedOut, where the item opens the shell.
std::optional<Request> state_request(platform::TrayStatus status);

// The shell's file names, looked for in this order beside the agent's executable.
inline constexpr std::string_view kShellNames[] = {"Quorvel.exe", "quorvel-shell.exe", "Quorvel",
                                                   "quorvel-shell"};

struct Options {
    // The agent's own path; the shell is looked for beside it.
    std::function<std::optional<std::filesystem::path>()> own_exe;
    // Ends the process with a status; by default drains the log and exits at once.
    std::function<void(int)> exit;
    // The capture loop, which quit asks to end recording and store what it leaves, and which
    // takes a click on the state item as the person's input; none where nothing records.
    std::shared_ptr<capture_loop::Loop> capture;
};

// The agent's: its own executable and the immediate exit.
Options default_options();

class Loop {
  public:
    Loop(std::shared_ptr<State> state, std::shared_ptr<platform::Tray> tray,
         asio::any_io_executor blocking, Options options = default_options());

    // One tick: the clicks in order, then the notifications, then the status when it changed.
    asio::awaitable<void> tick();
    // Starts the shell unless the one started before still runs.
    void open_shell();
    // Asks the capture loop to end recording and store what it leaves, and waits; logs and
    // exits with 0. Where the exit returns (a test's), the loop stops instead.
    void quit();
    // True once quit ran with an exit that returned.
    bool stopped() const { return stopped_; }

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<platform::Tray> tray_;
    asio::any_io_executor blocking_;
    Options options_;
    std::optional<platform::TrayStatus> last_sent_;
    std::mutex child_lock_;
    std::unique_ptr<platform::ChildProcess> child_;
    bool stopped_ = false;
};

// The task: waits 120 ms, runs a tick, and repeats for the life of the process. A tray that is
// never clicked gets a tick at once and then one after each State::tray_changed.
asio::awaitable<void> run(std::shared_ptr<State> state, std::shared_ptr<platform::Tray> tray,
                          asio::any_io_executor blocking, Sleep sleep,
                          Options options = default_options());

}  // namespace quorvel::agent::tray_loop
