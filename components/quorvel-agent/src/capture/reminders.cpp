/*
 * Stores the reminder switches and the end-of-day time as JSON in the settings table, reading back
 * defaults whenever the row is missing or unreadable. It turns "HH:MM" text into a minute of the
 * day and back, and formats durations for the reminder text. Once a minute, task runs
 * check_end_of_day on the pool. That check sends at most one end-of-day notification per local
 * date, and records the sent date as a marker in the settings table.
 */
#include "quorvel/agent/capture/reminders.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/day_proposals.hpp"
#include "quorvel/agent/capture/day_totals.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::reminders {

namespace {

constexpr const char* kTarget = "quorvel_agent::reminders";
// Unfiled time below 900,000 ms does not by itself produce a reminder.
constexpr std::int64_t kWorthFiling = 900'000;  // 15 minutes

// An unsigned decimal number, one leading "+" allowed.
std::optional<std::uint32_t> read_number(std::string_view text) {
    // from_chars on an unsigned type takes no sign, so the one '+' is stripped here, and a second
    // '+' makes the read fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "7a" fails, and so does a value past the uint32 range,
    // through result_out_of_range.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Only the JSON value false turns a switch off.
bool on_unless_false(const core::json::Value& v, const char* key) {
    // A value that is not an object leaves every switch on.
    if (!v.is_object()) return true;
    const auto it = v.find(key);
    // A missing key, or any non-boolean value such as the string "false", 0 or null, leaves the
    // switch on.
    return it == v.end() || !(it->is_boolean() && !it->get<bool>());
}

}  // namespace

Reminders settings(db::Db& db) {
    Reminders out;
    auto stored = db::settings::get(db, db::settings::kReminders);
    // A failed read (!stored) and an absent value (!*stored) both return the defaults, with no
    // warning.
    if (!stored || !*stored) return out;
    auto parsed = core::json::parse(**stored);
    if (!parsed) {
        core::log::warn(kTarget, "the reminder settings could not be read; using the defaults");
        return out;
    }
    const auto& v = *parsed;
    out.end_of_day = on_unless_false(v, "endOfDay");
    out.after_call = on_unless_false(v, "afterCall");
    if (v.is_object()) {
        if (auto it = v.find("endOfDayAt"); it != v.end() && it->is_string()) {
            // An invalid time keeps the default; "18:30" becomes 1110.
            if (auto m = parse_time_of_day(it->get_ref<const std::string&>()))
                out.end_of_day_at = *m;
        }
    }
    return out;
}

Reminders settings(State& state) {
    auto s = state.read();
    return settings(s.db());
}

std::string stored_text(const Reminders& r) {
    core::json::Ordered v;
    v["endOfDay"] = r.end_of_day;
    v["endOfDayAt"] = format_time_of_day(r.end_of_day_at);
    v["afterCall"] = r.after_call;
    return core::json::dump(v);
}

// The hour needs one or two characters and the minute exactly two, so "9:05" gives 545, while
// "9:5", "24:00" and "09:60" give nullopt. The '+' that read_number allows counts toward those
// lengths.
std::optional<std::uint32_t> parse_time_of_day(std::string_view text) {
    text = core::text::trim(text);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hour_text = text.substr(0, colon);
    const auto minute_text = text.substr(colon + 1);
    if (hour_text.empty() || hour_text.size() > 2 || minute_text.size() != 2) return std::nullopt;
    const auto hour = read_number(hour_text);
    const auto minute = read_number(minute_text);
    if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
    return *hour * 60 + *minute;
}

std::string format_time_of_day(std::uint32_t minute) {
    // The hour wraps at 24, so 1500 prints as "01:00".
    return fmt::format("{:02}:{:02}", minute / 60 % 24, minute % 60);
}

std::string format_duration(std::int64_t ms) {
    // Adding 30,000 rounds to the nearest minute, and values below 1 count as 0, which prints as
    // "0 minutes". For 5,430,000 ms, a is 5,460,000, which is 91 minutes, giving "1h 31m".
    const std::int64_t a = ms >= 1 ? core::sat_add(ms, 30'000) : 30'000;
    const std::int64_t m = a / 60'000 % 60;
    // Below 3,570,000 ms, a is under one hour, so m is the whole count of minutes.
    if (ms <= 3'569'999) return m == 1 ? "1 minute" : fmt::format("{} minutes", m);
    const std::int64_t h = a / 3'600'000;
    if (m == 0) return fmt::format("{}h", h);
    return fmt::format("{}h {}m", h, m);
}

std::optional<std::string> end_of_day_body(std::int64_t unfiled_ms, std::int64_t away_ms) {
    const bool unfiled = unfiled_ms >= kWorthFiling;
    const bool away = away_ms >= 1;
    if (!unfiled && !away) return std::nullopt;
    if (!unfiled) {
        return fmt::format(
            "You were away from the computer for {} today. If any of it was a call, file it "
            "while you remember.",
            format_duration(away_ms));
    }
    if (!away) {
        return fmt::format("{} of today isn't filed yet. A minute now saves guessing later.",
                           format_duration(unfiled_ms));
    }
    return fmt::format(
        "{} of today isn't filed yet, and {} away from the computer might have "
        "been calls.",
        format_duration(unfiled_ms), format_duration(away_ms));
}

void check_end_of_day(State& state) {
    const std::int64_t now = state.now_ms();
    const Reminders r = settings(state);
    const LocalMoment local = local_moment(now);
    const std::string today = format_date(local.date);
    // The marker is today's date as a JSON string, compared verbatim with the stored text.
    const std::string marker = core::json::dump(core::json::Value(today));
    auto warn = [](const std::string& e) {
        core::log::warn(kTarget, "could not check the end-of-day reminder", {{"e", e}});
    };

    bool sent_today = false;
    {
        auto s = state.store.lock();
        auto stored = db::settings::get(s->db, db::settings::kRemindersEndOfDaySent);
        // A failed read of the marker skips the check for this minute.
        if (!stored) return warn(stored.error().text());
        sent_today = *stored == marker;
    }
    const bool active = state.capture.timeline.lock()->state == capture::InputState::Active;
    const auto minute_of_day = static_cast<std::uint32_t>(local.second_of_day / 60);
    // With end_of_day_at at 1080 (18:00), the check returns at 17:59:59 because minute_of_day is
    // 1079.
    if (!r.end_of_day || !active || minute_of_day < r.end_of_day_at || sent_today) return;

    const auto [start, end] = day_bounds(local.date);
    auto totals = handlers::day_totals(state, start, end);
    if (!totals) return warn(totals.error().text());
    auto open = state.open_segment_start();
    // The segment being recorded is also kept as an open row; looked at before the read, which
    // may be on the writer itself.
    if (!open) {
        open = state.store.lock()->open_row_since;
    }
    // Away time is computed in its own read, so the suggestion inputs and the rows come from one
    // snapshot.
    db::DbResult<std::int64_t> away = [&, start = start,
                                       end = end]() -> db::DbResult<std::int64_t> {
        auto read = state.read();
        auto inputs = state.suggestion_inputs(read);
        if (!inputs) return core::propagate(inputs);
        return day::away_ms(read.db(), **inputs, start, end, now, open);
    }();
    if (!away) return warn(away.error().text());

    auto body = end_of_day_body(totals->unfiled_ms, *away);
    if (!body) return;
    // The notification is queued before the marker is written. If the put fails, the next minute's
    // check sends the reminder again.
    state.queue_notification(Notification{"Time to file today", std::move(*body)});
    auto s = state.store.lock();
    auto put = db::settings::put(s->db, db::settings::kRemindersEndOfDaySent, marker);
    if (!put) warn(put.error().text());
}

asio::awaitable<void> task(std::shared_ptr<State> state, asio::any_io_executor pool, Sleep sleep) {
    // Named: GCC 12 destroys a temporary of a co_await expression twice, and this one holds
    // State.
    const auto check = [state] {
        check_end_of_day(*state);
        return 0;
    };
    for (;;) {
        // The sleep comes before the first check, so nothing runs in the first 60 seconds.
        co_await sleep(std::chrono::seconds(60));
        co_await on_pool(pool, check);
    }
}

}  // namespace quorvel::agent::reminders
