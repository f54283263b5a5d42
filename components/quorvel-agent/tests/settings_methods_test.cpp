// The settings methods through the dispatcher on a real store: start at logon against the fake
// platform object, reminders, rounding and the three switches.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "method_fixture.hpp"
#include "quorvel/core/testing/start_gate.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using testing::kMonday9;
using testing::MethodFixture;

// Adds two helpers to the method fixture: one reads a raw settings row as stored, the other fixes
// the session logon time that the autostart methods see.
struct Settings : MethodFixture {
    // Reads under the store lock; a failed read fails the test and gives nullopt, so a missing row
    // and a broken read both compare unequal to any expected text.
    std::optional<std::string> stored(std::string_view key) {
        auto s = state->store.lock();
        auto v = db::settings::get(s->db, key);
        EXPECT_TRUE(v.ok());
        return v.ok() ? *v : std::nullopt;
    }
    // Replaces the platform's logon source with one that always returns at, in agent-clock
    // milliseconds, or nullopt for an unknown logon.
    void logon_at(std::optional<std::int64_t> at) {
        state->host.session_logon.set([at] { return at; });
    }
};

// From the table, the reference point is the later of logon and sign-in, and it counts as the
// session start within a grace of at least 180 s but under 200 s. For example, logon at -3'600'000
// and sign-in at -1'000'000 give -1'000'000, which is 1000 s before the start and past the grace,
// so missedMs is 1'000'000. A previous run's heartbeat at or after the logon also counts as
// starting with the session.
TEST(SettingsMethods, StartedWithTheSession) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> logon;  // relative to the agent's start
        std::optional<std::int64_t> signed_in;
        std::optional<std::int64_t> heartbeat;  // of the previous run
        bool with_session;
        std::int64_t missed;
    };
    // Each time is relative to kMonday9, the agent's start; missed is zero whenever with_session
    // is true.
    const Case cases[] = {
        {"logon unknown", std::nullopt, std::nullopt, std::nullopt, true, 0},
        {"200 s late", -200'000, std::nullopt, std::nullopt, false, 200'000},
        {"180 s late", -180'000, std::nullopt, std::nullopt, true, 0},
        {"the logon in the future", 60'000, std::nullopt, std::nullopt, true, 0},
        {"signed in later, 100 s ago", -3'600'000, -100'000, std::nullopt, true, 0},
        {"signed in later, 1000 s ago", -3'600'000, -1'000'000, std::nullopt, false, 1'000'000},
        {"signed in before the logon", -3'600'000, -3'700'000, std::nullopt, false, 3'600'000},
        {"a heartbeat after the logon", -3'600'000, std::nullopt, -60'000, true, 0},
        {"a heartbeat at the logon", -3'600'000, std::nullopt, -3'600'000, true, 0},
        {"a heartbeat before the logon", -3'600'000, std::nullopt, -3'600'001, false, 3'600'000},
    };
    for (const auto& c : cases) {
        Settings t;
        // The heartbeat is written first and the state is rebuilt after it, so the fresh state
        // finds it as the previous run's heartbeat at start.
        if (c.heartbeat) {
            {
                auto s = t.state->store.lock();
                ASSERT_TRUE(db::activity::touch_heartbeat(s->db, kMonday9 + *c.heartbeat).ok());
            }
            t.state = t.make();
        }
        if (c.logon) t.logon_at(kMonday9 + *c.logon);
        if (c.signed_in) t.state->signin.signed_in_at.set(kMonday9 + *c.signed_in);
        t.clock.advance(5'000);  // only the start counts, not now
        const Value v = t.result("settings.autostart");
        // No autostart object here: both false, the rest still worked out.
        EXPECT_EQ(v, (Value{{"enabled", false},
                            {"available", false},
                            {"startedWithSession", c.with_session},
                            {"missedMs", c.missed}}))
            << c.name;
    }
}

// Without an autostart object, setAutostart fails with a sentence, while reading still answers
// with available false, as the table test above shows.
TEST(SettingsMethods, StartAtLogonThroughThePlatformObject) {
    Settings t;
    EXPECT_EQ(t.failure("settings.setAutostart", Value{{"enabled", true}}),
              "autostart is not available on this platform");
    auto autostart = std::make_shared<platform::testing::FakeAutostart>();
    t.state->host.autostart.set(autostart);
    EXPECT_EQ(t.result("settings.autostart")["available"], true);
    EXPECT_EQ(t.result("settings.autostart")["enabled"], false);
    EXPECT_EQ(t.result("settings.setAutostart", Value{{"enabled", true}}),
              (Value{{"enabled", true}, {"available", true}}));
    EXPECT_EQ(t.result("settings.autostart")["enabled"], true);
    // Only JSON true switches on.
    EXPECT_EQ(t.result("settings.setAutostart", Value{{"enabled", "true"}})["enabled"], false);

    // Once the fake fails, reading and writing both report the platform error with the same
    // prefix, so neither answers from a cached value.
    autostart->fail_with(platform::PlatformError::refused("open Run key: Access is denied."));
    const std::string refused = "the platform refused access: open Run key: Access is denied.";
    EXPECT_EQ(t.failure("settings.autostart"), refused);
    EXPECT_EQ(t.failure("settings.setAutostart", Value{{"enabled", true}}), refused);
}

// The defaults hold before anything is stored, and each change merges into the current reminders
// rather than replacing them.
TEST(SettingsMethods, RemindersReadAndChange) {
    Settings t;
    EXPECT_EQ(t.result("settings.reminders"),
              (Value{{"endOfDay", true}, {"endOfDayAt", "17:30"}, {"afterCall", true}}));
    // Only afterCall: the end-of-day choice and time stay.
    EXPECT_EQ(t.result("settings.setReminders", Value{{"afterCall", false}}),
              (Value{{"endOfDay", true}, {"endOfDayAt", "17:30"}, {"afterCall", false}}));
    // Stored as compact JSON with the keys always in this order, whatever order the parameters
    // came in.
    EXPECT_EQ(t.stored("reminders"), R"({"endOfDay":true,"endOfDayAt":"17:30","afterCall":false})");
    // The time is trimmed and its hour padded, so " 7:05 " becomes "07:05"; afterCall 1 is not
    // JSON true, so it reads as false.
    EXPECT_EQ(t.result("settings.setReminders",
                       Value{{"endOfDayAt", " 7:05 "}, {"endOfDay", false}, {"afterCall", 1}}),
              (Value{{"endOfDay", false}, {"endOfDayAt", "07:05"}, {"afterCall", false}}));
    EXPECT_EQ(t.stored("reminders"),
              R"({"endOfDay":false,"endOfDayAt":"07:05","afterCall":false})");
    // A time that is not text is ignored; one that does not read refuses and stores nothing.
    EXPECT_EQ(t.result("settings.setReminders", Value{{"endOfDayAt", 705}})["endOfDayAt"], "07:05");
    // Hours must lie in 0 to 23 and minutes be two digits in 00 to 59, with nothing else around
    // them; each refusal comes before any write, even with endOfDay given beside it.
    for (const char* bad : {"7.05", "24:00", "7:5", "17:60", "", "7:05pm", "-7:05"}) {
        EXPECT_EQ(
            t.failure("settings.setReminders", Value{{"endOfDayAt", bad}, {"endOfDay", true}}),
            "a time of day, like 17:30")
            << bad;
    }
    // The row is unchanged after all the refusals, so a half-valid request stores none of its
    // parts.
    EXPECT_EQ(t.stored("reminders"),
              R"({"endOfDay":false,"endOfDayAt":"07:05","afterCall":false})");
}

// Defaults before anything is stored: off, rounding up, 15-minute steps.
TEST(SettingsMethods, RoundingReadAndChange) {
    Settings t;
    EXPECT_EQ(t.result("settings.rounding"),
              (Value{{"enabled", false}, {"mode", "up"}, {"stepMinutes", 15}}));
    // No parameters rewrite the current setting as it is.
    EXPECT_EQ(t.result("settings.setRounding", Value::object())["stepMinutes"], 15);
    // The empty request still writes a row, in the fixed key order enabled, mode, stepMinutes.
    EXPECT_EQ(t.stored("rounding"), R"({"enabled":false,"mode":"up","stepMinutes":15})");
    EXPECT_EQ(t.result("settings.setRounding",
                       Value{{"enabled", true}, {"mode", "nearest"}, {"stepMinutes", 30}}),
              (Value{{"enabled", true}, {"mode", "nearest"}, {"stepMinutes", 30}}));
    const std::string set = R"({"enabled":true,"mode":"nearest","stepMinutes":30})";
    EXPECT_EQ(t.stored("rounding"), set);
    // Steps that are not given keep the current one.
    for (const Value& step : {Value(-15), Value(6.5), Value("6"), Value()}) {
        EXPECT_EQ(t.result("settings.setRounding", Value{{"stepMinutes", step}})["stepMinutes"], 30)
            << step.dump();
    }
    struct Refusal {
        Value params;
        const char* text;
    };
    const std::string steps = "rounding steps are 6, 15 or 30 minutes";
    const std::string modes = "rounding goes up or to the nearest step";
    // The mode match is case-sensitive and an empty mode is refused. A step of 4'294'967'296 + 6
    // is refused like 0 rather than read as 6.
    const Refusal refusals[] = {
        {Value{{"stepMinutes", 10}}, steps.c_str()},
        {Value{{"stepMinutes", 0}}, steps.c_str()},
        {Value{{"stepMinutes", 4'294'967'296ull + 6}}, steps.c_str()},  // counts as 0
        {Value{{"mode", "Up"}}, modes.c_str()},
        {Value{{"mode", ""}, {"enabled", false}}, modes.c_str()},
        {Value{{"mode", "down"}, {"stepMinutes", 10}}, modes.c_str()},  // the mode first
    };
    // Each refusal leaves the stored row exactly as the last accepted change left it.
    for (const auto& r : refusals) {
        EXPECT_EQ(t.failure("settings.setRounding", r.params), r.text) << r.params.dump();
        EXPECT_EQ(t.stored("rounding"), set) << r.params.dump();
    }
    EXPECT_EQ(t.result("settings.setRounding", Value{{"mode", "up"}, {"stepMinutes", 6}}),
              (Value{{"enabled", true}, {"mode", "up"}, {"stepMinutes", 6}}));
    EXPECT_EQ(t.result("settings.rounding"),
              (Value{{"enabled", true}, {"mode", "up"}, {"stepMinutes", 6}}));
}

// Four clients at once, each changing one part of the reminders or the rounding: every
// answered change is stored.
TEST(SettingsMethods, WritersAtOnceEachKeepTheOthersChange) {
    Settings t;
    // Each writer changes a different field, so after all four finish, every change should be
    // visible in the stored rows.
    const std::pair<const char*, Value> writers[] = {
        {"settings.setRounding", Value{{"enabled", true}}},
        {"settings.setRounding", Value{{"stepMinutes", 30}}},
        {"settings.setReminders", Value{{"endOfDay", false}}},
        {"settings.setReminders", Value{{"afterCall", false}}},
    };
    // Many rounds make it likelier that the writers overlap; each round first resets both settings
    // to known values.
    for (int round = 0; round < 50; ++round) {
        t.result("settings.setRounding",
                 Value{{"enabled", false}, {"mode", "up"}, {"stepMinutes", 15}});
        t.result("settings.setReminders", Value{{"endOfDay", true}, {"afterCall", true}});
        // The gate opens only once all four threads have arrived, so their requests start as close
        // together as possible.
        core::testing::StartGate start(static_cast<std::ptrdiff_t>(std::size(writers)));
        std::vector<std::thread> threads;
        for (const auto& [method, params] : writers) {
            // params is captured by reference into writers, which outlives the threads because
            // they are joined before the next round.
            threads.emplace_back([&, method = method, &params = params] {
                start.arrive_and_wait();
                t.result(method, params);
            });
        }
        for (auto& thread : threads)
            thread.join();
        // If a writer read the row, then lost it to another writer before writing back, one field
        // would show its reset value here.
        EXPECT_EQ(t.stored("rounding"), R"({"enabled":true,"mode":"up","stepMinutes":30})")
            << "round " << round;
        EXPECT_EQ(t.stored("reminders"),
                  R"({"endOfDay":false,"endOfDayAt":"17:30","afterCall":false})")
            << "round " << round;
    }
}

// Each switch is written to the store before the in-memory state follows, so a failed write leaves
// the running switch as it was.
TEST(SettingsMethods, TheThreeSwitchesStoreThenSwitch) {
    Settings t;
    EXPECT_EQ(t.result("settings.automation"), (Value{{"autoAccept", false}, {"autoSync", false}}));
    EXPECT_EQ(t.result("settings.screenText"), (Value{{"enabled", false}}));

    EXPECT_EQ(t.result("settings.setAutoAccept", Value{{"enabled", true}}),
              (Value{{"autoAccept", true}, {"autoSync", false}}));
    // Booleans are stored as the text "true" or "false", under keys that differ from the method
    // names.
    EXPECT_EQ(t.stored("rules.autoAccept"), "true");
    EXPECT_TRUE(t.state->auto_accept());

    // The sync status is filled in before autoSync is switched on, so the check below can show
    // that switching on clears retry_at, the notes and both last times.
    t.state->vorna.status.set(
        VornaSyncStatus{1, 2, kMonday9 + 3'600'000, std::string("stopped"), std::string("late")});
    EXPECT_EQ(t.result("settings.setAutoSync", Value{{"enabled", true}}),
              (Value{{"autoAccept", true}, {"autoSync", true}}));
    EXPECT_EQ(t.stored("vorna.autoSync"), "true");
    const VornaSyncStatus status = t.state->vorna.status.get();
    EXPECT_FALSE(status.retry_at || status.stop_note || status.last_note || status.last_run_at ||
                 status.last_import_at);

    EXPECT_EQ(t.result("settings.setScreenText", Value{{"enabled", true}}),
              (Value{{"enabled", true}}));
    EXPECT_EQ(t.stored("capture.screenText"), "true");
    EXPECT_TRUE(t.state->screen_text());
    // Anything but JSON true is off.
    EXPECT_EQ(t.result("settings.setScreenText", Value{{"enabled", "yes"}}),
              (Value{{"enabled", false}}));
    // A refused value is still written, as "false", not skipped.
    EXPECT_EQ(t.stored("capture.screenText"), "false");

    // The store refuses: the switch stays as it was.
    {
        auto s = t.state->store.lock();
        // Renaming the table makes every later settings write fail inside SQLite, without closing
        // the store.
        ASSERT_TRUE(db::testing::rename_table(s->db, "settings", "kept_settings").ok());
    }
    for (const char* m :
         {"settings.setAutoAccept", "settings.setAutoSync", "settings.setScreenText",
          "settings.setRounding", "settings.setReminders"}) {
        // Every setter is given the same parameters here, and each failure text starts with
        // "sqlite: ".
        const std::string e = t.failure(m, Value{{"enabled", false}});
        EXPECT_EQ(e.rfind("sqlite: ", 0), 0u) << m << ": " << e;
    }
    // autoAccept and autoSync stay true and screenText stays false, the values from before the
    // failed writes.
    EXPECT_EQ(t.result("settings.automation"), (Value{{"autoAccept", true}, {"autoSync", true}}));
    EXPECT_EQ(t.result("settings.screenText"), (Value{{"enabled", false}}));
}

}  // namespace
}  // namespace quorvel::agent
