// The automation task on an injected clock: rule filing, the automatic Vorna sync against the
// fake Vorna, and the timer.
#include <gtest/gtest.h>

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "quorvel/agent/runtime/auto.hpp"
#include "quorvel/db/vorna_sync.hpp"
#include "vorna_fixture.hpp"

namespace quorvel::agent::testing {
namespace {

using namespace std::chrono_literals;

// Records each Vorna back-off wait instead of sleeping, so the retry tests run at once and can
// count the waits.
struct Automation : VornaFixture {
    std::vector<std::chrono::seconds> waits;
    automation::Options options() {
        automation::Options o;
        o.vorna_sleep = [this](std::chrono::seconds s) { waits.push_back(s); };
        return o;
    }
    void tick() { automation::tick(*state, options()); }
    // Adds an app rule, created at the given time, that files by itself unless auto_file is false.
    void auto_rule(const std::string& id, const std::string& app, const std::string& project_id,
                   std::int64_t created_at, bool auto_file = true) {
        auto r = app_rule(id, app, project_id);
        r.auto_file = auto_file ? 1 : 0;
        store([&](db::Db& d) { return db::rules::insert_rule_last(d, r, created_at); });
    }
    // Each sync run lists the Vorna projects first, so the number of these GETs counts the sync
    // attempts.
    std::size_t gets() { return vorna.http.count("GET", "/v1/projects"); }
    // The one entry of the day.
    db::testing::StoredEntry only_entry() {
        // When the count is wrong, a blank entry is returned after the failed expectation, so the
        // test goes on without indexing an empty list.
        const auto all = stored_entries();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? db::testing::StoredEntry{} : all[0];
    }
};

// Times in filed() are minutes of the day, so 600 is 10:00. The code stretch ends at 10:20. It is
// not filed at 10:24 and is filed at 10:25, five minutes after it ended.
TEST_F(Automation, FilesWhatRulesMatchedOnceItSettled) {
    project("p");
    auto_rule("r", "code", "p", at(10, 0));
    auto_rule("manual", "excel", "p", 1, false);
    segment(at(9, 30), at(10, 20), "code.exe", "main.cpp");
    segment(at(10, 20), at(10, 40), "excel.exe", "Budget");
    clock.set_ms(at(10, 24));
    tick();
    EXPECT_EQ(filed(), "");
    clock.set_ms(at(10, 25));
    tick();
    // From the rule's creation on, with the rule's source; the manual rule waits for a person.
    EXPECT_EQ(filed(), "600-620:p:rule");
    EXPECT_EQ(only_entry().rule_id, "r");
    EXPECT_TRUE(log.has("filed what rules matched filed=1"));
    // A second tick with nothing new must not file the same stretch again.
    tick();
    EXPECT_EQ(count("time_entries"), 1);

    // With automatic accept on, every enabled rule files.
    state->rules.auto_accept.set(true);
    clock.set_ms(at(11, 0));
    tick();
    EXPECT_EQ(filed(), "600-620:p:rule 620-640:p:rule");
}

TEST_F(Automation, ExtendsTheRulesEntryInsteadOfAddingOne) {
    project("p");
    auto_rule("r", "code", "p", 1);
    segment(at(10, 0), at(10, 20), "code.exe", "main.cpp");
    clock.set_ms(at(10, 30));
    tick();
    ASSERT_EQ(filed(), "600-620:p:rule");
    const auto filed_entry = only_entry();
    const std::string id = filed_entry.id;
    // Marking the entry as sent shows that extending it later moves it back to pending.
    store([&](db::Db& d) {
        return db::vorna::mark_single_sent(d, id, "v-" + id, filed_entry.updated_at,
                                           clock.now_ms());
    });
    // Starting 40 s after the entry ends, this stretch extends the same entry to 10:50, which
    // makes 3000 s.
    segment(at(10, 20, 40), at(10, 50), "code.exe", "main.cpp");
    clock.set_ms(at(11, 0));
    tick();
    EXPECT_EQ(filed(), "600-650:p:rule");
    EXPECT_EQ(only_entry().id, id);
    EXPECT_EQ(only_entry().sync_state, "pending");
    EXPECT_EQ(only_entry().duration_seconds, 3000);

    // A person's own description stays; a stretch two minutes later is an entry of its own.
    store([&](db::Db& d) {
        return db::entries::set_entry_description(d, id, "mine", clock.now_ms());
    });
    // Here the gap after 10:50 is two minutes, so this stretch is filed as a separate entry.
    segment(at(10, 52), at(11, 10), "code.exe", "main.cpp");
    clock.set_ms(at(11, 30));
    tick();
    EXPECT_EQ(filed(), "600-650:p:rule 652-670:p:rule");
    EXPECT_EQ(stored(id).description, "mine");
}

TEST_F(Automation, AnEntryInsideTheNextStretchStopsTheExtension) {
    project("p");
    auto_rule("r", "code", "p", 1);
    segment(at(10, 0), at(10, 20), "code.exe", "main.cpp");
    clock.set_ms(at(10, 30));
    tick();
    ASSERT_EQ(filed(), "600-620:p:rule");
    // 40 s typed in by hand splits the rule's next stretch in two parts of one group.
    entry("short", at(10, 30), at(10, 30, 40));
    segment(at(10, 20, 40), at(10, 50), "code.exe", "main.cpp");
    clock.set_ms(at(11, 0));
    tick();
    EXPECT_EQ(filed(), "600-620:p:rule 620-630:p:rule 630-630::auto 630-650:p:rule");
    // Each recorded second once: 10:00 to 10:50 but the 40 s without activity at 10:20.
    std::int64_t filed_ms = 0;
    // An entry with no end counts as zero length.
    for (const auto& e : stored_entries())
        filed_ms += e.ended_at.value_or(e.started_at) - e.started_at;
    EXPECT_EQ(filed_ms, at(10, 50) - at(10, 0) - 40'000);
}

// Automatic sync needs both the switch and a key. The catalogue is fetched again after 900'000 ms
// when nothing is ready, but one minute after an edit when something is.
TEST_F(Automation, SyncsVornaWithItsGatesAndBackOff) {
    linked("pa", "vp-a");
    work("e1", "pa", at(9, 0), at(9, 10));
    tick();
    EXPECT_EQ(gets(), 0u) << "automatic sync is off";
    state->vorna.auto_sync.set(true);
    tick();
    EXPECT_EQ(gets(), 0u) << "no key";

    connect();
    tick();
    EXPECT_EQ(gets(), 1u);
    EXPECT_EQ(only_entry().sync_state, "sent");
    EXPECT_TRUE(log.has("synced to Vorna automatically sent=1"));
    auto status = state->vorna.status.get();
    EXPECT_EQ(status.last_run_at, clock.now_ms());
    EXPECT_EQ(status.last_import_at, clock.now_ms());

    // Nothing ready: at most every 15 minutes for the catalogue; something ready: at once.
    clock.advance(899'999);
    tick();
    EXPECT_EQ(gets(), 1u);
    clock.advance(1);
    tick();
    EXPECT_EQ(gets(), 2u);
    edit("e1", at(9, 20));
    clock.advance(60'000);
    tick();
    EXPECT_EQ(gets(), 3u);

    // An unanswered put backs off for five minutes with its sentence as the note.
    edit("e1", at(9, 30));
    vorna.put_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(502, "");
    };
    // The failing tick still fetches the catalogue (count 4). Until retry_at, no tick tries again,
    // and a success clears the retry time and the note.
    tick();
    status = state->vorna.status.get();
    EXPECT_EQ(status.retry_at, clock.now_ms() + 300'000);
    EXPECT_EQ(status.last_note, "Vorna could not be reached. Nothing was sent.");
    clock.advance(299'999);
    tick();
    EXPECT_EQ(gets(), 4u);
    vorna.put_fault = nullptr;
    clock.advance(1);
    tick();
    EXPECT_EQ(gets(), 5u);
    status = state->vorna.status.get();
    EXPECT_EQ(status.retry_at, std::nullopt);
    EXPECT_EQ(status.last_note, std::nullopt);
}

TEST_F(Automation, ARefusedKeyStopsAutomaticSyncButRateLimitsOnlyDelayIt) {
    linked("pa", "vp-a");
    work("e1", "pa", at(9, 0), at(9, 10));
    state->vorna.auto_sync.set(true);
    connect();

    int limited = 0;
    // Every put answers 429 with Retry-After 1. The sync tries four times with three waits between
    // them, then backs off for five minutes without setting a stop note.
    vorna.put_fault = [&](const RecordedRequest&) -> std::optional<Reply> {
        ++limited;
        Reply r = Reply::json(429, "");
        r.headers = {{"Retry-After", "1"}};
        return r;
    };
    tick();
    EXPECT_EQ(limited, 4);
    EXPECT_EQ(waits.size(), 3u);
    auto status = state->vorna.status.get();
    EXPECT_EQ(status.stop_note, std::nullopt);
    EXPECT_EQ(status.retry_at, clock.now_ms() + 300'000);
    EXPECT_EQ(status.last_note,
              "Vorna is rate limiting this key. The rest will go on the next sync.");
    EXPECT_FALSE(log.has("automatic sync stopped: Vorna refused the key"));
    EXPECT_TRUE(log.has("automatic sync stopped"));
    vorna.put_fault = nullptr;
    clock.advance(300'000);
    tick();
    EXPECT_EQ(only_entry().sync_state, "sent");

    edit("e1", at(9, 40));
    // A 401 on the project list is a refused key. It sets the stop note, after which not even an
    // hour's wait brings another GET, until vorna.connect is called again.
    vorna.list_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(401, "");
    };
    clock.advance(60'000);
    tick();
    status = state->vorna.status.get();
    EXPECT_EQ(status.stop_note,
              "Vorna would not accept that key. Paste a new one from Vorna to carry on.");
    EXPECT_TRUE(log.has("automatic sync stopped: Vorna refused the key"));
    const auto asked = gets();
    clock.advance(3'600'000);
    tick();
    EXPECT_EQ(gets(), asked);
    // Connecting again lifts the stop.
    vorna.list_fault = nullptr;
    result("vorna.connect", core::json::Value{{"key", kVornaKey}});
    tick();
    EXPECT_EQ(only_entry().sync_state, "sent");
}

TEST_F(Automation, TheTaskWaitsThenTicksEveryMinute) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::vector<std::chrono::milliseconds> slept;
    int ticks = 0;
    // This sleep fake throws on its third call, which ends the task. The first wait is 30 s and
    // each later wait is 60 s, with one tick between waits, so two ticks run.
    Sleep sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
        slept.push_back(d);
        if (slept.size() == 3) throw std::runtime_error("enough");
        co_return;
    };
    automation::Options o = options();
    // The portal hook counts the ticks and checks that each tick is handed the clock's current
    // time.
    o.portal = [&](State&, std::int64_t now) {
        EXPECT_EQ(now, clock.now_ms());
        ++ticks;
    };
    asio::co_spawn(io, automation::task(state, sleep, pool.get_executor(), o),
                   [](std::exception_ptr) {});
    io.run();
    pool.join();
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{30'000ms, 60'000ms, 60'000ms}));
    EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace quorvel::agent::testing
