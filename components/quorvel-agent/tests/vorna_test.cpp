// The Vorna import and sync against the fake Vorna: one line per project, phase and day that
// later edits update, refusals, rate limits and the faults after which the next run completes.
#include <gtest/gtest.h>

#include "vorna_fixture.hpp"

namespace quorvel::agent::testing {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

struct VornaSync : VornaFixture {
    VornaSync() {
        connect();
        linked("pa", "vp-a");
        linked("pb", "vp-b", true);
    }
    std::string only_line() { return one("SELECT id FROM vorna_lines"); }
};

TEST_F(VornaSync, OneLinePerKeyThatEditsUpdate) {
    work("e1", "pa", at(9, 0), at(9, 10), "review");
    work("e2", "pa", at(10, 0), at(10, 20), "build");
    work("e3", "pa", at(11, 0), at(11, 31), "build");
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
    EXPECT_EQ(entry_states(), "e1:sent:" + line + " e2:sent:" + line + " e3:sent:" + line);

    // Nothing changed: no request.
    const auto puts = vorna.puts();
    EXPECT_EQ(synced().sent, 0u);
    EXPECT_EQ(vorna.puts(), puts);

    // An edit puts the same line again with the new total.
    edit("e1", at(9, 40));
    r = synced();
    EXPECT_EQ(r.sent, 1u);
    EXPECT_EQ(r.entries_sent, 1u);
    EXPECT_EQ(vorna.ids(), std::vector<std::string>{line});
    EXPECT_EQ(vorna.body(line)["durationMinutes"], 91);
    EXPECT_EQ(one("SELECT minutes FROM vorna_lines"), "91");
}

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

TEST_F(VornaSync, MovedAndDeletedEntriesLeaveTheirLine) {
    work("e1", "pa", at(9, 0), at(9, 10));
    work("e2", "pa", at(10, 0), at(10, 20));
    synced();
    const std::string line_a = only_line();

    // e2 moves to another project: the old line goes again without it.
    linked("pc", "vp-a");
    exec(
        "UPDATE time_entries SET project_id = 'pc', sync_state = 'pending', updated_at = 5 "
        "WHERE id = 'e2'");
    auto r = synced();
    EXPECT_EQ(r.sent, 2u);
    EXPECT_EQ(vorna.body(line_a)["durationMinutes"], 10);
    const std::string line_c = line_of("e2");
    EXPECT_NE(line_c, line_a);
    EXPECT_EQ(vorna.body(line_c)["durationMinutes"], 20);

    // e1 is deleted: its line keeps its minutes and is left over ...
    exec("UPDATE time_entries SET deleted_at = 7, updated_at = 7 WHERE id = 'e1'");
    r = synced();
    EXPECT_EQ(line_of("e1"), "-");
    EXPECT_EQ(one("SELECT minutes FROM vorna_lines WHERE id = '" + line_a + "'"), "10");
    EXPECT_EQ(one("SELECT count(*) FROM vorna_lines"), "2");
    // ... until a new key of its day takes it over, so Vorna's entry is overwritten.
    work("e4", "pb", at(14, 0), at(14, 5), "", "ph-1");
    r = synced();
    EXPECT_EQ(line_of("e4"), line_a);
    EXPECT_EQ(vorna.body(line_a)["projectId"], "vp-b");
    EXPECT_EQ(vorna.body(line_a)["phaseId"], "ph-1");
    EXPECT_EQ(vorna.ids().size(), 2u);
}

TEST(VornaLineSpan, RoundsAndKeepsToTheDay) {
    const std::int64_t day = 1'740'956'400'000;  // 2025-03-03 00:00 in Berlin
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
    const Rounding up15{15, true, false};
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
    for (const auto& c : cases) {
        const auto span = vorna::line_span(rows(c.spans), c.rounding, day, end);
        EXPECT_EQ(span.minutes, c.minutes);
        EXPECT_EQ(span.start, c.start);
        EXPECT_EQ(span.end, c.stop);
    }
}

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
    EXPECT_EQ(one("SELECT sync_error FROM time_entries"), "Period is closed.");

    // A line accepted before: its edited entry is blocked with it, a newcomer goes elsewhere.
    vorna.put_fault = nullptr;
    work("f1", "pb", at(9, 0), at(9, 10), "", "ph-1");
    work("f2", "pb", at(10, 0), at(10, 10), "", "ph-1");
    synced();
    const std::string accepted = line_of("f1");
    edit("f2", at(10, 30));
    work("f3", "pb", at(11, 0), at(11, 10), "", "ph-1");
    vorna.put_fault = [&](const RecordedRequest& req) -> std::optional<Reply> {
        if (req.path.ends_with(accepted)) return Reply::json(400, "");
        return std::nullopt;
    };
    r = synced();
    EXPECT_EQ(r.blocked, 1u);
    EXPECT_EQ(r.sent, 1u);
    const std::string fresh = line_of("f3");
    EXPECT_NE(fresh, accepted);
    EXPECT_EQ(one("SELECT group_concat(sync_state, ' ') FROM (SELECT sync_state FROM "
                  "time_entries WHERE id LIKE 'f%' ORDER BY id)"),
              "sent blocked sent");
    EXPECT_EQ(one("SELECT state FROM vorna_lines WHERE id = '" + accepted + "'"), "blocked");

    // A blocked line is never sent again; its later edits block too.
    const auto puts = vorna.puts();
    edit("f1", at(9, 20));
    r = synced();
    EXPECT_EQ(vorna.puts(), puts);
    EXPECT_EQ(one("SELECT sync_state FROM time_entries WHERE id = 'f1'"), "blocked");
}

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
    EXPECT_EQ(one("SELECT sync_state FROM time_entries"), "pending");

    vorna.put_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        Reply stall = Reply::json(201, R"({"id":"late"})");
        stall.delay = 5s;
        return stall;
    };
    r = synced();
    EXPECT_EQ(r.outcomes.at(0).message,
              "Could not reach Vorna. Check your internet connection and try again.");
    EXPECT_EQ(one("SELECT sync_state FROM time_entries"), "pending");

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
    EXPECT_EQ(one("SELECT sync_error FROM time_entries"),
              "That project or phase no longer exists in Vorna. Import projects again.");
}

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
    auto r = synced();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{2s, 2s, 2s}));
    EXPECT_EQ(r.stopped, "Vorna is rate limiting this key. The rest will go on the next sync.");
    EXPECT_TRUE(r.stopped_by_rate_limit);
    EXPECT_EQ(r.still_pending, 2u);
    EXPECT_EQ(one("SELECT count(*) FROM time_entries WHERE sync_state = 'pending'"), "2");
    // The next run completes.
    sleeps.clear();
    r = synced();
    EXPECT_EQ(r.stopped, std::nullopt);
    EXPECT_EQ(r.sent, 2u);
    EXPECT_EQ(sleeps.size(), 1u);
}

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

TEST_F(VornaSync, EntriesOfADayWithSingleEntriesGoOutAlone) {
    const std::string own = "0190a3c4-0000-7000-8000-000000000002";
    work("s1", "pa", at(8, 0), at(8, 30), "old way");
    exec("UPDATE time_entries SET sync_state = 'sent', vorna_entry_id = 'v-old' WHERE id = 's1'");
    work(own, "pa", at(9, 0), at(9, 10));
    exec("UPDATE time_entries SET tz_name = '+01:00' WHERE id = ?1", own);
    work("not-a-uuid", "pa", at(10, 0), at(10, 10));
    auto r = synced();
    EXPECT_EQ(r.sent, 1u);
    EXPECT_EQ(r.entries_sent, 1u);
    EXPECT_TRUE(r.substituted_zone);
    EXPECT_EQ(vorna.ids(), std::vector<std::string>{own});
    EXPECT_EQ(vorna.body(own)["timezone"], "Europe/Berlin");
    EXPECT_EQ(one("SELECT vorna_entry_id FROM time_entries WHERE id = '" + own + "'"), "v-" + own);
    EXPECT_EQ(count("vorna_lines"), "0");
    EXPECT_EQ(r.blocked, 1u);
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0], (vorna::SyncOutcome{"not-a-uuid", "blocked",
                                                 "this entry's id is not a UUID, so Vorna has "
                                                 "nowhere to file it"}));
}

TEST_F(VornaSync, ASingleEntryEditedWhileOnItsWayStaysPending) {
    const std::string own = "0190a3c4-0000-7000-8000-000000000003";
    work("s1", "pa", at(8, 0), at(8, 30));
    exec("UPDATE time_entries SET sync_state = 'blocked' WHERE id = 's1'");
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
    EXPECT_EQ(one("SELECT sync_state || ' ' || vorna_entry_id FROM time_entries WHERE id = '" +
                  own + "'"),
              "pending v-" + own);
    r = synced();
    EXPECT_EQ(r.entries_sent, 1u);
    EXPECT_EQ(vorna.body(own)["durationMinutes"], 25);
    EXPECT_EQ(vorna.ids(), std::vector<std::string>{own});
}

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
    vorna::VornaImportCounts import(const std::string& list) {
        auto read = ::quorvel::vorna::Envelope::read(list);
        EXPECT_TRUE(read.ok());
        auto counts = vorna::import_projects(*state, read->projects);
        EXPECT_TRUE(counts.ok());
        return counts.ok() ? *counts : vorna::VornaImportCounts{};
    }
};

TEST_F(VornaImport, MirrorsTheCatalogueIntoLocalProjects) {
    exec(
        "INSERT INTO clients (id, name, created_at, updated_at, deleted_at) VALUES "
        "('old', 'Acme', 1, 1, 5)");
    const std::string list = vorna.catalogue;
    EXPECT_EQ(import(list), (vorna::VornaImportCounts{3, 0, 2}));
    EXPECT_EQ(import(list), (vorna::VornaImportCounts{3, 0, 2}));
    EXPECT_EQ(count("projects"), "3");
    EXPECT_EQ(one("SELECT count(*) FROM clients WHERE name = 'Acme' AND deleted_at IS NULL"), "1");
    EXPECT_EQ(one("SELECT billable_by_default FROM projects WHERE vorna_project_id = 'vp-a'"), "1");
    EXPECT_EQ(one("SELECT vorna_phase_required FROM projects WHERE vorna_project_id = 'vp-b'"),
              "1");

    // A local rename gives way; archiving keeps its first time; a phase moves.
    exec("UPDATE projects SET name = 'Mine' WHERE vorna_project_id = 'vp-a'");
    const auto first = one("SELECT archived_at FROM projects WHERE vorna_project_id = 'vp-gone'");
    clock.advance(86'400'000);
    EXPECT_EQ(import(R"({"projects":[
        {"id":"vp-a","name":"Alpha","client":"  Acme "},
        {"id":"vp-gone","name":"Gone","archived":true,
         "phases":[{"id":"ph-1","name":"Build"}]}]})"),
              (vorna::VornaImportCounts{2, 1, 1}));
    EXPECT_EQ(one("SELECT name FROM projects WHERE vorna_project_id = 'vp-a'"), "Alpha");
    EXPECT_EQ(one("SELECT archived_at FROM projects WHERE vorna_project_id = 'vp-gone'"), first);
    EXPECT_EQ(one("SELECT vorna_project_id FROM vorna_phases WHERE id = 'ph-1'"), "vp-gone");
    EXPECT_EQ(one("SELECT archived FROM vorna_phases WHERE id = 'ph-old'"), "1");
    EXPECT_EQ(one("SELECT count(*) FROM clients WHERE deleted_at IS NULL"), "1");

    // Un-archived at Vorna, un-archived here; an empty list archives the whole catalogue.
    import(R"({"projects":[{"id":"vp-gone","name":"Gone"}]})");
    EXPECT_EQ(one("SELECT archived_at FROM projects WHERE vorna_project_id = 'vp-gone'"), "NULL");
    EXPECT_EQ(import(R"({"projects":[]})"), (vorna::VornaImportCounts{0, 3, 0}));
    EXPECT_EQ(one("SELECT count(*) FROM vorna_phases WHERE archived = 0"), "0");
    EXPECT_EQ(count("projects"), "3");
}

}  // namespace
}  // namespace quorvel::agent::testing
