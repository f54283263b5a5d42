#pragma once
// The service objects through which the agent reaches the operating system. Start-up builds
// each once and hands them on; every operation may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvel/platform/error.hpp"
#include "quorvel/platform/records.hpp"

namespace quorvel::platform {

class WindowWatcher {
  public:
    virtual ~WindowWatcher() = default;
    // Every queued change, oldest first; empty when none.
    virtual std::vector<ForegroundChange> drain() = 0;
    // The latest change ever seen; draining does not clear it.
    virtual std::optional<ForegroundChange> current() = 0;
};

class IdleClock {
  public:
    virtual ~IdleClock() = default;
    // Milliseconds since the last keyboard or mouse input; 0 when the system cannot tell.
    virtual std::uint32_t idle_ms() = 0;
};

// The shell's notification state, as the shell numbers it: 1 no user present, 2 busy, 3 a
// full-screen Direct3D program, 4 presentation mode, 5 accepting notifications, 6 quiet time
// after a first logon, 7 a Store app full screen.
class NotificationState {
  public:
    virtual ~NotificationState() = default;
    // None when the query fails or the system has no such state.
    virtual std::optional<int> current() = 0;
};

class SessionEvents {
  public:
    virtual ~SessionEvents() = default;
    // Every queued session event code, oldest first.
    virtual std::vector<std::uint8_t> drain() = 0;
    // The last segment is closed and flushed: lets a waiting end of session go on.
    virtual void confirm_end_session() = 0;
    // Whether the session is locked now, asked of the system. The codes give only changes, and
    // the agent may start while it is locked. None when the system cannot tell.
    virtual std::optional<bool> locked() { return std::nullopt; }
};

class Probes {
  public:
    virtual ~Probes() = default;
    virtual PResult<std::optional<std::string>> address_bar(WindowHandle hwnd) = 0;
    virtual PResult<std::optional<std::string>> document_address(WindowHandle hwnd) = 0;
    // Answered at once on the caller's thread.
    virtual bool is_chromium(WindowHandle hwnd) = 0;
    virtual PResult<std::optional<std::string>> outlook_subject(WindowHandle hwnd) = 0;
    virtual PResult<std::optional<ScreenText>> screen_text(WindowHandle hwnd) = 0;
    virtual PResult<std::optional<std::string>> shell_address(WindowHandle hwnd) = 0;
};

class Autostart {
  public:
    virtual ~Autostart() = default;
    virtual PResult<bool> is_enabled() = 0;
    virtual PResult<> set_enabled(bool on) = 0;
};

class AppInfo {
  public:
    virtual ~AppInfo() = default;
    virtual PResult<AppIdentity> describe(std::uint32_t pid) = 0;
    // PNG bytes of the program's icon; never an error.
    virtual std::optional<std::vector<std::uint8_t>> icon_png(WindowHandle hwnd) = 0;
};

class Tray {
  public:
    virtual ~Tray() = default;
    // Every queued command byte, oldest first.
    virtual std::vector<TrayCommand> drain() = 0;
    virtual void set_tooltip(std::string_view text) = 0;
    virtual void set_state(TrayStatus status) = 0;
    virtual void notify(std::string_view title, std::string_view body) = 0;
    // False for a tray that is never clicked: drain never gives anything, so there is nothing
    // to look for between changes of what it shows.
    virtual bool clickable() const { return true; }
    // Has `wake` run, on any thread, after each command queued from now on, so that a loop
    // waits for clicks instead of looking for them; an empty one ends that. False where the tray
    // cannot tell: a loop then looks every so often.
    virtual bool wake_on_command(std::function<void()> wake) {
        (void)wake;
        return false;
    }
};

// A tray that shows nothing and is never clicked.
class NullTray final : public Tray {
  public:
    std::vector<TrayCommand> drain() override { return {}; }
    bool clickable() const override { return false; }
    void set_tooltip(std::string_view) override {}
    void set_state(TrayStatus) override {}
    void notify(std::string_view, std::string_view) override {}
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // No value when the key was never stored.
    virtual PResult<std::optional<std::string>> get(std::string_view key) = 0;
    virtual PResult<> set(std::string_view key, std::string_view value) = 0;
    // Deleting a key that is not there succeeds.
    virtual PResult<> remove(std::string_view key) = 0;
};

// Outcome of one read or write on a stream.
struct IoResult {
    std::error_code ec;
    std::size_t bytes = 0;
};

// One connected client (or, in a client, the connection to the agent). Dropping it closes the
// connection. A peer that went away shows as asio::error::eof or a broken/reset connection.
class IpcStream {
  public:
    virtual ~IpcStream() = default;
    virtual asio::awaitable<IoResult> read(std::span<std::uint8_t> buffer) = 0;
    virtual asio::awaitable<IoResult> write(std::span<const std::uint8_t> data) = 0;
    virtual asio::awaitable<std::error_code> flush() = 0;
    virtual asio::awaitable<std::error_code> shutdown() = 0;
    // Not vectored unless a stream says so: writes the first non-empty buffer only.
    virtual asio::awaitable<IoResult> write_vectored(
        std::span<const std::span<const std::uint8_t>> buffers) {
        for (auto b : buffers) {
            if (!b.empty()) co_return co_await write(b);
        }
        co_return IoResult{};
    }
    virtual bool is_write_vectored() const { return false; }
    // Whether the peer has closed its end for good, as far as can be told without reading: a
    // request it left behind need not be answered. False when the stream cannot tell, and for
    // a peer that only stopped writing.
    virtual bool peer_closed() { return false; }
    // Whether start_write may be called, from any thread, while no other operation of this
    // stream runs.
    virtual bool writes_from_any_thread() const { return false; }
    // Starts writing all of `bytes` on the calling thread and calls `done` on the stream's own
    // executor once they are written or the write failed.
    virtual void start_write(std::string bytes, std::function<void(std::error_code)> done) {
        (void)bytes;
        done(std::make_error_code(std::errc::operation_not_supported));
    }
};

class PipeListener {
  public:
    virtual ~PipeListener() = default;
    // Waits for the next client and keeps one instance pending for the one after it.
    virtual asio::awaitable<PResult<std::unique_ptr<IpcStream>>> accept() = 0;
    virtual std::string endpoint() const = 0;
    // Gives the endpoint up at a start that was refused, and takes away what claiming it made
    // (a socket file, its lock, the folders made for them) as far as nothing else was put there
    // since: the refused start leaves things as it found them. Nothing is accepted afterwards.
    virtual void withdraw() {}
};

}  // namespace quorvel::platform
