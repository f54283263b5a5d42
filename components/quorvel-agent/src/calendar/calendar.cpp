/*
 * Reads events from connected calendar accounts into the store, and connects new accounts. Access
 * tokens are cached per account in state.calendar.tokens until they expire; otherwise a new one
 * comes from the refresh token kept in the platform credential store. task waits a minute, then
 * every fifteen minutes reads yesterday through tomorrow for connected accounts, on the pool,
 * while input is active. The token refresh and finish_connection both hold accounts_lock while
 * they check or write an account. connect_listener carries one sign-in from its redirect wait to a
 * CalendarFlow recorded under its flow id. SignInSlot bounds how many sign-ins run at once.
 */
#include "quorvel/agent/calendar/calendar.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/error.hpp"

namespace quorvel::agent::calendar {

namespace {

namespace log = core::log;
using cal::CalendarError;
using Kind = CalendarError::Kind;

constexpr std::string_view kSignInMissing =
    "The sign-in for this calendar is missing. Connect it again.";
// Only ever in the log: nothing is written for an account that is gone.
constexpr std::string_view kDisconnected = "the calendar was disconnected while it was read";

LocalDate add_days(LocalDate date, int days) {
    const LocalDate moved{std::chrono::sys_days(date) + std::chrono::days(days)};
    // A date pushed out of the valid range comes back unchanged instead of invalid.
    return moved.ok() ? moved : date;
}

// The cached access token while it lasts, else a new one from the stored refresh token; a
// rotated refresh token is written back.
cal::CalResult<std::string> access_token(State& state, const cal::CalendarProvider& client,
                                         cal::Provider provider, const std::string& account_id) {
    {
        auto tokens = state.calendar.tokens.lock();
        const auto it = tokens->find(account_id);
        // The cached token is used only while its expiry is strictly after now.
        if (it != tokens->end() && it->second.second > state.now_ms()) return it->second.first;
    }
    auto store = secret_store(state);
    // A missing credential store or a missing secret asks the user to reconnect. A failed read of
    // the secret counts as temporary.
    if (!store) return core::fail(CalendarError(Kind::Reconnect, std::string(kNoSecretStore)));
    const std::string key = secret_key(account_id);
    auto stored = (*store)->get(key);
    if (!stored) return core::fail(CalendarError(Kind::Temporary, stored.error().display()));
    if (!stored->has_value()) {
        return core::fail(CalendarError(Kind::Reconnect, std::string(kSignInMissing)));
    }
    auto grant = client.refresh(provider, **stored);
    if (!grant) return core::propagate(grant);
    // A disconnect while the refresh was under way removed the sign-in: it stays removed.
    std::lock_guard kept_apart(state.calendar.accounts_lock);
    {
        // Under accounts_lock the row is checked again after the refresh. If the account is gone,
        // the call fails with no secret written back and no token cached.
        auto s = state.store.lock();
        auto exists = db::calendar::calendar_account_exists(s->db, account_id);
        if (!exists) return core::fail(CalendarError(Kind::Temporary, exists.error().text()));
        if (!*exists) return core::fail(CalendarError(Kind::Temporary, std::string(kDisconnected)));
    }
    // The secret is rewritten only when the provider returned a refresh token that differs from
    // the stored one.
    if (grant->refresh_token && *grant->refresh_token != **stored) {
        if (auto kept = (*store)->set(key, *grant->refresh_token); !kept) {
            return core::fail(CalendarError(Kind::Temporary, kept.error().display()));
        }
    }
    state.calendar.tokens.lock()->insert_or_assign(
        account_id, std::pair{grant->access_token, grant->expires_at});
    return grant->access_token;
}

db::DbResult<std::vector<db::CalendarAccount>> accounts(State& state) {
    auto s = state.store.lock();
    return db::calendar::calendar_accounts(s->db);
}

}  // namespace

std::string secret_key(std::string_view account_id) {
    return "calendar." + std::string(account_id);
}

core::Res<std::shared_ptr<platform::CredentialStore>> secret_store(State& state) {
    auto store = state.host.credentials.get();
    if (!store) return core::fail(core::Error::unavailable(std::string(kNoSecretStore)));
    return store;
}

std::shared_ptr<cal::CalendarProvider> provider_of(State& state) {
    return state.calendar.provider.get();
}

std::vector<std::string> providers(const cal::CalendarProvider& provider) {
    std::vector<std::string> out;
    for (const auto p : cal::kProviders) {
        if (provider.is_configured(p)) out.emplace_back(cal::provider_id(p));
    }
    return out;
}

// Example: for a time on the 10th, the window runs from the start of the 9th to the end of the
// 11th, in local days.
std::pair<std::int64_t, std::int64_t> read_window(std::int64_t now) {
    const LocalDate today = local_date(now);
    return {day_bounds(add_days(today, -1)).first, day_bounds(add_days(today, 1)).second};
}

cal::CalResult<std::size_t> read_account(State& state, const db::CalendarAccount& account,
                                         std::int64_t from, std::int64_t to) {
    const auto provider = cal::parse_provider(account.provider);
    if (!provider) {
        // An unknown provider fails as Unreadable before any token is fetched.
        return core::fail(CalendarError(Kind::Unreadable, "unknown provider " + account.provider));
    }
    const auto client = provider_of(state);
    auto listed = [&]() -> cal::CalResult<std::vector<cal::CalendarEvent>> {
        auto token = access_token(state, *client, *provider, account.id);
        if (!token) return core::propagate(token);
        return client->list_events(*provider, *token, from, to);
    }();
    const std::int64_t now = state.now_ms();

    if (!listed) {
        const CalendarError& e = listed.error();
        const bool refused = e.kind() == Kind::Reconnect;
        // A Reconnect failure drops the cached token, so the next read asks for a new one. The
        // failure is also noted on the account row.
        if (refused) state.calendar.tokens.lock()->erase(account.id);
        auto s = state.store.lock();
        // The sentence on the row is a courtesy; the read has failed either way.
        (void)db::calendar::note_calendar_read_failure(s->db, account.id, refused, e.message(),
                                                       now);
        return core::fail(e);
    }

    std::vector<db::CalendarEventRow> rows;
    for (const auto& e : *listed) {
        // Keeps only events that overlap the window: they must start before to and end after from.
        // An event ending exactly at from is dropped.
        if (e.start < to && e.end > from) {
            rows.push_back(db::CalendarEventRow{account.id, e.id, e.title, e.start, e.end});
        }
    }
    auto s = state.store.lock();
    auto stored = db::calendar::store_calendar_read(s->db, account.id, from, to, rows, now);
    if (!stored) return core::fail(CalendarError(Kind::Temporary, stored.error().text()));
    // A false result means the account was removed during the read, so nothing is kept for it.
    if (!*stored) return core::fail(CalendarError(Kind::Temporary, std::string(kDisconnected)));
    // The count is of listed events, including any that fell outside the window.
    return listed->size();
}

core::Res<std::size_t> read_all(State& state, std::int64_t from, std::int64_t to) {
    auto all = accounts(state);
    if (!all) return core::propagate(all);
    std::size_t read = 0;
    for (const auto& account : *all) {
        // Only connected accounts are read. A failure on one is logged and does not stop the
        // others; the result counts the successes.
        if (account.state != "connected") continue;
        if (auto done = read_account(state, account, from, to); done) {
            ++read;
        } else {
            log::info(kLogTarget, "a calendar could not be read",
                      {{"provider", account.provider}, {"e", done.error().message()}});
        }
    }
    return read;
}

void read_tick(State& state) {
    // Calendars are read only while the input timeline is Active.
    if (state.capture.timeline.lock()->state != capture::InputState::Active) return;
    auto all = accounts(state);
    if (!all) return;
    const bool any =
        std::any_of(all->begin(), all->end(), [](const auto& a) { return a.state == "connected"; });
    // With no connected account, the window is never computed and nothing is read.
    if (!any) return;
    const auto [from, to] = read_window(state.now_ms());
    if (auto done = read_all(state, from, to); !done) {
        log::warn(kLogTarget, "could not read calendars", {{"e", done.error().text()}});
    }
}

asio::awaitable<void> task(std::shared_ptr<State> state, asio::any_io_executor pool, Sleep sleep) {
    const auto tick = [state] {
        read_tick(*state);
        return true;
    };
    // The first read comes 60 seconds after start, then one every 900 seconds. Each read blocks,
    // so it runs on the pool.
    co_await sleep(std::chrono::seconds(60));
    for (;;) {
        co_await on_pool(pool, tick);
        co_await sleep(std::chrono::seconds(900));
    }
}

core::Res<std::string> finish_connection(State& state, const cal::CalendarProvider& client,
                                         cal::Provider provider, std::string_view code,
                                         std::string_view verifier, std::string_view redirect) {
    auto grant = client.exchange_code(provider, code, verifier, redirect);
    if (!grant) return core::propagate(grant);
    // Without a refresh token, later reads would be impossible, so the connection is refused.
    if (!grant->refresh_token) {
        return core::fail(core::Error::denied(std::string(cal::display_name(provider)) +
                                              " did not let Quorvel keep reading the calendar. "
                                              "Try connecting again."));
    }
    const std::int64_t now = state.now_ms();
    const std::string_view id = cal::provider_id(provider);

    // The row, its sign-in and its token go in together: a disconnect comes before or after.
    std::unique_lock kept_apart(state.calendar.accounts_lock);
    // The same address at the same provider is the same account, connected again.
    std::optional<std::string> account_id;
    {
        // Reuse requires the same provider and an address on both sides that is equal. Accounts
        // without an address never match, so each such connection gets a new row.
        auto all = accounts(state);
        if (!all) return core::propagate(all);
        for (const auto& a : *all) {
            if (a.provider == id && a.address && grant->address && *a.address == *grant->address) {
                account_id = a.id;
                break;
            }
        }
    }
    if (!account_id) {
        // A new account gets a fresh id and a row before its secret is stored.
        account_id = state.new_id();
        auto s = state.store.lock();
        if (auto put =
                db::calendar::insert_calendar_account(s->db, *account_id, id, grant->address, now);
            !put) {
            return core::propagate(put);
        }
    }

    auto store = secret_store(state);
    if (!store) return core::propagate(store);
    // The refresh token is stored under secret_key, and the access token is cached so the first
    // read needs no refresh.
    if (auto kept = (*store)->set(secret_key(*account_id), *grant->refresh_token); !kept) {
        return core::propagate(kept);
    }
    state.calendar.tokens.lock()->insert_or_assign(
        *account_id, std::pair{grant->access_token, grant->expires_at});
    // The lock is released before the first read, which calls the provider and takes the store
    // lock itself.
    kept_apart.unlock();
    log::info(kLogTarget, "connected a calendar", {{"provider", id}});

    // A first read reaching back two weeks, so the recent past shows its meetings at once.
    const LocalDate today = local_date(now);
    // Two weeks back through the end of tomorrow.
    const std::int64_t from = day_bounds(add_days(today, -14)).first;
    const std::int64_t to = day_bounds(add_days(today, 1)).second;
    std::optional<std::string> first_read_error;
    if (auto all = accounts(state); !all) {
        first_read_error = all.error().text();
    } else {
        const auto it = std::find_if(all->begin(), all->end(),
                                     [&](const auto& a) { return a.id == *account_id; });
        if (it == all->end()) {
            first_read_error = "no such calendar";
        } else if (auto read = read_account(state, *it, from, to); !read) {
            first_read_error = read.error().message();
        }
    }
    // A failed first read is only logged. The connection still succeeds and returns the account
    // id.
    if (first_read_error) {
        log::warn(kLogTarget, "the first read of a newly connected calendar failed",
                  {{"e", *first_read_error}});
    }
    return *account_id;
}

std::optional<SignInSlot> SignInSlot::take(State& state) {
    // shared_from_this keeps the State alive for as long as the slot lives.
    auto self = state.shared_from_this();
    auto n = state.calendar.sign_ins.lock();
    // At kMostSignIns the call returns nothing and the count is left unchanged.
    if (*n >= kMostSignIns) return std::nullopt;
    ++*n;
    return SignInSlot(std::move(self));
}

// The moved-from slot is left with no state, so only one destructor decrements the count.
SignInSlot::SignInSlot(SignInSlot&& other) noexcept : state_(std::move(other.state_)) {}

SignInSlot::~SignInSlot() {
    if (state_) --*state_->calendar.sign_ins.lock();
}

asio::awaitable<void> connect_listener(ConnectAttempt attempt, asio::any_io_executor blocking) {
    // Named, not temporaries of the co_await expressions (see on_pool).
    auto waiting = attempt.listener.wait(attempt.state_value, attempt.wait);
    auto waited = co_await std::move(waiting);
    // The outcome starts as a failure and is replaced on both paths below.
    core::Res<std::string> outcome = core::fail(core::Error());
    if (!waited) {
        outcome = core::propagate(waited);
    } else {
        // The exchange, the store and the first read block: they run on the pool.
        // (In an optional: what crosses executors must have an empty state.)
        const std::string& code = *waited;
        const auto finish = [&attempt, &code] {
            return std::optional(finish_connection(*attempt.state, *attempt.client,
                                                   attempt.provider, code, attempt.verifier,
                                                   attempt.redirect));
        };
        // The exchange, the store and the first read run on the pool, and their result comes back
        // wrapped in an optional.
        auto finished = co_await on_pool(blocking, finish);
        outcome = std::move(*finished);
    }
    CalendarFlow flow =
        outcome ? CalendarFlow::done(*outcome) : CalendarFlow::failed(outcome.error().text());
    if (!outcome) {
        log::info(kLogTarget, "a calendar sign-in did not finish", {{"message", flow.message}});
    }
    // The flow is recorded under its id whether the sign-in succeeded or failed.
    attempt.state->calendar.flows.lock()->insert_or_assign(attempt.flow_id, std::move(flow));
}

}  // namespace quorvel::agent::calendar
