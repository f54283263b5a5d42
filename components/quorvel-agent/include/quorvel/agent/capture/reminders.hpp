#pragma once
// The reminder settings, the time-of-day and duration texts shown with them, and the end-of-day
// reminder with its task.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent {

class State;

namespace reminders {

struct Reminders {
    bool end_of_day = true;
    std::uint32_t end_of_day_at = 1050;  // minute of the local day: 17:30
    bool after_call = true;
    friend bool operator==(const Reminders&, const Reminders&) = default;
};

// The settings key "reminders"; the defaults when it is missing or the store cannot be read,
// and (with a warning) when it is not JSON. Members of the wrong kind keep their defaults.
Reminders settings(db::Db& db);
// The same under the store's lock.
Reminders settings(State& state);
// The stored form: {"endOfDay":…,"endOfDayAt":"HH:MM","afterCall":…}.
std::string stored_text(const Reminders& r);

// "H:MM" or "HH:MM", blanks around it allowed: the minute of the day.
std::optional<std::uint32_t> parse_time_of_day(std::string_view text);
// "HH:MM".
std::string format_time_of_day(std::uint32_t minute);
// "1 minute", "{} minutes", "{}h" or "{}h {}m", to the nearest minute, halves up.
std::string format_duration(std::int64_t ms);

// The body of the end-of-day reminder; none when there is nothing worth saying.
std::optional<std::string> end_of_day_body(std::int64_t unfiled_ms, std::int64_t away_ms);

// One check of the end-of-day reminder: at most one "Time to file today" a local day, once the
// set time has passed and the user is at the computer. Blocking.
void check_end_of_day(State& state);
// A check every 60 s on `pool`, the first after 60 s; never returns.
asio::awaitable<void> task(std::shared_ptr<State> state, asio::any_io_executor pool, Sleep sleep);

}  // namespace reminders

}  // namespace quorvel::agent
