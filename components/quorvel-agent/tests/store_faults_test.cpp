// A store that is full, or locked by another connection past the busy timeout, while the capture
// loop flushes, while a filing method writes and while an assistant changes a rule: the error
// shows in the log and the answer, nothing is half-written, and what could not be stored is
// written once the store takes it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "method_fixture.hpp"
#include "quorvel/agent/capture_loop.hpp"
#include "quorvel/agent/testing/capture_fakes.hpp"
#include "quorvel/db/limits.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;

enum class Fault { Full, Locked };

struct Case {
    Fault fault;
    const char* name;
    const char* text;  // the store's own words, as the log and the answer carry them
};

const Case kCases[] = {
    {Fault::Full, "full", "sqlite: database or disk is full"},
    {Fault::Locked, "locked", "sqlite: database is locked"},
};

struct Rig : testing::MethodFixture, testing::CaptureFakes {
    core::testing::LogCapture logs{"quorvel_agent=debug"};
    capture_loop::Loop loop{state, capture_platform()};
    std::optional<db::Db> other;  // the connection that holds the write lock

    // A title too long for the room left in a page, so a row of it needs new pages.
    static std::string long_title(const std::string& word) {
        return word + std::string(40'000, '.');
    }

    void focus(const std::string& exe, const std::string& title) {
        platform::ForegroundChange c;
        c.exe_name = exe;
        c.display_name = exe;
        c.title = title;
        c.at = clock.now_ms();
        c.hwnd = 1;
        watcher->push(std::move(c));
    }
    void work(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 2000) {
            loop.tick();
            clock.advance(2000);
        }
    }

    void break_store(Fault fault) {
        auto s = state->store.lock();
        if (fault == Fault::Full) {
            auto pages = db::limits::page_count(s->db);
            ASSERT_TRUE(pages.ok());
            ASSERT_EQ(*db::limits::set_max_page_count(s->db, *pages), *pages);
            return;
        }
        ASSERT_TRUE(db::limits::set_busy_timeout(s->db, std::chrono::milliseconds(30)).ok());
        auto db = db::Db::open(dir.path() / "quorvel.db");
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute_batch("BEGIN IMMEDIATE").ok());
        other = std::move(db).value();
    }
    void mend_store(Fault fault) {
        if (fault == Fault::Full) {
            auto s = state->store.lock();
            ASSERT_GT(*db::limits::set_max_page_count(s->db, 1'000'000), 1'000);
            return;
        }
        ASSERT_TRUE(other->execute_batch("COMMIT").ok());
        other.reset();
    }

    std::int64_t scalar(const std::string& sql) {
        auto s = state->store.lock();
        auto st = s->db.prepare(sql);
        EXPECT_TRUE(st.ok()) << sql;
        EXPECT_TRUE(*st->step());
        return st->int64(0);
    }
    // Every row the capture and the filing write, as one text.
    std::string rows() {
        auto s = state->store.lock();
        auto st = s->db.prepare(
            "SELECT (SELECT group_concat(substr(window_title, 1, 6) || ':' || "
            "COALESCE(close_reason, 'open') || ':' || started_at || '-' || COALESCE(ended_at, ''), "
            "' ') FROM (SELECT * FROM activity_segments ORDER BY started_at)) || ' | ' || (SELECT "
            "group_concat(exe_name, ' ') FROM (SELECT exe_name FROM apps ORDER BY exe_name)) || "
            "' | ' || (SELECT COUNT(*) FROM time_entries) || ' entries, ' || (SELECT COUNT(*) "
            "FROM time_entry_segments) || ' links'");
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(*st->step());
        return st->is_null(0) ? std::string("(none)") : st->text(0);
    }
    bool sound() { return state->store.lock()->db.check_integrity().ok(); }
    std::size_t closed_in_memory() { return state->capture.segmenter.lock()->closed.size(); }
};

TEST(StoreFaults, AFlushThatFailsKeepsItsSegmentsAndWritesThemWhenTheStoreTakesThem) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.focus("code.exe", Rig::long_title("first"));
        r.work(60'000);
        const std::string before = r.rows();
        ASSERT_NE(before.find("first.:open"), std::string::npos) << before;

        r.break_store(c.fault);
        // Recording goes on: two more windows, each closing the one before.
        r.focus("winword.exe", Rig::long_title("second"));
        r.work(30'000);
        r.focus("excel.exe", Rig::long_title("third"));
        r.work(30'000);
        // A full store may still close the open row in place; a locked one takes nothing.
        if (c.fault == Fault::Locked) {
            EXPECT_EQ(r.rows(), before);
        }
        EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM activity_segments WHERE close_reason = 'focus'") +
                      static_cast<std::int64_t>(r.closed_in_memory()),
                  2);
        EXPECT_GE(r.closed_in_memory(), 1u);
        // Nothing half-written: no program row without a segment.
        EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM apps WHERE id NOT IN (SELECT app_id FROM "
                           "activity_segments)"),
                  0);
        // Every tick says so: for the closed segments it kept, or for the open one's row once
        // the closed ones are stored.
        EXPECT_GE(
            r.logs.count(
                std::string("ERROR quorvel_agent::capture_loop: failed to flush segments e=\"") +
                c.text + "\"") +
                r.logs.count(std::string("ERROR quorvel_agent::state: could not store the open "
                                         "segment so far e=\"") +
                             c.text + "\""),
            25u);

        r.mend_store(c.fault);
        r.work(2000);
        EXPECT_EQ(r.closed_in_memory(), 0u);
        const std::int64_t t0 = testing::kMonday9;
        EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM activity_segments WHERE close_reason = 'focus'"),
                  2);
        EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM activity_segments WHERE ended_at IS NULL"), 1);
        EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM apps"), 3);
        EXPECT_EQ(r.scalar("SELECT MIN(started_at) FROM activity_segments"), t0);
        // The kept segments end where the next begins: no time went missing.
        EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM activity_segments a JOIN activity_segments b "
                           "ON b.started_at = a.ended_at"),
                  2);
        EXPECT_TRUE(r.sound());
    }
}

TEST(StoreFaults, AnOpenRowThatCannotBeWrittenIsReportedOnItsOwnAndLosesNothingClosed) {
    Rig r;
    // The store takes closed segments but refuses the row of one still open.
    {
        auto s = r.state->store.lock();
        ASSERT_TRUE(s->db
                        .execute("CREATE TRIGGER no_open_rows BEFORE INSERT ON activity_segments "
                                 "WHEN NEW.ended_at IS NULL BEGIN SELECT RAISE(ABORT, 'no open "
                                 "rows'); END")
                        .ok());
    }
    r.focus("code.exe", "a.cpp");
    r.work(30'000);
    r.focus("winword.exe", "b.docx");
    r.work(30'000);
    EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM activity_segments WHERE close_reason = 'focus'"), 1);
    EXPECT_EQ(r.closed_in_memory(), 0u);
    EXPECT_TRUE(r.logs.has("DEBUG quorvel_agent::capture_loop: flushed segments=1"));
    EXPECT_FALSE(r.logs.has("failed to flush segments"));
    EXPECT_GE(r.logs.count("ERROR quorvel_agent::state: could not store the open segment so far "
                           "e=\"sqlite: no open rows\""),
              10u);
}

TEST(StoreFaults, AFilingMethodThatFailsAnswersTheErrorAndLeavesNothingBehind) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Rig r;
        // Many recorded segments, so that filing them writes many links.
        for (int i = 0; i < 120; ++i) {
            r.focus(i % 2 ? "code.exe" : "chrome.exe", "window " + std::to_string(i));
            r.work(4000);
        }
        const std::int64_t from = testing::kMonday9;
        const std::int64_t to = r.clock.now_ms() - 4000;
        const Value params{{"startedAt", from}, {"endedAt", to}, {"description", "report"}};
        const std::string before = r.rows();

        r.break_store(c.fault);
        EXPECT_EQ(r.failure("entries.create", params), c.text);
        EXPECT_EQ(r.rows(), before);
        EXPECT_EQ(
            r.logs.count(std::string("ERROR quorvel_agent::handlers: a method could not use the "
                                     "store method=\"entries.create\" e=\"") +
                         c.text + "\""),
            1u);

        r.mend_store(c.fault);
        const Value made = r.result("entries.create", params);
        ASSERT_TRUE(made.contains("id"));
        EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM time_entries"), 1);
        EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM time_entry_segments"), 119);
        EXPECT_TRUE(r.sound());
    }
}

// What a failing method logs is decided by its error's code: a store that fails is logged, a
// refusal and an unknown method are only answered.
TEST(StoreFaults, OnlyAMethodThatFailsOnTheStoreIsLogged) {
    Rig r;
    r.break_store(Fault::Full);
    EXPECT_EQ(r.failure("projects.create", Value{{"name", " "}}), "a project needs a name");
    EXPECT_EQ(r.failure("projects.rename"), "unknown method projects.rename");
    EXPECT_FALSE(r.logs.has("a method could not use the store"));

    EXPECT_EQ(r.failure("projects.create", Value{{"name", std::string(40'000, 'p')}}),
              "sqlite: database or disk is full");
    EXPECT_EQ(r.logs.count("ERROR quorvel_agent::handlers: a method could not use the store "
                           "method=\"projects.create\" e=\"sqlite: database or disk is full\""),
              1u);
}

TEST(StoreFaults, AnAssistantsRuleChangeThatCannotBeLoggedLeavesNothingAndTheRetryAddsItOnce) {
    Rig r;
    {
        auto s = r.state->store.lock();
        db::ProjectEdit p;
        p.id = "alpha";
        p.name = "Alpha";
        ASSERT_TRUE(db::projects::insert_project(s->db, p, 1).ok());
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kAssistantEnabled, true).ok());
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kRulesAssistants, true).ok());
    }
    ASSERT_EQ(r.scalar("PRAGMA freelist_count"), 0);
    // A first call whose log row takes most of the log's page: the next row needs a new page,
    // while the rule and its change-log row still fit the pages their tables have.
    const Value first =
        r.result("assistant.call", Value{{"client", "Claude"},
                                         {"tool", "list_projects"},
                                         {"arguments", Value{{"note", std::string(1990, 'n')}}}});
    ASSERT_EQ(first["ok"], true);
    Value values = Value::array();
    for (int i = 0; i < 12; ++i)
        values.push_back("window " + std::to_string(i) + " " + std::string(150, 'w'));
    const Value add{
        {"client", "Claude"},
        {"tool", "add_rule"},
        {"arguments",
         Value{{"name", "Editor"},
               {"auto_file", false},
               {"project", "Alpha"},
               {"conditions", Value::array({Value{
                                  {"field", "title"}, {"op", "contains"}, {"values", values}}})}}}};
    const std::string none = "0 rules, 0 changes, 1 log rows";
    auto counts = [&r] {
        return std::to_string(r.scalar("SELECT COUNT(*) FROM rules")) + " rules, " +
               std::to_string(r.scalar("SELECT COUNT(*) FROM rule_changes")) + " changes, " +
               std::to_string(r.scalar("SELECT COUNT(*) FROM assistant_log")) + " log rows";
    };
    ASSERT_EQ(counts(), none);

    r.break_store(Fault::Full);
    // The answer says it failed, and so nothing of it stands: no rule, no change, no log row.
    EXPECT_EQ(r.failure("assistant.call", add), "sqlite: database or disk is full");
    EXPECT_EQ(counts(), none);
    EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM rule_assistant_edits"), 0);

    // The assistant tries again once the store takes it: one rule, logged once each way.
    r.mend_store(Fault::Full);
    const Value again = r.result("assistant.call", add);
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(counts(), "1 rules, 1 changes, 2 log rows");
    EXPECT_TRUE(r.sound());
}

}  // namespace
}  // namespace quorvel::agent
