// A store that is full, or locked by another connection past the busy timeout, while the capture
// loop flushes, while a filing method writes and while an assistant changes a rule: the error
// shows in the log and the answer, nothing is half-written, and what could not be stored is
// written once the store takes it. A lock held for a while is waited for, also by the writes that
// read first. A call that files several stretches files all of them or none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "day_fixture.hpp"
#include "method_fixture.hpp"
#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/agent/testing/capture_fakes.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/read.hpp"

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
    std::optional<db::testing::WriteLock> other;  // another connection's write lock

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
            auto pages = db::testing::page_count(s->db);
            ASSERT_TRUE(pages.ok());
            ASSERT_EQ(*db::testing::set_max_page_count(s->db, *pages), *pages);
            return;
        }
        ASSERT_TRUE(db::testing::set_busy_timeout(s->db, std::chrono::milliseconds(30)).ok());
        auto lock = db::testing::WriteLock::take(dir.path() / "quorvel.db");
        ASSERT_TRUE(lock.ok());
        other = std::move(lock).value();
    }
    void mend_store(Fault fault) {
        if (fault == Fault::Full) {
            auto s = state->store.lock();
            ASSERT_GT(*db::testing::set_max_page_count(s->db, 1'000'000), 1'000);
            return;
        }
        ASSERT_TRUE(other->release().ok());
        other.reset();
    }

    template <class F>
    auto store(F&& f) {
        return testing::on_store(*state, std::forward<F>(f));
    }
    std::vector<db::testing::StoredSegment> segments() { return store(db::testing::segments); }
    // How many stored segments `pick` takes.
    std::int64_t segments_where(
        const std::function<bool(const db::testing::StoredSegment&)>& pick) {
        const auto all = segments();
        return std::count_if(all.begin(), all.end(), pick);
    }
    std::int64_t closed_by_focus() {
        return segments_where([](const auto& s) { return s.close_reason == "focus"; });
    }
    std::int64_t count(std::string_view table) {
        return store([&](db::Db& d) { return db::testing::row_count(d, table); });
    }
    // Every row the capture and the filing write, as one text.
    std::string rows() {
        const auto segs = segments();
        const auto programs = store(db::testing::apps);
        if (segs.empty() || programs.empty()) return "(none)";
        std::string out;
        for (const auto& s : segs) {
            if (!out.empty()) out += ' ';
            out += s.window_title.value_or("").substr(0, 6) + ":" +
                   s.close_reason.value_or("open") + ":" + std::to_string(s.started_at) + "-" +
                   (s.ended_at ? std::to_string(*s.ended_at) : "");
        }
        out += " |";
        for (const auto& a : programs)
            out += " " + a.exe_name;
        return out + " | " + std::to_string(count("time_entries")) + " entries, " +
               std::to_string(count("time_entry_segments")) + " links";
    }
    bool sound() { return state->store.lock()->db.check_integrity().ok(); }
    std::size_t closed_in_memory() { return state->capture.segmenter.lock()->closed().size(); }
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
        EXPECT_EQ(r.closed_by_focus() + static_cast<std::int64_t>(r.closed_in_memory()), 2);
        EXPECT_GE(r.closed_in_memory(), 1u);
        // Nothing half-written: no program row without a segment.
        const auto segs = r.segments();
        for (const auto& a : r.store(db::testing::apps)) {
            EXPECT_TRUE(std::any_of(segs.begin(), segs.end(), [&](const auto& s) {
                return s.app_id == a.id;
            })) << a.exe_name;
        }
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
        EXPECT_EQ(r.closed_by_focus(), 2);
        EXPECT_EQ(r.segments_where([](const auto& s) { return !s.ended_at; }), 1);
        EXPECT_EQ(r.count("apps"), 3);
        const auto kept = r.segments();
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.front().started_at, t0);
        // The kept segments end where the next begins: no time went missing.
        std::int64_t chained = 0;
        for (const auto& a : kept) {
            for (const auto& b : kept)
                chained += a.ended_at == b.started_at ? 1 : 0;
        }
        EXPECT_EQ(chained, 2);
        EXPECT_TRUE(r.sound());
    }
}

TEST(StoreFaults, AnOpenRowThatCannotBeWrittenIsReportedOnItsOwnAndLosesNothingClosed) {
    Rig r;
    // The store takes closed segments but refuses the row of one still open.
    r.store([](db::Db& d) {
        return db::testing::refuse(d, {.name = "no_open_rows",
                                       .table = "activity_segments",
                                       .column = "ended_at",
                                       .value = {},
                                       .message = "no open rows"});
    });
    r.focus("code.exe", "a.cpp");
    r.work(30'000);
    r.focus("winword.exe", "b.docx");
    r.work(30'000);
    EXPECT_EQ(r.closed_by_focus(), 1);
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
        EXPECT_EQ(r.count("time_entries"), 1);
        EXPECT_EQ(r.count("time_entry_segments"), 119);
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
    ASSERT_EQ(r.store(db::testing::free_pages), 0);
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
        return std::to_string(r.count("rules")) + " rules, " +
               std::to_string(r.count("rule_changes")) + " changes, " +
               std::to_string(r.count("assistant_log")) + " log rows";
    };
    ASSERT_EQ(counts(), none);

    r.break_store(Fault::Full);
    // The answer says it failed, and so nothing of it stands: no rule, no change, no log row.
    EXPECT_EQ(r.failure("assistant.call", add), "sqlite: database or disk is full");
    EXPECT_EQ(counts(), none);
    EXPECT_EQ(r.count("rule_assistant_edits"), 0);

    // The assistant tries again once the store takes it: one rule, logged once each way.
    r.mend_store(Fault::Full);
    const Value again = r.result("assistant.call", add);
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(counts(), "1 rules, 1 changes, 2 log rows");
    EXPECT_TRUE(r.sound());
}

// The timer's methods, the rule order and an assistant's rule change read the store before they
// write it: another program's lock is waited for all the same, as for every write, and one held
// past the wait is answered with the store's words and leaves nothing of the call behind.
TEST(StoreFaults, WritesThatReadFirstWaitForAnotherProgramsLock) {
    Rig r;
    {
        auto s = r.state->store.lock();
        db::ProjectEdit p;
        p.id = "alpha";
        p.name = "Alpha";
        ASSERT_TRUE(db::projects::insert_project(s->db, p, 1).ok());
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kAssistantEnabled, true).ok());
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kRulesAssistants, true).ok());
        for (const char* id : {"a", "b"}) {
            db::RuleRow rule;
            rule.id = id;
            rule.matcher_json = R"({"lines":[{"field":"app","op":"is","values":["x"]}]})";
            rule.project_id = "alpha";
            rule.origin = "user";
            ASSERT_TRUE(db::rules::insert_rule_last(s->db, rule, 1).ok());
        }
    }
    auto add_rule = [](const std::string& title) {
        return Value{
            {"client", "Claude"},
            {"tool", "add_rule"},
            {"arguments",
             Value{{"name", title},
                   {"auto_file", false},
                   {"project", "Alpha"},
                   {"conditions", Value::array({Value{{"field", "title"},
                                                      {"op", "contains"},
                                                      {"values", Value::array({title})}}})}}}};
    };
    // The timers, the rule order, and the rules with their log rows.
    auto stored = [&r] {
        std::string out;
        for (const auto& e : r.store(db::testing::entries))
            out += e.id + (e.ended_at ? " stopped, " : " running, ");
        for (const auto& id : r.store(db::rules::rule_ids_in_order))
            out += id + " ";
        return out + std::to_string(r.count("rule_changes")) + " changes, " +
               std::to_string(r.count("assistant_log")) + " log rows";
    };
    struct Call {
        const char* method;
        Value params;
    };
    const std::vector<Call> calls = {
        {"tracking.startTimer", Value{{"projectId", "alpha"}}},
        {"tracking.stopTimer", Value()},
        {"rules.reorder", Value{{"ruleIds", {"b"}}}},
        {"assistant.call", add_rule("Editor")},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.method);
        bool after_release = false;
        {
            db::testing::WriteLockHeldFor other(r.dir.path() / "quorvel.db",
                                                std::chrono::seconds(1));
            r.result(c.method, c.params);
            after_release = other.released();
        }
        EXPECT_TRUE(after_release);
    }
    const auto timers = r.store(db::testing::entries);
    const auto order = r.store(db::rules::rule_ids_in_order);
    ASSERT_EQ(timers.size(), 1u);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(stored(), timers[0].id + " stopped, b a " + order[2] + " 1 changes, 1 log rows");

    r.clock.advance(60'000);
    r.result("tracking.startTimer");
    const std::string before = stored();
    r.break_store(Fault::Locked);
    for (const auto& c : std::vector<Call>{{"tracking.startTimer", Value()},
                                           {"tracking.stopTimer", Value()},
                                           {"rules.reorder", Value{{"ruleIds", {"a"}}}},
                                           {"assistant.call", add_rule("Mail")}}) {
        EXPECT_EQ(r.failure(c.method, c.params), "sqlite: database is locked") << c.method;
    }
    r.mend_store(Fault::Locked);
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(r.sound());
}

// Ids that run a step of the test when a chosen one is drawn: a moment inside a call, between
// the stretches it files.
struct IdsWithAStep final : core::RandomSource {
    core::SeededRandom inner{7};
    int left = 0;  // ids before the step; none while 0
    std::function<void()> step;
    void fill(std::span<std::uint8_t> out) override {
        if (left > 0 && --left == 0) step();
        inner.fill(out);
    }
};

struct SteppedDay : testing::DayFixture {
    IdsWithAStep ids;
    SteppedDay() {
        auto made = State::create(open_db(), StateOptions{&clock, &ids, "Europe/Berlin"});
        if (!made) std::abort();
        state = std::move(made).value();
        testing::install_stand_ins(*state);
        project("p1");
        project("p2");
        rule("r1", "code", "p1");
        rule("r2", "excel", "p2");
        segment(at(9, 0), at(10, 0), "code.exe", "main.cpp");
        segment(at(11, 0), at(12, 0), "excel.exe", "Budget");
        entry("s", at(20, 0), at(20, 10), std::nullopt, "suggested");
    }
    std::string hits() {
        std::string out;
        for (const auto& r : store(db::rules::all))
            out += r.id + ":" + std::to_string(r.hits) + " ";
        return out;
    }
};

// Accepting every suggestion of a day files each rule's stretch, counts each rule's hit and
// confirms the day's suggested entries in one transaction. Another program that asks for the
// write lock between two stretches gets it only once all are filed, and the answer is ok; a
// stretch the store refuses leaves none filed, and the answer is the failure.
TEST(StoreFaults, AcceptingEverySuggestionFilesEveryStretchOrNone) {
    {
        SteppedDay d;
        d.store([](db::Db& db) {
            return db::testing::set_busy_timeout(db, std::chrono::milliseconds(30));
        });
        std::optional<db::testing::WriteLockAsked> other;
        // The second stretch's entry is about to be made.
        d.ids.left = 2;
        d.ids.step = [&] { other.emplace(d.dir.path() / "quorvel.db"); };
        EXPECT_EQ(d.result("suggestions.acceptAll", d.day_params),
                  (Value{{"accepted", 3}, {"entries", 2}}));
        ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(other->waited());
        EXPECT_TRUE(other->let_go());
        EXPECT_EQ(d.filed(), "540-600:p1:rule 660-720:p2:rule 1200-1210::auto");
        EXPECT_EQ(d.hits(), "r1:1 r2:1 ");
        EXPECT_EQ(d.stored("s").assignment_state, "confirmed");
    }
    {
        SteppedDay d;
        d.store([](db::Db& db) {
            return db::testing::refuse(db, {.name = "no_second",
                                            .table = "time_entries",
                                            .column = "rule_id",
                                            .value = std::string("r2"),
                                            .message = "no second stretch"});
        });
        const std::string before = d.store_state();
        EXPECT_EQ(d.failure("suggestions.acceptAll", d.day_params), "sqlite: no second stretch");
        EXPECT_EQ(d.store_state(), before);
        EXPECT_EQ(d.filed(), "1200-1210::auto");
        EXPECT_EQ(d.stored("s").assignment_state, "suggested");
        EXPECT_EQ(d.hits(), "r1:0 r2:0 ");
    }
}

// A call that writes several rows and fails at its last leaves none of them: no entry moved to
// another project without the lesson of it, no dismissal without the rule's miss, no filing
// without its lesson.
TEST(StoreFaults, ACallThatFailsAtItsLastWriteLeavesNothingOfItself) {
    const db::testing::Refusal no_lesson{
        .name = "no_lesson", .table = "classification_examples", .message = "no lesson"};
    const db::testing::Refusal no_count{.name = "no_count",
                                        .table = "rules",
                                        .write = db::testing::Write::Update,
                                        .message = "no count"};
    struct Call {
        const char* method;
        std::function<Value(SteppedDay&)> params;
        db::testing::Refusal refusal;
    };
    const Call calls[] = {
        {"entries.assign",
         [](SteppedDay&) {
             return Value{{"entryId", "e"},
                          {"projectId", "p2"},
                          {"exe", "code.exe"},
                          {"title", "main.cpp"},
                          {"suggestedProjectId", "p1"}};
         },
         no_lesson},
        {"suggestions.dismiss",
         [](SteppedDay& d) {
             return Value{{"ruleId", "r1"}, {"startedAt", d.at(9, 0)}, {"endedAt", d.at(10, 0)}};
         },
         no_count},
        {"entries.fileActivity",
         [](SteppedDay& d) {
             return Value{{"startedAt", d.at(9, 0)},
                          {"endedAt", d.at(10, 0)},
                          {"projectId", "p1"},
                          {"exe", "code.exe"},
                          {"title", "main.cpp"}};
         },
         no_lesson},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.method);
        SteppedDay d;
        d.entry("e", d.at(15, 0), d.at(15, 30), "p1");
        d.store([&](db::Db& db) { return db::testing::refuse(db, c.refusal); });
        const std::string before = d.store_state() + " " + d.filed();
        EXPECT_EQ(d.failure(c.method, c.params(d)), "sqlite: " + c.refusal.message);
        EXPECT_EQ(d.store_state() + " " + d.filed(), before);
    }
}

}  // namespace
}  // namespace quorvel::agent
