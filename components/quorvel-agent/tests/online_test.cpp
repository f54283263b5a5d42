// Connecting, switching off and sending hours against the loopback fake portal, on a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "online_fixture.hpp"
#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/capture/day_totals.hpp"
#include "quorvel/agent/runtime/auto.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/online.hpp"
#include "quorvel/vorna/client.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using core::json::Value;
using platform::testing::RecordedRequest;
using platform::testing::Reply;
namespace keys = db::settings;

struct Online : testing::OnlineFixture, ::testing::Test {
    // Fails the test on an error and returns an empty outcome, so later expectations still run.
    online::SendOutcome send() {
        auto r = online::send_hours(*state);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? *r : online::SendOutcome{};
    }
    // Makes every upload the rounds may do succeed with an empty answer.
    void accept_everything() {
        fake.on("PUT", "/v1/hours/projects", Reply::json(204, ""));
        fake.on("PUT", "/v1/hours/entries", Reply::json(200, "{}"));
        fake.on("PUT", "/v1/hours/unfiled", Reply::json(204, ""));
    }
};

TEST(OnlineValues, SettingsTextsAndAbbreviations) {
    const struct {
        std::optional<std::string> text;
        std::int64_t since;
    } since[] = {{std::nullopt, 0}, {" 1740992400000 \n", 1'740'992'400'000},
                 {"-5", -5},        {"+7", 7},
                 {"seven", 0},      {"", 0},
                 {"12x", 0},        {"+-3", 0},
                 {"1.5", 0},        {"99999999999999999999", 0}};
    // Only an integer with an optional single sign and surrounding whitespace is read. A missing
    // value, words, trailing characters, a double sign, a fraction or a value that overflows all
    // give 0.
    for (const auto& c : since)
        EXPECT_EQ(online::parse_since(c.text), c.since) << c.text.value_or("(none)");

    // An ellipsis is always added. At most 12 characters are kept, counted as characters, not
    // bytes: fifteen two-byte umlauts keep twelve.
    EXPECT_EQ(account::abbreviated("abcde"), "abcde\u2026");
    EXPECT_EQ(account::abbreviated("0123456789ab"), "0123456789ab\u2026");
    EXPECT_EQ(account::abbreviated(std::string(40, 'x')), std::string(12, 'x') + "\u2026");
    EXPECT_EQ(account::abbreviated("äöüäöüäöüäöüäöü"), "äöüäöüäöüäöü\u2026");

    // Accepts "UTC" and area/location names of one or more levels. It rejects lowercase, Windows
    // names, a leading slash, offsets, spaces and a non-breaking space.
    for (const char* good : {"UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires"})
        EXPECT_TRUE(::quorvel::vorna::is_zone_name(good)) << good;
    for (const char* bad : {"", "utc", "W. Europe Standard Time", "/Berlin", "+01:00",
                            "Europe/ Berlin", "Europe\xC2\xA0/Berlin"})
        EXPECT_FALSE(::quorvel::vorna::is_zone_name(bad)) << bad;
}

TEST_F(Online, SwitchesReadExactly) {
    // Settings are read exactly. "False" is not false, so descriptions stay on; "1" and a quoted
    // "true" are not true; the start instant is trimmed before parsing.
    auto read = [&] { return online::settings(*state).value(); };
    EXPECT_EQ(read().descriptions, true);
    put(keys::kOnlineDescriptions, "False");
    put(keys::kOnlineEnabled, "1");
    put(keys::kOnlineAuto, "true");
    put(keys::kOnlineUnfiled, "\"true\"");
    put(keys::kOnlineSince, " 42 ");
    auto s = read();
    EXPECT_TRUE(s.descriptions);
    EXPECT_FALSE(s.enabled);
    EXPECT_TRUE(s.auto_send);
    EXPECT_FALSE(s.unfiled);
    EXPECT_EQ(s.since, 42);
    put(keys::kOnlineDescriptions, "false");
    EXPECT_FALSE(read().descriptions);
}

TEST(OnlineValues, WireFormOfARow) {
    // Runs from 1000 to 62'999 ms, which is 61'999 ms and yields 61 seconds, so the duration is
    // truncated. The row's Windows zone name gives way to the zone passed in.
    db::OnlineEntryRow row{"e",          1000, 62'999, "W. Europe Standard Time", "p", "Design",
                           "  notes \t", 5,    false};
    auto live = std::get<LiveEntry>(online::portal_entry(row, true, "Europe/Berlin"));
    EXPECT_EQ(live.description, "notes");
    EXPECT_EQ(live.duration_seconds, 61);
    EXPECT_EQ(live.timezone, "Europe/Berlin");
    EXPECT_EQ(live.stage, "Design");
    // With descriptions switched off, no description is sent at all.
    EXPECT_FALSE(std::get<LiveEntry>(online::portal_entry(row, false, "UTC")).description);
    row.description = "   ";
    row.tz_name = "UTC";
    // A blank description becomes none, and a valid row zone is kept. Ending at 1500 leaves 500
    // ms, which rounds down to 0 seconds.
    row.ended_at = 1500;
    live = std::get<LiveEntry>(online::portal_entry(row, true, "Europe/Berlin"));
    EXPECT_FALSE(live.description);
    EXPECT_EQ(live.timezone, "UTC");
    EXPECT_EQ(live.duration_seconds, 0);
    // A deleted row is sent only as its id, its change time and the deleted flag.
    row.deleted = true;
    EXPECT_EQ(online::entry_json(online::portal_entry(row, true, "UTC")),
              (Value{{"deleted", true}, {"id", "e"}, {"updatedAt", 5}}));
}

TEST_F(Online, ConnectAsksOnceAndKeepsTheToken) {
    fake.on("POST", "/v1/hours/connect",
            Reply::json(200, R"({"deviceToken":")" + testing::kGoodToken + R"("})"));
    // Without an account the connect fails before any request is made.
    EXPECT_EQ(online::connect(*state).error().text(), "Sign in to Quorvel first.");
    EXPECT_EQ(fake.requests().size(), 0u);

    sign_in();
    ::quorvel::core::testing::LogCapture logs;
    // The second connect reuses the stored token, so the portal is asked only once. The log names
    // the abbreviated account but never the token.
    EXPECT_EQ(online::connect(*state).value(), testing::kGoodToken);
    EXPECT_EQ(online::connect(*state).value(), testing::kGoodToken);
    EXPECT_EQ(fake.count("POST", "/v1/hours/connect"), 1u);
    EXPECT_EQ(secrets->contents().at("online.deviceToken"), testing::kGoodToken);
    EXPECT_TRUE(logs.has("connected to the portal"));
    EXPECT_TRUE(logs.has("account-0123\u2026"));
    EXPECT_FALSE(logs.has(testing::kGoodToken));
}

TEST_F(Online, ConnectRefusalsStoreNothing) {
    const std::string nowhere =
        "This computer has nowhere safe to keep the portal's key, so Quorvel portal cannot be "
        "used here.";
    state->host.credentials.set(nullptr);
    // The missing credential store is reported even though no one is signed in either.
    EXPECT_EQ(online::connect(*state).error().text(), nowhere);  // checked before the account
    state->host.credentials.set(secrets);
    sign_in();

    // A token of the wrong length would read back as none.
    fake.on("POST", "/v1/hours/connect", Reply::json(200, R"({"deviceToken":"qvd_short"})"));
    EXPECT_EQ(online::connect(*state).error().text(),
              "Quorvel portal did not connect this computer.");
    fake.on("POST", "/v1/hours/connect", Reply::json(403, R"({"error":"Ask your admin."})"));
    EXPECT_EQ(online::connect(*state).error().text(), "Ask your admin.");
    EXPECT_TRUE(secrets->contents().empty());

    // A stored value of another form counts as none, and a new one is asked for.
    ASSERT_TRUE(secrets->set(online::kDeviceTokenKey, "qvd_old").ok());
    EXPECT_EQ(online::device_token(*state).value(), std::nullopt);
    fake.on("POST", "/v1/hours/connect",
            Reply::json(200, R"({"deviceToken":")" + testing::kGoodToken + R"("})"));
    secrets->fail_with(platform::PlatformError::failed("the vault is locked"));
    EXPECT_EQ(online::connect(*state).error().text(), "the vault is locked");
    secrets->fail_with(std::nullopt);
    EXPECT_EQ(online::connect(*state).value(), testing::kGoodToken);
}

TEST_F(Online, SwitchingOffAfterTheHoursWereDeleted) {
    switch_on();
    put(keys::kOnlineAuto, "true");
    put(keys::kOnlineUnfiled, "true");
    put(keys::kOnlineUnfiledSent, R"({"2025-03-03":60})");
    put(keys::kOnlineUnfiledChecked, "123");
    put(keys::kOnlineRules, "true");
    put(keys::kOnlineRulesHash, "abc");
    state->rules.status.lock()->last_round_at = 5;
    entry({.id = "a", .updated_at = 10, .online_at = 10});

    // After the portal deleted the hours, every switch goes off, the sent-days map and rules hash
    // are cleared, the rules round time is reset, and all held marks are removed.
    ASSERT_TRUE(online::switch_off_after_delete(*state).ok());
    EXPECT_TRUE(secrets->contents().empty());
    for (auto key :
         {keys::kOnlineEnabled, keys::kOnlineAuto, keys::kOnlineUnfiled, keys::kOnlineRules})
        EXPECT_EQ(setting(key), "false") << key;
    EXPECT_EQ(setting(keys::kOnlineUnfiledSent), "");
    EXPECT_EQ(setting(keys::kOnlineUnfiledChecked), "0");
    EXPECT_EQ(setting(keys::kOnlineRulesHash), "");
    EXPECT_EQ(state->rules.status.lock()->last_round_at, 0);
    EXPECT_EQ(marked(), 0);
}

TEST_F(Online, RefusesWhenOffOrNotConnected) {
    // Off comes first; with the setting on but no token, the second refusal follows. Neither makes
    // a request.
    EXPECT_EQ(online::send_hours(*state).error().text(), "Quorvel portal is switched off.");
    put(keys::kOnlineEnabled, "true");
    EXPECT_EQ(online::send_hours(*state).error().text(),
              "This computer is not connected to the portal. Switch Quorvel portal off and on "
              "again.");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Online, NothingToSendMakesNoRequest) {
    switch_on();
    // With no projects and no entries, the round returns an empty outcome. It records the projects
    // fingerprint but no last-sent time.
    EXPECT_EQ(send(), online::SendOutcome{});
    EXPECT_TRUE(fake.requests().empty());
    // The empty list's fingerprint is kept, so the next round does not send it either.
    EXPECT_TRUE(setting(keys::kOnlineProjectsHash).has_value());
    EXPECT_FALSE(setting(keys::kOnlineLastSentAt).has_value());
}

TEST_F(Online, ProjectsGoFirstAndAgainWithEveryEntryRound) {
    switch_on();
    accept_everything();
    project("p2", "Two");
    project("p1", "One");
    send();
    EXPECT_EQ(fake.count("PUT", "/v1/hours/projects"), 1u);
    auto first = core::json::parse(fake.requests()[0].body).value();
    // Projects are sent ordered by id, so p1 comes first although it was written second.
    EXPECT_EQ(first["projects"][0]["id"], "p1");
    send();
    // A second round with nothing waiting sends the unchanged projects no more.
    EXPECT_EQ(fake.count("PUT", "/v1/hours/projects"), 1u);  // unchanged, nothing waits

    entry({.id = "a", .project = "p1"});
    send();
    const auto seen = fake.requests();
    // An entry waiting makes the projects go again, ahead of the entries, for three requests in
    // all.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].path, "/v1/hours/projects");
    EXPECT_EQ(seen[2].path, "/v1/hours/entries");
}

TEST_F(Online, ManyProjectsGoInChunks) {
    switch_on();
    accept_everything();
    {
        auto s = state->store.lock();
        auto tx = s->db.begin();
        // Written in one transaction; 1001 projects go out as 500, 500 and 1.
        for (int i = 0; i < 1001; ++i) {
            ASSERT_TRUE(
                db::testing::project(s->db, {.id = "p" + std::to_string(1000 + i), .name = "P"})
                    .ok());
        }
        ASSERT_TRUE(tx->commit().ok());
    }
    send();
    std::vector<std::size_t> sizes;
    for (const auto& r : fake.requests())
        sizes.push_back(core::json::parse(r.body).value()["projects"].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 1}));
}

TEST_F(Online, BatchesInChangeOrderAndEachMarkedWithWhatWasSent) {
    switch_on();
    accept_everything();
    // 250 entries go out in batches of 100, 100 and 50. The oldest change, e0249 at 99751, goes
    // first, and each entry is marked with the change time it was sent with, so e0000 gets 100000.
    many(250);
    ::quorvel::core::testing::LogCapture logs;
    const auto out = send();
    EXPECT_EQ(out.sent, 250u);
    EXPECT_EQ(out.waiting, 0);
    const auto batches = entry_batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 100u);
    EXPECT_EQ(batches[2].size(), 50u);
    EXPECT_EQ(batches[0].front(), "e0249");  // oldest change first
    EXPECT_EQ(batches[2].back(), "e0000");
    EXPECT_EQ(online_at("e0000"), 100'000);
    EXPECT_EQ(setting(keys::kOnlineLastSentAt), std::to_string(testing::kMonday9));
    EXPECT_TRUE(logs.has("sent hours to the portal"));
}

TEST_F(Online, ARoundSendsAtMostFiveThousand) {
    switch_on();
    accept_everything();
    // A round stops after 50 batches of 100, leaving 50 waiting. The next round sends those, and
    // all 5050 end up marked.
    many(5050);
    auto out = send();
    EXPECT_EQ(out.sent, 5000u);
    EXPECT_EQ(out.waiting, 50);
    EXPECT_EQ(entry_batches().size(), 50u);
    out = send();
    EXPECT_EQ(out.sent, 50u);
    EXPECT_EQ(out.waiting, 0);
    EXPECT_EQ(marked(), 5050);
}

TEST_F(Online, AnEntryChangedInFlightWaitsForTheNextRound) {
    switch_on();
    accept_everything();
    entry({.id = "a", .updated_at = 100});
    // While the batch is at the portal, the handler changes "a" at time 200. The entry stays
    // marked with the 100 it was sent with, counts as waiting, and is not sent again in the same
    // round.
    fake.on("PUT", "/v1/hours/entries", [this](const RecordedRequest&) {
        store([](db::Db& d) { return db::entries::set_entry_description(d, "a", "later", 200); });
        return Reply::json(200, R"({"accepted":1})");
    });
    auto out = send();
    EXPECT_EQ(out.sent, 1u);
    EXPECT_EQ(out.waiting, 1);
    EXPECT_EQ(online_at("a"), 100);
    EXPECT_EQ(entry_batches().size(), 1u);  // not twice in one round

    fake.on("PUT", "/v1/hours/entries", Reply::json(200, "{}"));
    // The next round sends the new description and marks the entry with 200.
    out = send();
    EXPECT_EQ(out.waiting, 0);
    EXPECT_EQ(online_at("a"), 200);
    const auto last = core::json::parse(fake.requests().back().body).value();
    EXPECT_EQ(last["entries"][0]["description"], "later");
}

TEST_F(Online, DeletionsGoOnlyForWhatThePortalHas) {
    switch_on();
    accept_everything();
    // A deletion the portal never held is not sent, and neither is a running entry or a suggested
    // one. Only the held deletion goes, as a tombstone.
    entry({.id = "never", .updated_at = 50, .deleted_at = 50});
    entry({.id = "held", .updated_at = 60, .online_at = 40, .deleted_at = 60});
    entry({.id = "running", .ended_at = std::nullopt});
    entry({.id = "guess", .assignment = "suggested"});
    auto out = send();
    EXPECT_EQ(out.removed, 1u);
    EXPECT_EQ(out.sent, 0u);
    const auto batches = entry_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], std::vector<std::string>{"held"});
    EXPECT_EQ(core::json::parse(fake.requests().back().body).value()["entries"][0],
              (Value{{"deleted", true}, {"id", "held"}, {"updatedAt", 60}}));
    // A later round sends none of them again.
    send();
    EXPECT_EQ(entry_batches().size(), 1u);
}

TEST_F(Online, RejectedAndDeletedCountsOfABatch) {
    switch_on();
    accept_everything();
    // Ids r100 to r109 are held deletions and r110 to r199 new entries. The rejected list names
    // r105 to r199, 95 ids including five deletions. The expectations count all ten deletions as
    // removed, all 95 as refused and none as sent.
    Value rejected = Value::array();
    for (int i = 0; i < 100; ++i) {
        const std::string id = "r" + std::to_string(100 + i);
        if (i < 10) {
            entry({.id = id, .updated_at = 60, .online_at = 40, .deleted_at = 60});
        } else {
            entry({.id = id});
        }
        if (i >= 5) rejected.push_back(id);
    }
    fake.on("PUT", "/v1/hours/entries",
            Reply::json(200, core::json::dump(Value::array({0, 10, rejected, false}))));
    const auto out = send();
    EXPECT_EQ(out.removed, 10u);
    EXPECT_EQ(out.refused, 95u);
    EXPECT_EQ(out.sent, 0u);
    EXPECT_EQ(out.waiting, 0);  // refused entries are marked too: the portal saw them
}

TEST_F(Online, PortalFullEndsTheEntriesButNotTheUnfiledDays) {
    switch_on();
    put(keys::kOnlineUnfiled, "true");
    accept_everything();
    many(150);
    // A full portal ends the entries after the first batch, with 50 left waiting. The unfiled days
    // are still sent.
    fake.on("PUT", "/v1/hours/entries", Reply::json(200, R"({"accepted":100,"full":true})"));
    const auto out = send();
    EXPECT_EQ(out.note, std::string(online::kPortalFull));
    EXPECT_EQ(out.sent, 100u);
    EXPECT_EQ(out.waiting, 50);
    EXPECT_EQ(entry_batches().size(), 1u);
    EXPECT_EQ(fake.count("PUT", "/v1/hours/unfiled"), 1u);
}

TEST_F(Online, UnfiledDaysGoWhenTheyChanged) {
    switch_on();
    put(keys::kOnlineUnfiled, "true");
    accept_everything();
    send();
    ASSERT_EQ(fake.count("PUT", "/v1/hours/unfiled"), 1u);
    const auto days = core::json::parse(fake.requests().back().body).value()["days"];
    // 31 days go out, today (2025-03-03) first, back to 2025-02-01. The stored map is keyed by
    // date, so its first key is the oldest day.
    ASSERT_EQ(days.size(), 31u);
    EXPECT_EQ(days[0], (Value{{"day", "2025-03-03"}, {"seconds", 0}}));
    EXPECT_EQ(days[30]["day"], "2025-02-01");
    const auto stored = core::json::parse(*setting(keys::kOnlineUnfiledSent)).value();
    EXPECT_EQ(stored.size(), 31u);
    EXPECT_EQ(stored.begin().key(), "2025-02-01");
    EXPECT_EQ(setting(keys::kOnlineUnfiledChecked), std::to_string(testing::kMonday9));

    send();
    // Nothing changed, so the second round sends no days.
    EXPECT_EQ(fake.count("PUT", "/v1/hours/unfiled"), 1u);

    auto changed = stored;
    changed["2025-02-14"] = 60;
    put(keys::kOnlineUnfiledSent, core::json::dump(changed));
    send();
    // Only the day whose stored value differs from the current total is sent.
    EXPECT_EQ(fake.requests().back().body, R"({"days":[{"day":"2025-02-14","seconds":0}]})");

    // A map that is not all whole numbers counts as nothing sent.
    changed["2025-02-14"] = "0";
    put(keys::kOnlineUnfiledSent, core::json::dump(changed));
    send();
    EXPECT_EQ(core::json::parse(fake.requests().back().body).value()["days"].size(), 31u);
}

// Each day adds up what no entry covers of that day only, the same as the day's own totals,
// whichever day the covering entry started.
TEST_F(Online, UnfiledDaysOfSeveralDaysWithTime) {
    const auto today = std::chrono::sys_days(local_date(testing::kMonday9));
    // Gives the start of the local day days_back before today, plus the given minutes, in
    // milliseconds.
    auto at = [&](int days_back, int minutes) {
        return day_bounds(LocalDate(today - std::chrono::days(days_back))).first +
               std::int64_t{minutes} * 60'000;
    };
    int n = 0;
    auto seen = [&](std::int64_t from, std::int64_t to, std::string exe) {
        store([&](db::Db& d) {
            return db::testing::segment(d, {.id = "s" + std::to_string(n++),
                                            .started_at = from,
                                            .ended_at = to,
                                            .exe_name = std::move(exe)});
        });
    };
    seen(at(0, 6 * 60), at(0, 6 * 60 + 50), "a.exe");  // today: 50 minutes
    seen(at(1, 10 * 60), at(1, 12 * 60), "b.exe");     // half of it filed below
    entry({.id = "half", .started_at = at(1, 10 * 60), .ended_at = at(1, 11 * 60)});
    // An entry running past midnight files all of the evening and half an hour of the night:
    // 15 minutes of the night are unfiled.
    seen(at(2, 23 * 60), at(2, 23 * 60 + 50), "c.exe");
    seen(at(1, 0), at(1, 45), "d.exe");
    entry({.id = "night", .started_at = at(2, 23 * 60), .ended_at = at(1, 30)});
    seen(at(5, 23 * 60 + 40), at(4, 20), "e.exe");         // 20 minutes each side
    seen(at(30, 12 * 60), at(30, 12 * 60 + 20), "f.exe");  // the last day listed
    seen(at(31, 12 * 60), at(31, 13 * 60), "g.exe");       // before it

    const auto days = online::unfiled_days(*state, testing::kMonday9).value();
    ASSERT_EQ(days.all.size(), 31u);
    // Today has 50 minutes, or 3000 s. Yesterday has the hour of b.exe not covered by "half" (3600
    // s), plus the 15 minutes of d.exe after "night" ends at 00:30 (900 s). c.exe is fully
    // covered. e.exe gives 20 minutes to each of days 5 and 4. f.exe gives 1200 s to day 30, and
    // g.exe falls outside the list.
    const std::map<int, std::int64_t> expected = {
        {0, 3000}, {1, 3600 + 900}, {4, 1200}, {5, 1200}, {30, 1200}};
    for (int p = 0; p < 31; ++p) {
        const LocalDate date(today - std::chrono::days(p));
        const auto [from, to] = day_bounds(date);
        const auto own = handlers::day_totals(*state, from, to).value();
        const auto it = expected.find(p);
        EXPECT_EQ(days.all[p].day, format_date(date));
        EXPECT_EQ(days.all[p].seconds, it == expected.end() ? 0 : it->second) << p;
        // Each day's unfiled seconds must equal that day's own totals, in milliseconds divided by
        // 1000.
        EXPECT_EQ(days.all[p].seconds, own.unfiled_ms / 1000) << p;
    }
    // No map was stored before, so every day counts as changed.
    EXPECT_EQ(days.changed.size(), 31u);
}

// A fault on the second batch: the first stays marked, nothing of the second is, no id goes
// twice in one round, and the next round finishes the work.
TEST_F(Online, FaultsInTheMiddleOfARoundLoseNothing) {
    const struct {
        const char* name;
        Reply reply;
        std::string note;
    } faults[] = {
        {"busy", Reply::json(429, "{}"),
         "Quorvel asked it to wait a minute. The rest goes on the next send."},
        {"closed", Reply::json(503, ""), "Quorvel portal is not open yet."},
        {"closed with a text", Reply::json(503, R"({"error":"Back at noon."})"), "Back at noon."},
        {"refused", Reply::json(413, R"({"error":"too big"})"), "too big"},
        {"not JSON", Reply::text(200, "<html>"),
         "Quorvel portal answered with something unreadable."},
        {"stall", Reply::stall(), "could not reach Quorvel. Check your internet connection."},
        {"hang-up", Reply::hang_up(), "could not reach Quorvel. Check your internet connection."},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        // A fresh fixture for each case, so each starts with an empty store, new settings and a
        // new fake.
        testing::OnlineFixture t;
        t.switch_on();
        t.fake.on("PUT", "/v1/hours/projects", Reply::json(204, ""));
        t.many(150);
        t.fake.on("PUT", "/v1/hours/entries", Reply::json(200, "{}"));
        // The first entries request is accepted and the next one gets the fault, so the first 100
        // are marked and the remaining 50 are not.
        t.fake.then("PUT", "/v1/hours/entries", f.reply);
        auto out = online::send_hours(*t.state);
        ASSERT_TRUE(out.ok()) << out.error().text();
        EXPECT_EQ(out->note, f.note);
        EXPECT_EQ(out->sent, 100u);
        EXPECT_EQ(out->waiting, 50);
        EXPECT_FALSE(out->stopped);
        EXPECT_EQ(t.marked(), 100);
        auto batches = t.entry_batches();
        ASSERT_EQ(batches.size(), 2u);
        std::set<std::string> ids(batches[0].begin(), batches[0].end());
        ids.insert(batches[1].begin(), batches[1].end());
        // Two batches covering 150 distinct ids show that no id was sent twice in the round.
        EXPECT_EQ(ids.size(), 150u);

        t.fake.on("PUT", "/v1/hours/entries", Reply::json(200, "{}"));
        out = online::send_hours(*t.state);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->sent, 50u);
        EXPECT_EQ(out->waiting, 0);
        EXPECT_EQ(t.marked(), 150);
        // The next round sends exactly the batch that failed, and all 150 end up marked.
        EXPECT_EQ(t.entry_batches().back(), batches[1]);
    }
}

TEST_F(Online, RevokedInTheMiddleSwitchesSendingOff) {
    switch_on();
    put(keys::kOnlineAuto, "true");
    accept_everything();
    many(150);
    // Accepted first, then revoked on the second batch. Sending and auto switch off, the token is
    // removed, and every mark goes, including the first 100, so waiting reads 0.
    fake.then("PUT", "/v1/hours/entries", Reply::json(401, "{}"));
    const auto out = send();
    EXPECT_TRUE(out.stopped);
    EXPECT_EQ(out.note, std::string(online::kHoursDeleted));
    EXPECT_EQ(out.waiting, 0);
    EXPECT_EQ(out.sent, 100u);
    EXPECT_EQ(setting(keys::kOnlineEnabled), "false");
    EXPECT_EQ(setting(keys::kOnlineAuto), "false");
    EXPECT_TRUE(secrets->contents().empty());
    EXPECT_EQ(marked(), 0);  // a later connection sends everything afresh
}

TEST_F(Online, ZonesOfSentEntriesAreCheckedOnce) {
    switch_on();
    entry({.id = "win", .updated_at = 10, .online_at = 10, .tz = "W. Europe Standard Time"});
    entry({.id = "iana", .updated_at = 10, .online_at = 10});
    entry({.id = "gone",
           .updated_at = 10,
           .online_at = 10,
           .deleted_at = 10,
           .tz = "W. Europe Standard Time"});
    ::quorvel::core::testing::LogCapture logs;
    // Only "win" is unmarked, since it is held, not deleted, and has a non-IANA zone. The check is
    // recorded as done.
    EXPECT_EQ(online::resend_for_time_zones(*state).value(), 1);
    EXPECT_TRUE(logs.has("sending hours again so the portal has their real time zone"));
    EXPECT_EQ(online_at("win"), std::nullopt);
    EXPECT_EQ(online_at("iana"), 10);
    EXPECT_EQ(online_at("gone"), 10);
    EXPECT_EQ(setting(keys::kOnlineZonesChecked), "true");
    store([](db::Db& d) { return db::online::mark_sent(d, {{"win", 10}}); });
    // Once recorded, a second check unmarks nothing, even though "win" is marked again with the
    // same zone.
    EXPECT_EQ(online::resend_for_time_zones(*state).value(), 0);
    EXPECT_EQ(online_at("win"), 10);
}

TEST_F(Online, AutomaticSendWaitsForWorkAndBacksOff) {
    switch_on();
    accept_everything();
    // auto_send returns whether it made a round. It is off without the auto setting, runs while
    // the projects were never sent, and skips when nothing waits.
    EXPECT_FALSE(online::auto_send(*state, clock.now_ms()));  // automatic sending off
    put(keys::kOnlineAuto, "true");
    EXPECT_TRUE(online::auto_send(*state, clock.now_ms()));   // the projects were never sent
    EXPECT_FALSE(online::auto_send(*state, clock.now_ms()));  // nothing waits

    entry({.id = "a"});
    fake.on("PUT", "/v1/hours/entries", Reply::json(503, ""));
    EXPECT_TRUE(online::auto_send(*state, clock.now_ms()));
    auto status = state->online.status.get();
    EXPECT_EQ(status.note, "Quorvel portal is not open yet.");
    // A 503 sets the note and a back-off of 300'000 ms (five minutes) from the clock.
    EXPECT_EQ(status.back_off_until, testing::kMonday9 + 300'000);

    fake.on("PUT", "/v1/hours/entries", Reply::json(200, "{}"));
    clock.advance(299'999);
    // One millisecond short of the back-off nothing is sent. At exactly five minutes the round
    // runs and clears both the note and the back-off.
    EXPECT_FALSE(online::auto_send(*state, clock.now_ms()));
    clock.advance(1);
    EXPECT_TRUE(online::auto_send(*state, clock.now_ms()));
    status = state->online.status.get();
    EXPECT_FALSE(status.note);
    EXPECT_FALSE(status.back_off_until);

    // Revoked: the note stays and no back-off is set; sending is off now.
    entry({.id = "b"});
    fake.on("PUT", "/v1/hours/entries", Reply::json(401, ""));
    // After a 401 the note stays, with no back-off. Sending is now off, so the next call does
    // nothing.
    EXPECT_TRUE(online::auto_send(*state, clock.now_ms()));
    status = state->online.status.get();
    EXPECT_EQ(status.note, std::string(online::kHoursDeleted));
    EXPECT_FALSE(status.back_off_until);
    EXPECT_FALSE(online::auto_send(*state, clock.now_ms()));
}

TEST_F(Online, TheAutomaticSendKeepsTheTicksTime) {
    switch_on();
    put(keys::kOnlineAuto, "true");
    accept_everything();
    entry({.id = "a"});
    // The portal takes its time answering; the back-off still counts from the tick.
    fake.on("PUT", "/v1/hours/entries", [this](const RecordedRequest&) {
        // The clock moves 7 s while the portal answers. The back-off is still counted from
        // kMonday9, the time of the tick.
        clock.advance(7'000);
        return Reply::json(503, "");
    });
    automation::Options options;
    options.portal = automation::portal_send();
    automation::tick(*state, options);
    EXPECT_EQ(state->online.status.get().back_off_until, testing::kMonday9 + 300'000);
}

TEST_F(Online, AutomaticUnfiledCheckAtMostEveryTenMinutes) {
    switch_on();
    put(keys::kOnlineAuto, "true");
    put(keys::kOnlineUnfiled, "true");
    accept_everything();
    // The first round sends the projects and then the 31 days, recording the check time.
    EXPECT_TRUE(online::auto_send(*state, clock.now_ms()));  // projects, then the 31 days
    EXPECT_EQ(fake.count("PUT", "/v1/hours/unfiled"), 1u);
    // The days are checked at most every 600'000 ms (ten minutes). Just before that, no check runs
    // and the checked time stays.
    clock.advance(599'999);
    EXPECT_FALSE(online::auto_send(*state, clock.now_ms()));
    EXPECT_EQ(setting(keys::kOnlineUnfiledChecked), std::to_string(testing::kMonday9));
    clock.advance(1);
    // At ten minutes the check runs and records its time. Nothing changed, so no days are sent and
    // no round counts as made.
    EXPECT_FALSE(online::auto_send(*state, clock.now_ms()));  // checked, nothing changed
    EXPECT_EQ(setting(keys::kOnlineUnfiledChecked), std::to_string(testing::kMonday9 + 600'000));
    EXPECT_EQ(fake.count("PUT", "/v1/hours/unfiled"), 1u);
}

TEST_F(Online, RecordingAnAutomaticRound) {
    const std::int64_t now = 1000;
    // An error sets a five-minute back-off from the given time and uses the error text as the
    // note.
    online::record_auto_send(*state, core::fail(core::Error::store("sqlite: disk I/O error")), now);
    EXPECT_EQ(state->online.status.get().back_off_until, now + 300'000);
    EXPECT_EQ(state->online.status.get().note, "sqlite: disk I/O error");
    online::SendOutcome held;
    held.note = "too big";
    // An outcome that carries a note is treated the same as an error.
    online::record_auto_send(*state, held, now);
    EXPECT_EQ(state->online.status.get().back_off_until, now + 300'000);
    EXPECT_EQ(state->online.status.get().note, "too big");
    // An empty outcome clears both the back-off and the note.
    online::record_auto_send(*state, online::SendOutcome{}, now);
    EXPECT_FALSE(state->online.status.get().back_off_until);
    EXPECT_FALSE(state->online.status.get().note);
}

}  // namespace
}  // namespace quorvel::agent
