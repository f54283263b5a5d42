#pragma once
// The agent's side of calendars: the credential of an account, the access-token cache, reading
// accounts into the store, the periodic reading task and the thread that finishes a sign-in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/calendar/http.hpp"
#include "quorvel/calendar/loopback.hpp"
#include "quorvel/db/calendar.hpp"

namespace quorvel::agent::calendar {

namespace cal = ::quorvel::calendar;

inline constexpr std::string_view kLogTarget = "quorvel_agent::calendar";
inline constexpr std::string_view kNoSecretStore =
    "This computer has nowhere safe to keep a calendar sign-in.";

// "calendar." and the account id: only ever a credential name.
std::string secret_key(std::string_view account_id);
// The platform's credential store, or the sentence that there is none.
core::Res<std::shared_ptr<platform::CredentialStore>> secret_store(State& state);
// A counted reference to the provider object; State's lock is released on return.
std::shared_ptr<cal::CalendarProvider> provider_of(State& state);
// The ids of the configured providers, "google" before "microsoft".
std::vector<std::string> providers(const cal::CalendarProvider& provider);

// Yesterday's start to the start of the day after tomorrow, local time.
std::pair<std::int64_t, std::int64_t> read_window(std::int64_t now);
// Reads every connected account over [from, to); failures are noted on their rows. The number
// read well, or the store's error when the accounts cannot be listed.
core::Res<std::size_t> read_all(State& state, std::int64_t from, std::int64_t to);
// Reads one account and replaces its stored events in [from, to): the number of events the
// provider gave.
cal::CalResult<std::size_t> read_account(State& state, const db::CalendarAccount& account,
                                         std::int64_t from, std::int64_t to);
// One run of the task: only while the user is active and some account is connected.
void read_tick(State& state);
// 60 s after start-up, then again 900 s after each run ends.
asio::awaitable<void> task(std::shared_ptr<State> state, asio::any_io_executor pool, Sleep sleep);

// Sign-ins waiting at once; one more is refused with kTooManySignIns.
inline constexpr std::size_t kMostSignIns = 8;
inline constexpr std::string_view kTooManySignIns =
    "Quorvel is already waiting for several calendar sign-ins. Finish one in the browser, or "
    "start again in five minutes.";

// One of the kMostSignIns places for a sign-in under way, given back when dropped.
class SignInSlot {
  public:
    // None when every place is taken.
    static std::optional<SignInSlot> take(State& state);
    SignInSlot(SignInSlot&& other) noexcept;
    SignInSlot& operator=(SignInSlot&&) = delete;
    ~SignInSlot();

  private:
    explicit SignInSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// What one sign-in owns while it runs.
struct ConnectAttempt {
    std::string state_value;  // the expected OAuth state
    std::string verifier;
    std::string redirect;
    std::string flow_id;
    cal::loopback::Listener listener;  // bound on the strand the attempt runs on
    cal::Provider provider = cal::Provider::Google;
    std::shared_ptr<cal::CalendarProvider> client;
    std::shared_ptr<State> state;
    std::chrono::milliseconds wait = std::chrono::minutes(5);
    std::optional<SignInSlot> slot;
};

// The body of one sign-in, a task on the listener's strand: waits for the browser without
// holding a thread, finishes the connection on `blocking` and records the outcome under the
// flow id.
asio::awaitable<void> connect_listener(ConnectAttempt attempt, asio::any_io_executor blocking);

// After a code arrived: the exchange, the account, its credential, its token and a first read
// of the last 14 days to tomorrow. The account id, or the sentence of the failure.
core::Res<std::string> finish_connection(State& state, const cal::CalendarProvider& client,
                                         cal::Provider provider, std::string_view code,
                                         std::string_view verifier, std::string_view redirect);

}  // namespace quorvel::agent::calendar
