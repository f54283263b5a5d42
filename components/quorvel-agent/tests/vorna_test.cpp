// The Vorna import and sync against the fake Vorna: one line per project, phase and day that
// later edits update, refusals, rate limits and the faults after which the next run completes.
#include <gtest/gtest.h>

#include <algorithm>

#include "quorvel/db/projects.hpp"
#include "quorvel/db/vorna_sync.hpp"
#include "vorna_fixture.hpp"

namespace quorvel::agent::testing {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// Each sync test starts connected, with local project "pa" linked to Vorna project "vp-a" and "pb"
// linked to "vp-b"; `work` entries on these projects are what each sync sends.
struct VornaSync : VornaFixture {
    VornaSync() {
        connect();
        linked("pa", "vp-a");
        linked("pb", "vp-b", true);
    }
    // Expects exactly one stored line; on an empty store it returns a default row, so the failed
    // EXPECT is reported without indexing an empty vector.
    db::testing::StoredLine only_line_row() {
        const auto all = store(db::testing::lines);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? db::testing::StoredLine{} : all[0];
    }
    std::string only_line() { return only_line_row().id; }
    // The sync state of each entry whose id starts with `prefix`, by id.
    std::string states_of(const std::string& prefix) {
        // Sorting by id makes the result independent of store order: entries f1, f2 and f3 read as
        // "sent blocked sent" in the refusal test.
        auto all = stored_entries();
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        std::string out;
        for (const auto& e : all) {
            if (!e.id.starts_with(prefix)) continue;
            if (!out.empty()) out += ' ';
            out += e.sync_state;
        }
        return out;
    }
};

// Three entries of one project and day become a single line: 10 + 20 + 31 minutes give 61,
// spanning 09:00 to 11:31 Berlin time (08:00Z to 10:31Z), and "build" (51 minutes) comes before
// "review" (10 minutes) in the description.
TEST_F(VornaSync, OneLinePerKeyThatEditsUpdate) {
    work("e1", "pa", at(9, 0), at(9, 10), "review");
    work("e2", "pa", at(10, 0), at(10, 20), "build");
    work("e3", "pa", at(11, 0), at(11, 31), "build");
    // `sent` counts lines put and `entries_sent` counts entries marked sent, so one line carrying
    // three entries gives 1 and 3.
    auto r = synced();
    EXPECT_EQ(r.sent, 1u);
    EXPECT_EQ(r.entries_sent, 3u);
    EXPECT_EQ(r.still_pending, 0u);
    ASSERT_TRUE(r.imported);
    EXPECT_EQ(*r.imported, (vorna::VornaImportCounts{3, 0, 2}));
    const std::string line = only_line();
    const Value body = vorna.body(line);
    EXPECT_EQ(body["durationMinutes"], 61);
    EXPECT_EQ(body["projectId"], "vp-a");
    EXPECT_EQ(body["startedAt"], "2025-03-03T08:00:00Z");
    EXPECT_EQ(body["endedAt"], "2025-03-03T10:31:00Z");
    EXPECT_EQ(body["description"], "build; review");
    EXPECT_EQ(body["timezone"], "Europe/Berlin");
    // Each entry reads as id, state and line id, and all three name the same line.
    EXPECT_EQ(entry_states(), "e1:sent:" + line + " e2:sent:" + line + " e3:sent:" + line);

    // Nothing changed: no request.
    const auto puts = vorna.puts();
    // With nothing changed since the last run, the unchanged put count shows that no request went
    // out.
    EXPECT_EQ(synced().sent, 0u);
    EXPECT_EQ(vorna.puts(), puts);

    // An edit puts the same line again with the new total.
    edit("e1", at(9, 40));
    r = synced();
    EXPECT_EQ(r.sent, 1u);
    EXPECT_EQ(r.entries_sent, 1u);
    EXPECT_EQ(vorna.ids(), std::vector<std::string>{line});
    EXPECT_EQ(vorna.body(line)["durationMinutes"], 91);
    EXPECT_EQ(only_line_row().minutes, 91);
}

// The fault hook runs while the put is in flight, edits e1 once, and returns nullopt so the fake
// answers normally.
TEST_F(VornaSync, AnEntryEditedWhileItsLineIsOnTheWayStaysPending) {
    work("e1", "pa", at(9, 0), at(9, 30));
    bool edited = false;
    vorna.put_fault = [&](const RecordedRequest&) -> std::optional<Reply> {
        if (!edited) {
            edited = true;
            edit("e1", at(9, 45));
        }
        return std::nullopt;
    };
    // Vorna accepts the 30-minute body, but e1 changed after that body was built, so it is not
    // counted as sent and stays pending.
    auto r = synced();
    EXPECT_EQ(r.sent, 1u);
    EXPECT_EQ(r.entries_sent, 0u);
    const std::string line = only_line();
    EXPECT_EQ(entry_states(), "e1:pending:" + line);
    EXPECT_EQ(vorna.body(line)["durationMinutes"], 30);
    // The next run sends the new total on the same line.
    r = synced();
    EXPECT_EQ(r.entries_sent, 1u);
    EXPECT_EQ(vorna.body(line)["durationMinutes"], 45);
    EXPECT_EQ(entry_states(), "e1:sent:" + line);
}

// Moving or deleting an entry puts its old line again with the remaining minutes.
TEST_F(VornaSync, MovedAndDeletedEntriesLeaveTheirLine) {
    work("e1", "pa", at(9, 0), at(9, 10));
    work("e2", "pa", at(10, 0), at(10, 20));
    synced();
    const std::string line_a = only_line();

    // e2 moves to another project: the old line goes again without it.
    linked("pc", "vp-a");
    EXPECT_EQ(
        store([](db::Db& d) { return db::entries::assign_entry(d, "e2", "pc", "confirmed", 5); }),
        1);
    // Two puts: line_a again with e1's 10 minutes, and a new line with e2's 20.
    auto r = synced();
    EXPECT_EQ(r.sent, 2u);
    EXPECT_EQ(vorna.body(line_a)["durationMinutes"], 10);
    const std::string line_c = line_of("e2");
    EXPECT_NE(line_c, line_a);
    EXPECT_EQ(vorna.body(line_c)["durationMinutes"], 20);

    // e1 is deleted: its line keeps its minutes and is left over ...
    EXPECT_EQ(store([](db::Db& d) { return db::entries::delete_entry(d, "e1", 7); }), 1);
    r = synced();
    // An entry with no line reads as "-".
    EXPECT_EQ(line_of("e1"), "-");
    // After the delete, line_a keeps its last minutes and stays stored, so two lines remain.
    EXPECT_EQ(line(line_a).minutes, 10);
    EXPECT_EQ(count("vorna_lines"), 2);
    // ... until a new key of its day takes it over, so Vorna's entry is overwritten.
    work("e4", "pb", at(14, 0), at(14, 5), "", "ph-1");
    r = synced();
    EXPECT_EQ(line_of("e4"), line_a);
    EXPECT_EQ(vorna.body(line_a)["projectId"], "vp-b");
    EXPECT_EQ(vorna.body(line_a)["phaseId"], "ph-1");
    EXPECT_EQ(vorna.ids().size(), 2u);
}

// Checks line_span directly on rows built from raw millisecond spans inside one day.
TEST(VornaLineSpan, RoundsAndKeepsToTheDay) {
    const std::int64_t day = 1'740'956'400'000;  // 2025-03-03 00:00 in Berlin
    // Turns an hour and minute of that day into epoch milliseconds.
    const auto minute = [day](int h, int m) { return day + (h * 60 + m) * 60'000LL; };
    const auto rows = [](std::vector<std::pair<std::int64_t, std::int64_t>> spans) {
        std::vector<db::SyncEntryRow> out;
        for (auto [s, e] : spans) {
            db::SyncEntryRow r;
            r.entry.started_at = s;
            r.entry.ended_at = e;
            out.push_back(r);
        }
        return out;
    };
    // As the first two cases show, these settings round a line up to whole quarter hours.
    const Rounding up15{15, true, false};
    // The day's end is 24 hours after its start, in milliseconds.
    const std::int64_t end = day + 86'400'000;
    const struct {
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        Rounding rounding;
        std::int64_t minutes, start, stop;
    } cases[] = {
        {{{minute(9, 0), minute(9, 5)}}, up15, 15, minute(9, 0), minute(9, 15)},
        {{{minute(23, 50), minute(23, 55)}}, up15, 15, minute(23, 45), end},
        {{{minute(9, 0), minute(9, 10)}, {minute(12, 0), minute(12, 5)}},
         Rounding{},
         15,
         minute(9, 0),
         minute(12, 5)},
        {{{minute(9, 0), minute(8, 0)}}, Rounding{}, 1, minute(9, 0), minute(9, 1)},
        {{{INT64_MIN, INT64_MAX}}, Rounding{}, 1440, INT64_MIN, INT64_MAX},
    };
    // Cases in order: 5 minutes round up to 15 and the end moves to 09:15; at 23:50, rounding to
    // 15 would pass midnight, so the start moves back to 23:45 and the end stops at the day's end;
    // two spans add to 10 + 5 = 15 minutes across 09:00 to 12:05; an end before its start still
    // counts 1 minute from the start; the widest possible span gives 1440 minutes with both ends
    // unchanged.
    for (const auto& c : cases) {
        const auto span = vorna::line_span(rows(c.spans), c.rounding, day, end);
        EXPECT_EQ(span.minutes, c.minutes);
        EXPECT_EQ(span.start, c.start);
        EXPECT_EQ(span.end, c.stop);
    }
}

// Each of the nine texts gets (i + 1) seconds, so the later texts carry more time.
TEST(VornaLineDescription, FiveTextsWithTheMostTime) {
    std::vector<db::SyncEntryRow> rows;
    const char* texts[] = {"a", "b", "c", "d", "e", "f", "g", " ", "a "};
    std::int64_t t = 0;
    for (int i = 0; i < 9; ++i) {
        db::SyncEntryRow r;
        r.entry.description = texts[i];
        r.entry.started_at = t;
        t += (i + 1) * 1000;
        r.entry.ended_at = t;
        rows.push_back(r);
    }
    // "a" has 1 + 9 s; then g 7, f 6, e 5, d 4.
    EXPECT_EQ(vorna::line_description(rows), "a; g; f; e; d; and 2 more");
}

// A 422 reply blocks the line and its entry, and Vorna's error message is kept both as the outcome
// message and as the entry's sync error.
TEST_F(VornaSync, RefusalsBlockLinesAndSplitOffNewcomers) {
    work("e1", "pa", at(9, 0), at(9, 10));
    vorna.put_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(422, R"({"error":{"message":"Period is closed."}})");
    };
    auto r = synced();
    EXPECT_EQ(r.blocked, 1u);
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0].state, "blocked");
    EXPECT_EQ(r.outcomes[0].message, "Period is closed.");
    const std::string blocked = only_line();
    EXPECT_EQ(entry_states(), "e1:blocked:" + blocked);
    EXPECT_EQ(stored("e1").sync_error, "Period is closed.");

    // A line accepted before: its edited entry is blocked with it, a newcomer goes elsewhere.
    vorna.put_fault = nullptr;
    work("f1", "pb", at(9, 0), at(9, 10), "", "ph-1");
    work("f2", "pb", at(10, 0), at(10, 10), "", "ph-1");
    synced();
    const std::string accepted = line_of("f1");
    edit("f2", at(10, 30));
    work("f3", "pb", at(11, 0), at(11, 10), "", "ph-1");
    // Only puts to the previously accepted line are refused with a 400, so any other line still
    // goes through.
    vorna.put_fault = [&](const RecordedRequest& req) -> std::optional<Reply> {
        if (req.path.ends_with(accepted)) return Reply::json(400, "");
        return std::nullopt;
    };
    r = synced();
    EXPECT_EQ(r.blocked, 1u);
    EXPECT_EQ(r.sent, 1u);
    const std::string fresh = line_of("f3");
    EXPECT_NE(fresh, accepted);
    // f1 stays sent because it was unchanged, f2 is blocked along with its line, and f3, on a
    // fresh line, is sent.
    EXPECT_EQ(states_of("f"), "sent blocked sent");
    EXPECT_EQ(line(accepted).state, "blocked");

    // A blocked line is never sent again; its later edits block too.
    const auto puts = vorna.puts();
    edit("f1", at(9, 20));
    r = synced();
    EXPECT_EQ(vorna.puts(), puts);
    EXPECT_EQ(stored("f1").sync_state, "blocked");
}

// A 503 with an HTML body and a stalled reply both leave the entry pending, each with its own
// message, and a later healthy run sends it.
TEST_F(VornaSync, GoneUnavailableAndStallsLeaveTheStoreReadyForTheNextRun) {
    work("e1", "pa", at(9, 0), at(9, 10));
    vorna.put_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(503, "<html>down</html>");
    };
    auto r = synced();
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0].state, "pending");
    EXPECT_EQ(r.outcomes[0].message, "Vorna could not be reached. Nothing was sent.");
    EXPECT_EQ(r.still_pending, 1u);
    EXPECT_EQ(stored("e1").sync_state, "pending");

    vorna.put_fault = [](const RecordedRequest&) -> std::optional<Reply> { return Reply::stall(); };
    r = synced();
    EXPECT_EQ(r.outcomes.at(0).message,
              "Could not reach Vorna. Check your internet connection and try again.");
    EXPECT_EQ(stored("e1").sync_state, "pending");

    vorna.put_fault = nullptr;
    r = synced();
    EXPECT_EQ(r.sent, 1u);
    EXPECT_EQ(r.entries_sent, 1u);
    EXPECT_EQ(vorna.ids().size(), 1u);

    // Vorna no longer knows the project.
    edit("e1", at(9, 20));
    vorna.put_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(404, "");
    };
    r = synced();
    EXPECT_TRUE(r.catalogue_is_stale);
    EXPECT_EQ(r.blocked, 1u);
    EXPECT_EQ(stored("e1").sync_error,
              "That project or phase no longer exists in Vorna. Import projects again.");
}

// Two entries on different days make two lines, and the first five puts get a 429 with Retry-After
// of two seconds.
TEST_F(VornaSync, RateLimitsAreWaitedOutThreeTimesARun) {
    work("e1", "pa", at(9, 0), at(9, 10));
    work("e2", "pa", at(9, 0) + 86'400'000, at(9, 10) + 86'400'000);
    int limited = 0;
    vorna.put_fault = [&](const RecordedRequest&) -> std::optional<Reply> {
        if (limited >= 5) return std::nullopt;
        ++limited;
        Reply r = Reply::json(429, "");
        r.headers = {{"Retry-After", "2"}};
        return r;
    };
    // The three recorded waits, together with the single wait in the next run, show the first run
    // took four 429 replies and then stopped, leaving both entries pending.
    auto r = synced();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{2s, 2s, 2s}));
    EXPECT_EQ(r.stopped, "Vorna is rate limiting this key. The rest will go on the next sync.");
    EXPECT_TRUE(r.stopped_by_rate_limit);
    EXPECT_EQ(r.still_pending, 2u);
    EXPECT_EQ(states_of("e"), "pending pending");
    // The next run completes.
    sleeps.clear();
    // The fifth 429 costs one more wait, after which both lines go out.
    r = synced();
    EXPECT_EQ(r.stopped, std::nullopt);
    EXPECT_EQ(r.sent, 2u);
    EXPECT_EQ(sleeps.size(), 1u);
}

// A 401 on the project list stops the run before any import or put, and the entry stays pending.
TEST_F(VornaSync, ARefusedKeyStopsTheRun) {
    work("e1", "pa", at(9, 0), at(9, 10));
    vorna.list_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(401, "");
    };
    auto r = synced();
    EXPECT_EQ(r.imported, std::nullopt);
    EXPECT_EQ(r.stopped,
              "Vorna would not accept that key. Paste a new one from Vorna to carry on.");
    EXPECT_EQ(r.sent, 0u);
    EXPECT_EQ(r.still_pending, 1u);
    EXPECT_FALSE(r.stopped_by_rate_limit);
    EXPECT_EQ(vorna.puts(), 0u);

    // A list that cannot be read otherwise: the stored catalogue serves.
    vorna.list_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(200, R"({"projects":[{"id":"x","name":null}]})");
    };
    r = synced();
    EXPECT_EQ(r.read_failed,
              "Vorna answered with something Quorvel could not read (the project list).");
    EXPECT_EQ(r.sent, 1u);

    // A 403 during a put stops before anything more is sent.
    vorna.list_fault = nullptr;
    work("e2", "pa", at(9, 0) + 86'400'000, at(9, 10) + 86'400'000);
    work("e3", "pa", at(9, 0) + 2 * 86'400'000, at(9, 10) + 2 * 86'400'000);
    vorna.put_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(403, "");
    };
    const auto puts = vorna.puts();
    r = synced();
    EXPECT_EQ(vorna.puts(), puts + 1);
    EXPECT_EQ(r.stopped,
              "That Vorna account is not allowed to log time. Ask whoever runs your "
              "Vorna account.");
    EXPECT_EQ(r.still_pending, 2u);
}

// s1 is recorded as sent alone under Vorna id "v-old", and the later entries of that day also go
// out alone instead of on a line.
TEST_F(VornaSync, EntriesOfADayWithSingleEntriesGoOutAlone) {
    const std::string own = "0190a3c4-0000-7000-8000-000000000002";
    work("s1", "pa", at(8, 0), at(8, 30), "old way");
    // Sent on its own by an earlier version.
    store([&](db::Db& d) {
        return db::vorna::mark_single_sent(d, "s1", "v-old", at(8, 0), at(8, 30));
    });
    work(own, "pa", at(9, 0), at(9, 10), "", std::nullopt, "+01:00");
    work("not-a-uuid", "pa", at(10, 0), at(10, 10));
    // Only the UUID entry is put: under its own id, with the "+01:00" zone replaced by
    // Europe/Berlin, and with the id the fake returns stored on it. No line is made, and
    // "not-a-uuid" is blocked with a reason.
    auto r = synced();
    EXPECT_EQ(r.sent, 1u);
    EXPECT_EQ(r.entries_sent, 1u);
    EXPECT_TRUE(r.substituted_zone);
    EXPECT_EQ(vorna.ids(), std::vector<std::string>{own});
    EXPECT_EQ(vorna.body(own)["timezone"], "Europe/Berlin");
    EXPECT_EQ(stored(own).vorna_entry_id, "v-" + own);
    EXPECT_EQ(count("vorna_lines"), 0);
    EXPECT_EQ(r.blocked, 1u);
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0], (vorna::SyncOutcome{"not-a-uuid", "blocked",
                                                 "this entry's id is not a UUID, so Vorna has "
                                                 "nowhere to file it"}));
}

// s1 is blocked outright; the UUID entry, edited while its put is in flight, keeps the Vorna id it
// got but stays pending until the next run puts 25 minutes under the same id.
TEST_F(VornaSync, ASingleEntryEditedWhileOnItsWayStaysPending) {
    const std::string own = "0190a3c4-0000-7000-8000-000000000003";
    work("s1", "pa", at(8, 0), at(8, 30));
    store([&](db::Db& d) { return db::vorna::block_entry(d, "s1", "Invoiced", at(8, 30)); });
    work(own, "pa", at(9, 0), at(9, 10));
    bool edited = false;
    vorna.put_fault = [&](const RecordedRequest&) -> std::optional<Reply> {
        if (!edited) {
            edited = true;
            edit(own, at(9, 25));
        }
        return std::nullopt;
    };
    auto r = synced();
    EXPECT_EQ(r.sent, 1u);
    EXPECT_EQ(r.entries_sent, 0u);
    EXPECT_EQ(stored(own).sync_state, "pending");
    EXPECT_EQ(stored(own).vorna_entry_id, "v-" + own);
    r = synced();
    EXPECT_EQ(r.entries_sent, 1u);
    EXPECT_EQ(vorna.body(own)["durationMinutes"], 25);
    EXPECT_EQ(vorna.ids(), std::vector<std::string>{own});
}

// Without a stored key, sync fails before any HTTP request. The short key "vorna_ak_short" gets
// the same error and is left stored as it was.
TEST_F(VornaSync, WithoutAKeyNothingRuns) {
    ASSERT_TRUE(credentials->remove("vorna.apiKey").ok());
    work("e1", "pa", at(9, 0), at(9, 10));
    auto r = sync();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Connect Vorna first, then try again.");
    EXPECT_EQ(vorna.http.requests().size(), 0u);
    ASSERT_TRUE(credentials->set("vorna.apiKey", "vorna_ak_short").ok());
    EXPECT_EQ(sync().error().text(), "Connect Vorna first, then try again.");
    EXPECT_EQ(credentials->contents().at("vorna.apiKey"), "vorna_ak_short");
}

struct VornaImport : VornaFixture {
    // Looks up the local project mirroring a Vorna project, recording a test failure and returning
    // a default row if there is none.
    db::testing::StoredProject of_vorna(const std::string& vorna_id) {
        for (auto& p : store(db::testing::projects)) {
            if (p.vorna_project_id == vorna_id) return p;
        }
        ADD_FAILURE() << "no project of " << vorna_id;
        return {};
    }
    db::VornaPhaseRow phase(const std::string& id) {
        for (auto& p : store(db::vorna::vorna_phases)) {
            if (p.id == id) return p;
        }
        ADD_FAILURE() << "no phase " << id;
        return {};
    }
    // Counts clients without a deletion time, optionally only those with the given name.
    std::size_t live_clients(const std::optional<std::string>& named = std::nullopt) {
        std::size_t n = 0;
        for (const auto& c : store(db::testing::clients))
            n += !c.deleted_at && (!named || c.name == *named) ? 1 : 0;
        return n;
    }
    // Parses a list envelope and imports it, returning zero counts when either step fails.
    vorna::VornaImportCounts import(const std::string& list) {
        auto read = ::quorvel::vorna::Envelope::read(list);
        EXPECT_TRUE(read.ok());
        auto counts = vorna::import_projects(*state, read->projects);
        EXPECT_TRUE(counts.ok());
        return counts.ok() ? *counts : vorna::VornaImportCounts{};
    }
};

// Importing the same catalogue twice gives the same counts and still three projects, and exactly
// one live client is named Acme.
TEST_F(VornaImport, MirrorsTheCatalogueIntoLocalProjects) {
    store([](db::Db& d) { return db::testing::client(d, "old", "Acme", 5); });
    const std::string list = vorna.catalogue;
    EXPECT_EQ(import(list), (vorna::VornaImportCounts{3, 0, 2}));
    EXPECT_EQ(import(list), (vorna::VornaImportCounts{3, 0, 2}));
    EXPECT_EQ(count("projects"), 3);
    EXPECT_EQ(live_clients("Acme"), 1u);
    EXPECT_EQ(of_vorna("vp-a").billable_by_default, 1);
    EXPECT_EQ(of_vorna("vp-b").vorna_phase_required, 1);

    // A local rename gives way; archiving keeps its first time; a phase moves.
    const auto a = of_vorna("vp-a");
    // The local rename to "Mine" is overwritten by the next import's "Alpha".
    store([&](db::Db& d) {
        return db::projects::update_project(
            d, {a.id, a.client_id, "Mine", a.color_index, a.billable_by_default != 0, a.rate_cents},
            a.updated_at);
    });
    const auto first = of_vorna("vp-gone").archived_at;
    ASSERT_TRUE(first.has_value());
    clock.advance(86'400'000);
    // The padded client name " Acme " still leaves a single live client. vp-gone keeps the archive
    // time from the first import even though the clock moved a day, ph-1 moves to vp-gone, and
    // ph-old, which is missing from the list, is archived.
    EXPECT_EQ(import(R"({"projects":[
        {"id":"vp-a","name":"Alpha","client":"  Acme "},
        {"id":"vp-gone","name":"Gone","archived":true,
         "phases":[{"id":"ph-1","name":"Build"}]}]})"),
              (vorna::VornaImportCounts{2, 1, 1}));
    EXPECT_EQ(of_vorna("vp-a").name, "Alpha");
    EXPECT_EQ(of_vorna("vp-gone").archived_at, first);
    EXPECT_EQ(phase("ph-1").vorna_project_id, "vp-gone");
    EXPECT_EQ(phase("ph-old").archived, 1);
    EXPECT_EQ(live_clients(), 1u);

    // Un-archived at Vorna, un-archived here; an empty list archives the whole catalogue.
    import(R"({"projects":[{"id":"vp-gone","name":"Gone"}]})");
    EXPECT_EQ(of_vorna("vp-gone").archived_at, std::nullopt);
    EXPECT_EQ(import(R"({"projects":[]})"), (vorna::VornaImportCounts{0, 3, 0}));
    for (const auto& p : store(db::vorna::vorna_phases))
        EXPECT_EQ(p.archived, 1) << p.id;
    EXPECT_EQ(count("projects"), 3);
}

}  // namespace
}  // namespace quorvel::agent::testing
