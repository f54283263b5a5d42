#pragma once
// The loopback redirect of a calendar sign-in: a listening socket on 127.0.0.1 that waits for the
// browser to come back with the authorisation code, answers it with a small page, and the
// record of how the attempt ended.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "quorvel/calendar/http.hpp"
#include "quorvel/core/result.hpp"

namespace quorvel::calendar {

// The outcome of one connection attempt, kept by flow id until the agent ends.
struct ConnectFlow {
    enum class Status : std::uint8_t { Waiting = 0, Done = 1, Failed = 2 };
    Status status = Status::Waiting;
    std::string account_id;  // when done
    std::string message;     // when failed

    static ConnectFlow waiting() { return {}; }
    static ConnectFlow done(std::string account_id) {
        return {Status::Done, std::move(account_id), {}};
    }
    static ConnectFlow failed(std::string message) {
        return {Status::Failed, {}, std::move(message)};
    }
    friend bool operator==(const ConnectFlow&, const ConnectFlow&) = default;
};

namespace loopback {

inline constexpr std::string_view kConnectedPage =
    "<!doctype html><meta charset=utf-8><title>Quorvel</title><body style=\"font:16px "
    "system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 "
    "1em;color:#2B0D1F;background:#FFF7F2\"><h1 style=\"font-weight:400\">Your calendar is "
    "connected.</h1><p>You can close this tab and go back to Quorvel.</p></body>";
inline constexpr std::string_view kDeniedPage =
    "<!doctype html><meta charset=utf-8><title>Quorvel</title><body style=\"font:16px "
    "system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 "
    "1em;color:#2B0D1F;background:#FFF7F2\"><h1 style=\"font-weight:400\">Quorvel was not given "
    "access.</h1><p>Nothing was connected. You can close this tab, and try again from Quorvel "
    "whenever you like.</p></body>";
inline constexpr std::string_view kWrongRequestPage =
    "<!doctype html><meta charset=utf-8><title>Quorvel</title><body style=\"font:16px "
    "system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 1em\"><p>This is not the "
    "sign-in Quorvel is waiting for.</p></body>";

// The whole answer: status line, the four headers and the page.
std::string reply(int status, std::string_view page);

// "http://127.0.0.1:{port}" for Google, "http://localhost:{port}" for Microsoft.
std::string redirect_address(Provider p, std::uint16_t port);

// IPv4 127.0.0.0/8 or IPv6 ::1.
bool is_loopback(const asio::ip::address& peer);

// The target of a "GET " request line in a request head (invalid UTF-8 replaced); empty for
// any other request.
std::string request_target(std::string_view head);

// What the listener makes of one request target.
struct Verdict {
    enum class Kind : std::uint8_t { WrongRequest, NotFound, Denied, Code };
    Kind kind = Kind::WrongRequest;
    std::string code;  // with Kind::Code
    // 400, 404 or 200.
    int status() const;
    std::string_view page() const;
};
Verdict judge(std::string_view target, std::string_view expected_state);

// How a wait ended without a code.
struct WaitFailure {
    enum class Kind : std::uint8_t { TimedOut, Denied, ListenFailed };
    Kind kind = Kind::TimedOut;
    std::string detail;  // the system's error text of a listen failure
    // The sentence recorded in the connect flow.
    std::string message() const;
};

// The one conversion of a wait's failure to the general error: the sentence, with Denied as
// Denied and the rest as Unavailable.
core::Error to_core(const WaitFailure& e);

// How long one connection may take to send its request head, and again to take the answer.
inline constexpr std::chrono::milliseconds kHeadTime{2000};
// Connections served side by side; more wait in the backlog until one ends.
inline constexpr std::size_t kMostConnections = 16;

// The listening socket of one attempt: 127.0.0.1, a port the system picks, backlog 128,
// non-blocking. Closed when dropped.
class Listener {
  public:
    // The socket on `executor`, which `wait` must run on: a strand where several threads run
    // the executor. A failure carries the system's error text; nothing stays open.
    static core::Res<Listener> bind(const asio::any_io_executor& executor);

    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    std::uint16_t port() const;

    // Accepts connections until one brings the expected state with a code (returned) or an
    // error parameter, or `limit` passes on the monotonic clock, whatever is being served then.
    // Connections are served side by side, each for at most kHeadTime to send its head (what
    // came by then is judged) and kHeadTime to take its answer, so no peer holds up another.
    // Connections from outside the machine are closed unanswered; every other request is
    // answered and closed. Holds no thread while it waits; closes the socket when it ends.
    asio::awaitable<core::Result<std::string, WaitFailure>> wait(std::string_view expected_state,
                                                                 std::chrono::milliseconds limit);

    struct Impl;

  private:
    explicit Listener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace loopback
}  // namespace quorvel::calendar
