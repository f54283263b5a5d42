#pragma once
// The reminder settings and the duration text that the capture loop's after-call prompt uses.
#include <cstdint>
#include <string>

#include "quorvel/db/db.hpp"

namespace quorvel::agent::reminders {

struct Settings {
    bool end_of_day = true;
    std::int64_t end_of_day_at = 1050;  // minutes after local midnight: 17:30
    bool after_call = true;
};

// The settings key "reminders"; the defaults when it is missing, unreadable (with a warning)
// or the store cannot be read. Never fails.
Settings settings(db::Db& db);

// "1 minute", "{} minutes", "{}h" or "{}h {}m", rounded to the nearest minute.
std::string format_duration(std::int64_t ms);

}  // namespace quorvel::agent::reminders
