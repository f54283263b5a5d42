// Timer, project and client methods through the dispatcher on a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "method_fixture.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/methods/entry_methods.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/agent/rules/project_catalog.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/db/vorna_sync.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using ::testing::StartsWith;

// Adds store and lookup helpers to the method fixture. All reads go through on_store against the
// same state the dispatcher uses.
struct Methods : testing::MethodFixture {
    template <class F>
    auto store(F&& f) {
        // Runs f against the agent's database and returns whatever f returns.
        return testing::on_store(*state, std::forward<F>(f));
    }
    std::string project(const Value& params) {
        // Creates a project through the dispatcher and returns the id it answered with.
        return result("projects.create", params)["id"].get<std::string>();
    }
    db::testing::StoredProject stored_project(const std::string& id) {
        auto p = store([&](db::Db& d) { return db::testing::project(d, id); });
        // A missing project fails the test but returns a default row, so the caller's checks still
        // run.
        if (!p) ADD_FAILURE() << "no project " << id;
        return p.value_or(db::testing::StoredProject{});
    }
    // "name|client|swatch|billable|rate" of a stored project, then `tail` of it.
    std::string described(const std::string& id, const std::string& tail) {
        const auto p = stored_project(id);
        // A missing client or rate prints as NULL, and billable prints as 0 or 1.
        std::string out = p.name + "|" + p.client_id.value_or("NULL") + "|" +
                          std::to_string(p.color_index) + "|" +
                          std::to_string(p.billable_by_default) + "|" +
                          (p.rate_cents ? std::to_string(*p.rate_cents) : "NULL") + "|";
        // Any tail other than "status" gives updated_at.
        return out + (tail == "status" ? p.status : std::to_string(p.updated_at));
    }
    // "id name swatch updated_at" of every project.
    std::string every_project() {
        std::string out;
        for (const auto& p : store(db::testing::projects))
            out +=
                p.id + p.name + std::to_string(p.color_index) + std::to_string(p.updated_at) + ";";
        return out;
    }
    db::testing::StoredEntry stored(const std::string& id) {
        auto e = store([&](db::Db& d) { return db::testing::entry(d, id); });
        if (!e) ADD_FAILURE() << "no entry " << id;
        return e.value_or(db::testing::StoredEntry{});
    }
    void client(const std::string& id, const std::string& name) {
        // Written straight to the store with timestamp 1, bypassing clients.create.
        store([&](db::Db& d) { return db::projects::insert_client(d, id, name, 1); });
    }
    // A project that came in from Vorna, with two open phases and an archived one.
    void vorna_project(const std::string& id, const std::string& name) {
        store([&](db::Db& d) {
            return db::testing::project(d, {.id = id,
                                            .name = name,
                                            .color_index = 3,
                                            .vorna_project_id = "vp-1",
                                            .code = "V-1",
                                            .phase_required = true,
                                            .at = 5});
        });
        // The phases are inserted out of name order. ph-old is archived and ph-x belongs to
        // another Vorna project, so listings must sort by name and leave those two out of the open
        // phases.
        const db::VornaPhaseRow phases[] = {{"ph-b", "vp-1", "Build", 0, 0},
                                            {"ph-a", "vp-1", "Analysis", 0, 0},
                                            {"ph-old", "vp-1", "Old", 0, 1},
                                            {"ph-x", "vp-2", "Elsewhere", 0, 0}};
        for (const auto& p : phases)
            store([&](db::Db& d) { return db::vorna::upsert_vorna_phase(d, p, 1); });
    }
};

// With no timer running, runningTimer answers null and stopTimer reports stopped as null.
TEST(TimerMethods, StartStopAndReplaceOneRunningTimer) {
    Methods m;
    EXPECT_TRUE(m.result("tracking.runningTimer").is_null());
    EXPECT_TRUE(m.result("tracking.stopTimer")["stopped"].is_null());

    const Value first = m.result("tracking.startTimer");
    const std::string first_id = first["id"].get<std::string>();
    EXPECT_TRUE(first["stopped"].is_null());
    EXPECT_EQ(
        m.result("tracking.runningTimer"),
        (Value{{"entryId", first_id}, {"projectId", nullptr}, {"startedAt", testing::kMonday9}}));
    // Defaults for a bare start: source timer, unassigned, the fixture's timezone, an empty
    // description and not billable.
    const auto timer = m.stored(first_id);
    EXPECT_EQ(timer.source, "timer");
    EXPECT_EQ(timer.assignment_state, "unassigned");
    EXPECT_EQ(timer.tz_name, "Europe/Berlin");
    EXPECT_EQ(timer.description, "");
    EXPECT_EQ(timer.is_billable, 0);
    EXPECT_EQ(timer.created_at, testing::kMonday9);

    // A closed segment inside the first timer's stretch is linked when it stops.
    m.store([](db::Db& d) {
        return db::testing::segment(d, {.id = "s1",
                                        .started_at = testing::kMonday9 + 10'000,
                                        .ended_at = testing::kMonday9 + 40'000});
    });
    const std::string pid = m.project(Value{{"name", "Alpha"}});
    // 90'500 ms pass. The stopped timer's duration becomes 90 seconds, with the half second cut
    // off.
    m.clock.advance(90'500);
    const Value second =
        m.result("tracking.startTimer", Value{{"projectId", pid}, {"description", "  review "}});
    const std::string second_id = second["id"].get<std::string>();
    EXPECT_EQ(second["stopped"], first_id);
    EXPECT_NE(second_id, first_id);
    const auto stopped = m.stored(first_id);
    EXPECT_EQ(stopped.ended_at, testing::kMonday9 + 90'500);
    EXPECT_EQ(stopped.duration_seconds, 90);
    EXPECT_EQ(stopped.updated_at, testing::kMonday9 + 90'500);
    const auto held =
        m.store([&](db::Db& d) { return db::activity::segments_of_entry(d, first_id); });
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].id, "s1");
    const auto running = m.stored(second_id);
    EXPECT_EQ(running.assignment_state, "confirmed");
    EXPECT_EQ(running.project_id, pid);
    EXPECT_EQ(running.description, "  review ");
    EXPECT_EQ(m.result("tracking.runningTimer")["projectId"], pid);

    EXPECT_EQ(m.result("tracking.stopTimer")["stopped"], second_id);
    // Stopping again with nothing running reports null, so only one timer ever runs.
    EXPECT_TRUE(m.result("tracking.stopTimer")["stopped"].is_null());
    EXPECT_TRUE(m.result("tracking.runningTimer").is_null());
}

// The stop is kept even when the new insert fails. The old entry ends with 5 seconds, and no timer
// is left running.
TEST(TimerMethods, AFailedInsertLeavesTheOldTimerStoppedAndNoNewOne) {
    Methods m;
    const std::string old_id = m.result("tracking.startTimer")["id"].get<std::string>();
    m.clock.advance(5'000);
    // A project that is not there is refused before anything is written: the timer runs on.
    EXPECT_EQ(m.failure("tracking.startTimer", Value{{"projectId", "no-such"}}),
              "that project no longer exists");
    EXPECT_EQ(m.result("tracking.runningTimer")["entryId"], old_id);
    // From here on, every insert into time_entries fails, so the start that follows must surface
    // the sqlite error text.
    m.store([](db::Db& d) { return db::testing::refuse(d, {.table = "time_entries"}); });
    const std::string text = m.failure("tracking.startTimer");
    EXPECT_THAT(text, StartsWith("sqlite: "));
    const auto left = m.store(db::testing::entries);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, old_id);
    EXPECT_EQ(left[0].duration_seconds, 5);
    EXPECT_TRUE(m.result("tracking.runningTimer").is_null());
}

// Each key is taken only when its type fits. Names are trimmed. colorIndex must be an integer, so
// "3" falls back to the least-used swatch. billable must be a boolean ("no" leaves the default 1).
// rateCents must be an integer (1.5 gives NULL), and clientId must be a string (7 gives NULL).
TEST(ProjectCreate, ReadsEachKeyAsCreateDescribes) {
    Methods m;
    struct Case {
        Value params;
        const char* stored;  // name|client|color|billable|rate|status
    };
    m.client("c1", "Acme");
    // The swatches follow the least-used rule: Alpha takes 0 and Beta sets 12, so Gamma gets 1 and
    // Delta gets 2.
    const Case cases[] = {
        {Value{{"name", "  Alpha  "}}, "Alpha|NULL|0|1|NULL|active"},
        {Value{{"name", "Beta"}, {"colorIndex", 12}, {"billable", false}},
         "Beta|NULL|12|0|NULL|active"},
        {Value{{"name", "Gamma"}, {"billable", "no"}, {"rateCents", 12500}, {"clientId", "c1"}},
         "Gamma|c1|1|1|12500|active"},
        {Value{{"name", "Delta"}, {"colorIndex", "3"}, {"rateCents", 1.5}, {"clientId", 7}},
         "Delta|NULL|2|1|NULL|active"},
    };
    for (const auto& c : cases) {
        const std::string id = m.project(c.params);
        EXPECT_EQ(m.described(id, "status"), c.stored) << c.params.dump();
    }
    for (const auto& p : m.store(db::testing::projects)) {
        EXPECT_EQ(p.created_at, testing::kMonday9) << p.id;
        EXPECT_EQ(p.updated_at, testing::kMonday9) << p.id;
    }
}

TEST(ProjectCreate, RefusesANamelessProjectAndStoresNothing) {
    Methods m;
    // The name must be a string that is not blank after trimming. An empty object or an array as
    // params is refused the same way.
    for (const Value& params : {Value::object(), Value{{"name", "   "}}, Value{{"name", 5}},
                                Value{{"name", "\t\n"}}, Value::array()}) {
        EXPECT_EQ(m.failure("projects.create", params), "a project needs a name") << params.dump();
    }
    EXPECT_TRUE(m.store(db::testing::projects).empty());
}

TEST(ProjectCreate, TakesTheLeastUsedSwatchAmongOpenProjects) {
    Methods m;
    // Swatch counts after A, B and C are 0:1 and 1:2, so D gets 2, the lowest unused index.
    // Archiving A frees 0, so E takes 0 ahead of 3 and above.
    const std::string a = m.project(Value{{"name", "A"}});  // 0
    m.project(Value{{"name", "B"}, {"colorIndex", 1}});
    m.project(Value{{"name", "C"}, {"colorIndex", 1}});
    const std::string d = m.project(Value{{"name", "D"}});
    EXPECT_EQ(m.stored_project(d).color_index, 2);
    // An archived project gives its swatch back.
    m.result("projects.archive", Value{{"id", a}});
    const std::string e = m.project(Value{{"name", "E"}});
    EXPECT_EQ(m.stored_project(e).color_index, 0);
}

// projects.list holds open projects only. listAll also includes archived ones and adds archivedAt
// and vornaProjectId.
TEST(ProjectLists, OpenProjectsAndEveryProjectWithPhasesAndSortedKeys) {
    Methods m;
    m.vorna_project("p-vorna", "Vorna work");
    m.client("c1", "Acme");
    const std::string local = m.project(
        Value{{"name", "Local"}, {"colorIndex", 0}, {"clientId", "c1"}, {"rateCents", 9000}});
    const std::string old = m.project(Value{{"name", "Old"}, {"colorIndex", 1}});
    m.result("projects.archive", Value{{"id", old}});

    const Value list = m.result("projects.list");
    ASSERT_EQ(list.size(), 2u);
    // Compared as a whole, the list entry carries exactly these keys, with an empty phases array
    // for a local project.
    EXPECT_EQ(list[0], (Value{{"billableByDefault", true},
                              {"clientId", "c1"},
                              {"code", nullptr},
                              {"colorIndex", 0},
                              {"id", local},
                              {"name", "Local"},
                              {"phaseRequired", false},
                              {"phases", Value::array()},
                              {"rateCents", 9000}}));
    EXPECT_EQ(list[1]["id"], "p-vorna");
    EXPECT_EQ(list[1]["code"], "V-1");
    EXPECT_EQ(list[1]["phaseRequired"], true);
    // Only ph-a and ph-b come out, sorted by name: ph-old is archived and ph-x belongs to vp-2.
    EXPECT_EQ(list[1]["phases"], Value::parse(R"([{"id":"ph-a","name":"Analysis"},
                                                 {"id":"ph-b","name":"Build"}])"));
    EXPECT_FALSE(list[0].contains("archivedAt"));

    const Value all = m.result("projects.listAll");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["id"], local);
    EXPECT_EQ(all[1]["id"], "p-vorna");
    // Old is last even though its name would sort before "Vorna work", so archived projects follow
    // open ones.
    EXPECT_EQ(all[2]["id"], old);
    EXPECT_TRUE(all[0]["archivedAt"].is_null());
    EXPECT_TRUE(all[0]["vornaProjectId"].is_null());
    EXPECT_EQ(all[1]["vornaProjectId"], "vp-1");
    EXPECT_EQ(all[2]["archivedAt"], testing::kMonday9);
    EXPECT_EQ(all[1]["phases"], list[1]["phases"]);
}

// projects.update rewrites every column. Keys left out fall back to the create defaults (no
// client, swatch 0, billable, no rate) rather than keeping old values. updated_at takes the
// current clock.
TEST(ProjectUpdate, RewritesEveryColumnAndMissingKeysClear) {
    Methods m;
    m.client("c1", "Acme");
    const std::string id = m.project(Value{{"name", "Alpha"},
                                           {"colorIndex", 5},
                                           {"clientId", "c1"},
                                           {"rateCents", 100},
                                           {"billable", false}});
    m.clock.advance(60'000);
    EXPECT_EQ(m.result("projects.update", Value{{"id", id}, {"name", " Renamed "}}),
              (Value{{"updated", 1}}));
    EXPECT_EQ(m.described(id, "updated"),
              "Renamed|NULL|0|1|NULL|" + std::to_string(testing::kMonday9 + 60'000));
    m.result("projects.update", Value{{"id", id},
                                      {"name", "Again"},
                                      {"colorIndex", 7},
                                      {"clientId", "c1"},
                                      {"rateCents", 250},
                                      {"billable", false}});
    const auto again = m.stored_project(id);
    EXPECT_EQ(again.client_id, "c1");
    EXPECT_EQ(again.color_index, 7);
    EXPECT_EQ(again.billable_by_default, 0);
    EXPECT_EQ(again.rate_cents, 250);
}

TEST(ProjectUpdate, RefusalsInTheirOrderChangeNothing) {
    Methods m;
    m.vorna_project("p-vorna", "Vorna work");
    const std::string id = m.project(Value{{"name", "Alpha"}});
    m.clock.advance(1'000);
    const std::string before = m.every_project();
    struct Case {
        Value params;
        const char* text;
    };
    // The order of the cases pins the order of the checks. The name check comes before the Vorna
    // check, which is why a Vorna project with a blank name gets the name text. An unknown or
    // missing id is reported only once the name passes.
    const Case cases[] = {
        {Value{{"id", "p-vorna"}, {"name", "Mine now"}},
         "This project comes from Vorna. Rename it there and import again."},
        {Value{{"id", "p-vorna"}, {"name", "  "}}, "a project needs a name"},
        {Value{{"id", id}}, "a project needs a name"},
        {Value{{"id", "nope"}, {"name", "X"}}, "no such project"},
        {Value{{"name", "X"}}, "no such project"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.failure("projects.update", c.params), c.text) << c.params.dump();
    }
    // Every refusal leaves every project, including updated_at, exactly as it was.
    EXPECT_EQ(m.every_project(), before);
}

TEST(ProjectArchive, CountsChangedRowsAndRefusesVornaProjects) {
    Methods m;
    m.vorna_project("p-vorna", "Vorna work");
    const std::string id = m.project(Value{{"name", "Alpha"}});
    // Restoring a project that is already open still answers 1.
    EXPECT_EQ(m.result("projects.restore", Value{{"id", id}}), (Value{{"restored", 1}}));
    EXPECT_EQ(m.result("projects.archive", Value{{"id", id}}), (Value{{"archived", 1}}));
    m.clock.advance(1'000);
    // A second archive answers 0 and keeps the first archived_at, even though the clock has moved.
    EXPECT_EQ(m.result("projects.archive", Value{{"id", id}}), (Value{{"archived", 0}}));
    EXPECT_EQ(m.stored_project(id).archived_at, testing::kMonday9);
    EXPECT_EQ(m.result("projects.archive", Value{{"id", "nope"}}), (Value{{"archived", 0}}));
    EXPECT_EQ(m.result("projects.restore", Value{{"id", "nope"}}), (Value{{"restored", 0}}));
    EXPECT_EQ(m.result("projects.restore", Value{{"id", id}}), (Value{{"restored", 1}}));
    EXPECT_EQ(m.stored_project(id).archived_at, std::nullopt);
    // Restore clears archived_at and stamps the current clock, here +1'000.
    EXPECT_EQ(m.stored_project(id).updated_at, testing::kMonday9 + 1'000);

    EXPECT_EQ(m.failure("projects.archive", Value{{"id", "p-vorna"}}),
              "This project comes from Vorna. Archive it there and import again.");
    // Archived by a later import.
    m.store([](db::Db& d) {
        // The reimport archives the Vorna project at 9 and stamps it at 5. The refused restore
        // must leave both values untouched.
        return db::testing::reimport_project(
            d, "p-vorna", [](db::vorna::ImportedProject& p) { p.archived_at = 9; }, 5);
    });
    EXPECT_EQ(m.failure("projects.restore", Value{{"id", "p-vorna"}}),
              "This project comes from Vorna. Reopen it there and import again.");
    EXPECT_EQ(m.stored_project("p-vorna").archived_at, 9);
    EXPECT_EQ(m.stored_project("p-vorna").updated_at, 5);
}

TEST(Clients, CreateTrimsRefusesBlankAndListsByName) {
    Methods m;
    // Blank or non-string names are refused before anything is stored, so the list below starts
    // empty.
    for (const Value& params : {Value::object(), Value{{"name", " "}}, Value{{"name", true}}}) {
        EXPECT_EQ(m.failure("clients.create", params), "a client needs a name");
    }
    EXPECT_EQ(m.result("clients.list"), Value::array());
    const std::string b =
        m.result("clients.create", Value{{"name", " beta "}})["id"].get<std::string>();
    const std::string a =
        m.result("clients.create", Value{{"name", "Zeta"}})["id"].get<std::string>();
    // The same name again makes a second client with its own id, not a duplicate error.
    const std::string twin =
        m.result("clients.create", Value{{"name", "Zeta"}})["id"].get<std::string>();
    const Value list = m.result("clients.list");
    ASSERT_EQ(list.size(), 3u);
    // Byte order: upper case before lower case.
    EXPECT_EQ(list[0]["name"], "Zeta");
    EXPECT_EQ(list[1]["name"], "Zeta");
    EXPECT_EQ(list[2], (Value{{"id", b}, {"name", "beta"}}));
    EXPECT_NE(a, twin);
}

TEST(ProjectMethods, AStoreFailureIsAnsweredWithTheStoreText) {
    Methods m;
    // With the phases table gone, both listings fail, and the store's error text is passed through
    // unchanged.
    m.store([](db::Db& d) { return db::testing::drop_table(d, "vorna_phases"); });
    for (const char* method : {"projects.list", "projects.listAll"}) {
        EXPECT_THAT(m.failure(method), StartsWith("sqlite: ")) << method;
    }
}

TEST(CatalogLoad, SplitsPhasesAndLooksUpNames) {
    Methods m;
    m.vorna_project("p-vorna", "Vorna work");
    m.client("c1", "Acme");
    m.project(Value{{"name", "Mine"}, {"clientId", "c1"}});
    const std::string gone = m.project(Value{{"name", "Gone"}});
    m.result("projects.archive", Value{{"id", gone}});
    m.store([](db::Db& d) {
        // A deleted project, which the catalog must leave out.
        return db::testing::project(d, {.id = "p-del", .name = "Deleted", .deleted_at = 2});
    });

    // The store stays locked until the end of the test, so no dispatcher calls follow.
    auto s = m.state->store.lock();
    auto loaded = handlers::Catalog::load(s->db);
    ASSERT_TRUE(loaded.ok());
    const handlers::Catalog& c = *loaded;
    // Three of the four projects: the deleted one is dropped, and the archived one comes last. The
    // order of the first two is not fixed, hence the lookups by id below.
    ASSERT_EQ(c.projects.size(), 3u);
    EXPECT_EQ(c.projects[2].id, gone);
    const db::ProjectRow& vorna = c.projects[0].id == "p-vorna" ? c.projects[0] : c.projects[1];
    const db::ProjectRow& mine = c.projects[0].id == "p-vorna" ? c.projects[1] : c.projects[0];

    EXPECT_EQ(c.name_of(mine), "Acme");
    EXPECT_EQ(c.name_of(vorna), std::nullopt);
    db::ProjectRow orphan = mine;
    orphan.client_id = "unknown";
    EXPECT_EQ(c.name_of(orphan), std::nullopt);
    // phases_of_b gives a project's open phases sorted by name, while phases_of gives the archived
    // one. A project with no Vorna link has neither.
    ASSERT_EQ(c.phases_of_b(vorna).size(), 2u);
    EXPECT_EQ(c.phases_of_b(vorna)[0].name, "Analysis");
    EXPECT_EQ(c.phases_of_b(vorna)[1].name, "Build");
    ASSERT_EQ(c.phases_of(vorna).size(), 1u);
    EXPECT_EQ(c.phases_of(vorna)[0].id, "ph-old");
    EXPECT_TRUE(c.phases_of(mine).empty());
    EXPECT_TRUE(c.phases_of_b(mine).empty());

    const handlers::NameTable other{{"c1", "Other name"}};
    // client_name_of looks the client up in the table it is given, not in the stored clients.
    EXPECT_EQ(handlers::Catalog::client_name_of(other, mine), "Other name");

    struct RuleRef {
        std::optional<std::string> phase;
    };
    const std::map<std::string, RuleRef, std::less<>> rules{
        {"r1", {"ph-a"}}, {"r2", {}}, {"r3", {"ph-missing"}}};
    const handlers::NameTable phases{{"ph-a", "Analysis"}};
    // phase_name finds the rule by id, reads its phase through the member pointer, and looks that
    // phase up in the table. A missing rule, an empty phase or an unknown phase id each give
    // nullopt.
    EXPECT_EQ(handlers::Catalog::phase_name(rules, "r1", &RuleRef::phase, phases), "Analysis");
    for (const char* id : {"r2", "r3", "r9"}) {
        EXPECT_EQ(handlers::Catalog::phase_name(rules, id, &RuleRef::phase, phases), std::nullopt);
    }
}

TEST(CheckRange, YearsAndSevenDays) {
    // Milliseconds since the epoch: the starts of 2000 and 2100 UTC, and seven days.
    constexpr std::int64_t k2000 = 946'684'800'000;
    constexpr std::int64_t k2100 = 4'102'444'800'000;
    constexpr std::int64_t kWeek = 604'800'000;
    const char* years = "that time is outside the years Quorvel keeps, 2000 to 2099";
    const char* long_text = "that stretch is longer than seven days";
    struct Case {
        std::int64_t from, to;
        const char* text;  // nullptr: accepted
    };
    // from must be at or after the start of 2000 and to at or before the start of 2100. A span of
    // exactly seven days passes, and one millisecond more is refused.
    const Case cases[] = {
        {k2000, k2000 + kWeek, nullptr},
        {k2100 - 1, k2100, nullptr},
        {k2000, k2000 + kWeek + 1, long_text},
        {k2000 - 1, k2000 + 1, years},
        {k2100 - 1, k2100 + 1, years},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), years},
    };
    for (const auto& c : cases) {
        auto r = handlers::check_range(c.from, c.to);
        if (!c.text) {
            EXPECT_TRUE(r.ok()) << c.from << ".." << c.to;
        } else {
            ASSERT_FALSE(r.ok()) << c.from << ".." << c.to;
            EXPECT_EQ(r.error().text(), c.text);
        }
    }
}

TEST(AssignmentStateText, ReadsKnownTextsAndDefaultsToUnassigned) {
    using handlers::AssignmentState;
    for (auto s : {AssignmentState::Unassigned, AssignmentState::Suggested,
                   AssignmentState::Confirmed, AssignmentState::Rejected}) {
        EXPECT_EQ(handlers::parse_assignment(handlers::assignment_text(s)), s);
    }
    // Parsing is case-sensitive. "Confirmed" and the empty text both fall back to Unassigned
    // rather than failing.
    EXPECT_EQ(handlers::parse_assignment("Confirmed"), AssignmentState::Unassigned);
    EXPECT_EQ(handlers::parse_assignment(""), AssignmentState::Unassigned);
}

}  // namespace
}  // namespace quorvel::agent
