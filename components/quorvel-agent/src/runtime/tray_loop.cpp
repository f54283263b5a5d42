#include "quorvel/agent/runtime/tray_loop.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/platform/environment.hpp"

namespace quorvel::agent::tray_loop {

namespace fs = std::filesystem;
namespace log = core::log;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::tray_loop";

// The first shell name beside the agent that is a file; none when there is none.
std::optional<fs::path> find_shell(const fs::path& folder) {
    for (std::string_view name : kShellNames) {
        std::error_code ec;
        fs::path candidate = folder / core::path_from_utf8(name);
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

platform::TrayStatus tray_status(State& state) {
    if (state.manual_mode()) return kManual;
    if (state.is_paused()) return kPaused;
    return kRecording;
}

std::string_view tooltip(platform::TrayStatus status) {
    switch (status) {
        case kPaused:
            return "Quorvel \xe2\x80\x94 paused";
        case kManual:
            return "Quorvel \xe2\x80\x94 manual";
        case kSignedOut:
            return "Quorvel \xe2\x80\x94 not tracking, sign in";
        default:
            return "Quorvel \xe2\x80\x94 tracking";
    }
}

std::optional<Request> state_request(platform::TrayStatus status) {
    const auto request = [](std::string method, core::json::Value params) {
        return Request{"2.0", 0, std::move(method), std::move(params)};
    };
    switch (status) {
        case kRecording:
            return request("tracking.pause", core::json::Value::object());
        case kPaused:
            return request("tracking.resume", core::json::Value::object());
        case kManual:
            return request("tracking.setMode", core::json::Value{{"mode", "automatic"}});
        default:
            return std::nullopt;
    }
}

Options default_options() {
    return Options{platform::environment::current_exe, [](int status) {
                       // Other tasks and threads are left running: only the log must drain.
                       log::shutdown();
                       std::_Exit(status);
                   }};
}

Loop::Loop(std::shared_ptr<State> state, std::shared_ptr<platform::Tray> tray,
           asio::any_io_executor blocking, Options options)
    : state_(std::move(state)),
      tray_(std::move(tray)),
      blocking_(std::move(blocking)),
      options_(std::move(options)) {}

asio::awaitable<void> Loop::tick() {
    for (platform::TrayCommand command : tray_->drain()) {
        if (command == 0) {
            open_shell();
        } else if (command == 1) {
            // Read afresh for each click: two clicks in one tick pause, then resume.
            const platform::TrayStatus status = tray_status(*state_);
            if (const auto request = state_request(status)) {
                // The click is the person's input, which a pause must not hide: it counts before
                // a pause, for the stretch the pause ends at the click, and after the item turns
                // recording on. A client's request over the pipe is no click, and the idle clock
                // alone tells whether anyone was there. The capture loop sends the request
                // between the two.
                const capture::Mark at{state_->now_ms(), state_->capture_clock()};
                capture_loop::Loop* capture = options_.capture.get();
                // The answer does not matter: the next status change shows what happened. The
                // handler captures only references (GCC 12 may destroy a temporary of the
                // co_await expression twice).
                State& state = *state_;
                co_await on_pool(blocking_, [&state, &request, &at, &capture] {
                    auto send = [&state, &request] { handlers::handle(state, *request); };
                    if (capture != nullptr) {
                        capture->tray_click(at, send);
                    } else {
                        send();
                    }
                });
            } else {
                open_shell();
            }
        } else {
            quit();
            if (stopped_) co_return;
        }
    }
    for (Notification& n : state_->take_notifications())
        tray_->notify(n.title, n.body);
    const platform::TrayStatus status = tray_status(*state_);
    if (last_sent_ != status) {
        tray_->set_tooltip(tooltip(status));
        tray_->set_state(status);
        last_sent_ = status;
    }
}

void Loop::open_shell() {
    std::lock_guard lock(child_lock_);
    if (child_) {
        if (child_->running()) {
            log::debug(kTarget, "the shell is already running");
            return;
        }
        child_.reset();
    }
    const auto own = options_.own_exe ? options_.own_exe() : std::nullopt;
    const auto shell = own ? find_shell(own->parent_path()) : std::nullopt;
    if (!shell) {
        log::warn(kTarget, "no shell executable beside the agent; nothing to open");
        return;
    }
    auto started = platform::start_child(*shell);
    if (!started) {
        log::error(kTarget, "could not start the shell",
                   {{"e", started.error().display()}, {"path", core::path_to_utf8(*shell)}});
        return;
    }
    child_ = std::move(started).value();
}

void Loop::quit() {
    // The capture loop ends recording at the click, reading first what it has not read yet (a
    // sleep queued before the click ends the segment where the sleep began), and stores every
    // row it leaves, once, after a flush of its own under way.
    if (options_.capture) {
        if (auto flushed = options_.capture->quit()) {
            log::info(kTarget, "flushed on quit", {{"segments", *flushed}});
        } else {
            log::error(kTarget, "could not flush on quit; that time is lost",
                       {{"e", flushed.error().text()}});
        }
    }
    log::info(kTarget, "quit from the tray");
    options_.exit(0);
    stopped_ = true;
}

namespace {

// Older Asio cannot tell which traits a signature of an error code alone takes.
using Changes = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Forgets the wakes when the loop ends, so nothing sends to a channel whose loop is gone.
struct WakeSet {
    State& state;
    platform::Tray& tray;
    bool clicks;
    ~WakeSet() {
        state.tray.wake.set(nullptr);
        if (clicks) tray.wake_on_command({});
    }
};

}  // namespace

asio::awaitable<void> run(std::shared_ptr<State> state, std::shared_ptr<platform::Tray> tray,
                          asio::any_io_executor blocking, Sleep sleep, Options options) {
    // The loop sleeps until what the tray shows may have changed or, where the tray tells of
    // its clicks, until one comes. One change waiting is enough; the tick takes everything
    // there is. A tray clicked without a word is looked at every kPeriod.
    auto changes = std::make_shared<Changes>(co_await asio::this_coro::executor, 1);
    const auto wake = [changes] { changes->try_send(asio::error_code{}, true); };
    platform::Tray& shown = *tray;
    const bool clicks = tray->clickable() && tray->wake_on_command(wake);
    Loop loop(state, std::move(tray), std::move(blocking), std::move(options));
    if (shown.clickable() && !clicks) {
        while (!loop.stopped()) {
            co_await sleep(kPeriod);
            co_await loop.tick();
        }
        co_return;
    }
    state->tray.wake.set(wake);
    const WakeSet forget{*state, shown, clicks};
    while (!loop.stopped()) {
        co_await loop.tick();
        asio::error_code ec;
        co_await changes->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
}

}  // namespace quorvel::agent::tray_loop
