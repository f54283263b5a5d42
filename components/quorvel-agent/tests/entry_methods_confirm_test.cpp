// Confirming the day's suggested entries through the dispatcher on a real database.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;

// Each test builds its own ConfirmAll, so every test starts from a fresh State over its own store.
// Entries are seeded through that State's store and read back from it, so rows() shows exactly
// what the handler wrote.
struct ConfirmAll : testing::StateFixture {
    std::shared_ptr<State> state = make();
    // The local day of the fixture's clock.
    std::pair<std::int64_t, std::int64_t> today = day_bounds(local_date(testing::kMonday9));
    // The same local day as text. The tests pass it as the "date" parameter, so the handler's day
    // and the bounds in today agree.
    std::string today_text = format_date(local_date(testing::kMonday9));

    RpcResponse call(Value params) {
        // Every call goes through the dispatcher as a JSON-RPC 2.0 request with id 9, so parameter
        // reading and error mapping run as a client would see them.
        return handlers::handle(*state, Request{"2.0", 9, "entries.confirmAll", std::move(params)});
    }
    // Returns the "confirmed" count and checks that the answer holds that one key only. On an
    // error it returns 999, so the caller's count comparison fails as well.
    std::uint64_t confirmed(Value params) {
        auto r = call(std::move(params));
        EXPECT_FALSE(r.error.has_value()) << r.error->message;
        if (!r.result) return 999;
        EXPECT_EQ(r.result->size(), 1u);
        return (*r.result)["confirmed"].get<std::uint64_t>();
    }
    // An entry last changed at 1, perhaps locked or deleted at 5 after that.
    void entry(const std::string& id, std::int64_t start, std::optional<std::int64_t> end,
               const char* state_text, bool locked = false, bool deleted = false) {
        // edited_at 1 becomes the row's updated_at, so an untouched row reads ":1" in rows(). The
        // expected "f:suggested:5" shows that a deleted row's updated_at is 5, while a locked row
        // keeps 1.
        testing::on_store(*state, [&](db::Db& d) {
            return db::testing::entry(d, {.id = id,
                                          .started_at = start,
                                          .ended_at = end,
                                          .assignment_state = state_text,
                                          .edited_at = 1,
                                          .deleted_at = deleted ? db::OptInt(5) : std::nullopt,
                                          .locked_at = locked ? db::OptInt(5) : std::nullopt});
        });
    }
    // "id:state:updated_at" of every entry, by id.
    std::string rows() {
        auto all = testing::on_store(*state, db::testing::entries);
        // Sorted by id so the expected string does not depend on the order in which the store
        // returns rows.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        std::string out;
        for (const auto& e : all) {
            if (!out.empty()) out += ' ';
            out += e.id + ":" + e.assignment_state + ":" + std::to_string(e.updated_at);
        }
        return out;
    }
};

TEST(ConfirmAllMethod, ConfirmsOnlyLiveUnlockedSuggestionsStartingInTheDay) {
    ConfirmAll c;
    // The cases below show the day is half-open: a start equal to from counts, and a start equal
    // to to belongs to the next day. Only the start matters, so an entry running past to, or still
    // running, is the day's.
    const auto [from, to] = c.today;
    c.entry("a", from, from + 60'000, "suggested");
    c.entry("b", to - 1, to + 3'600'000, "suggested");   // runs past the day: still the day's
    c.entry("c", from - 1, from + 60'000, "suggested");  // starts the day before
    c.entry("d", to, to + 60'000, "suggested");          // the next day
    c.entry("e", from + 1'000, from + 2'000, "suggested", true);
    c.entry("f", from + 1'000, from + 2'000, "suggested", false, true);
    c.entry("g", from + 1'000, from + 2'000, "unassigned");
    c.entry("h", from + 1'000, from + 2'000, "rejected");
    c.entry("i", from + 5'000, std::nullopt, "suggested");  // a running entry starts in the day too

    // Moving the clock 30 s gives confirmed rows a stamp unlike every seeded one, so rows() tells
    // touched rows from untouched ones.
    c.clock.advance(30'000);
    const std::string now = std::to_string(testing::kMonday9 + 30'000);
    EXPECT_EQ(c.confirmed(Value{{"date", c.today_text}}), 3u);
    EXPECT_EQ(c.rows(), "a:confirmed:" + now + " b:confirmed:" + now +
                            " c:suggested:1 d:suggested:1 e:suggested:1 f:suggested:5 "
                            "g:unassigned:1 h:rejected:1 i:confirmed:" +
                            now);

    // Again: nothing left to confirm, and nothing moves.
    c.clock.advance(30'000);
    // Had the second call rewritten the rows already confirmed, their stamps would move another 30
    // s and this snapshot would differ.
    const std::string before = c.rows();
    EXPECT_EQ(c.confirmed(Value{{"date", c.today_text}}), 0u);
    EXPECT_EQ(c.rows(), before);
}

TEST(ConfirmAllMethod, TheDayComesFromDateThenAtThenToday) {
    ConfirmAll c;
    const std::int64_t from = c.today.first;
    // One hour before today's start, so both yday entries start in the previous local day.
    const std::int64_t yesterday = from - 3'600'000;
    c.entry("today", from + 1'000, from + 2'000, "suggested");
    c.entry("yday1", yesterday, yesterday + 1'000, "suggested");
    c.entry("yday2", yesterday + 5'000, yesterday + 6'000, "suggested");

    // A readable date with nothing suggested in it confirms nothing, and today's entry is left for
    // later.
    EXPECT_EQ(c.confirmed(Value{{"date", "2000-01-01"}}), 0u);
    // An unreadable date falls back to `at`, then to today.
    EXPECT_EQ(c.confirmed(Value{{"date", "yesterday"}, {"at", yesterday}}), 2u);
    // Month 13 and day 40 make the date unreadable and there is no at, so today is used and its
    // one entry is confirmed.
    EXPECT_EQ(c.confirmed(Value{{"date", "2025-13-40"}}), 1u);
    // The clock never moves in this test, so every confirmed row carries the fixture's starting
    // time.
    EXPECT_EQ(c.rows(), "today:confirmed:" + std::to_string(testing::kMonday9) +
                            " yday1:confirmed:" + std::to_string(testing::kMonday9) +
                            " yday2:confirmed:" + std::to_string(testing::kMonday9));
}

TEST(ConfirmAllMethod, AStoreFailureIsTheAnswerAndConfirmsNothing) {
    ConfirmAll c;
    const auto [from, to] = c.today;
    c.entry("a", from, to - 1, "suggested");
    c.entry("b", from + 1, to - 1, "suggested");
    // Refusing the second row makes the one statement fail part-way.
    testing::on_store(*c.state, [](db::Db& d) {
        // Only the update of row b is refused. Row a is updated by the same statement, so a stays
        // suggested only if the whole statement is undone.
        return db::testing::refuse(d, {.table = "time_entries",
                                       .write = db::testing::Write::Update,
                                       .column = "id",
                                       .value = std::string("b")});
    });
    auto r = c.call(Value{{"date", c.today_text}});
    ASSERT_TRUE(r.error.has_value());
    // -32603 is the JSON-RPC internal error code. The store's own message is passed on with an
    // "sqlite: " prefix, which the rfind at position 0 checks.
    EXPECT_EQ(r.error->code, -32603);
    EXPECT_EQ(r.error->message.rfind("sqlite: ", 0), 0u) << r.error->message;
    // Neither row changed, a included: the failure confirms nothing at all.
    EXPECT_EQ(c.rows(), "a:suggested:1 b:suggested:1");
}

}  // namespace
}  // namespace quorvel::agent
