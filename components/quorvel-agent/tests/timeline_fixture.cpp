/*
 * Fills a test store with one recorded day: projects with Vorna phases, activity segments, time
 * entries, a filing rule and the rounding setting. Each helper writes through the db layer's own
 * functions on the fixture state's connection, either by locking state->store itself or through
 * store(), which runs a function there and returns its value. The tests seed in the order
 * add_projects, add_day, add_entries, add_rules, and the entries and the rule refer to the project
 * and phase ids the first step writes. snapshot reads row counts back, so a test can compare the
 * store before and after a call.
 */
#include "timeline_fixture.hpp"

#include "quorvel/db/activity.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/db/vorna_sync.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::testing {

void TimelineFixture::add_projects() {
    // The seeds differ only in the field under test: beta turns billing off, vee carries the Vorna
    // link "vp", and old has an archive time. Fields left out take the seed's defaults.
    const db::testing::ProjectSeed projects[] = {
        {.id = "alpha", .name = "Project alpha"},
        {.id = "beta", .name = "Project beta", .billable = false},
        {.id = "vee", .name = "Project vee", .vorna_project_id = "vp"},
        {.id = "old", .name = "Project old", .archived_at = 5},
    };
    for (const auto& p : projects)
        store([&](db::Db& d) { return db::testing::project(d, p); });
    // The Vorna project "vp" that vee names is upserted after the local projects and before the
    // two phases that point to it.
    store([](db::Db& d) {
        return db::vorna::upsert_vorna_project(d, {"vp", "Vee at Vorna", std::nullopt, 0, 0}, 1);
    });
    // Both phases belong to "vp". ph1 is the phase of the fixture's vee entry, and ph2 is the one
    // rule r-zoom files to.
    for (const db::VornaPhaseRow& p :
         {db::VornaPhaseRow{"ph1", "vp", "Design"}, db::VornaPhaseRow{"ph2", "vp", "Build"}})
        store([&](db::Db& d) { return db::vorna::upsert_vorna_phase(d, p, 1); });
}

void TimelineFixture::segment(std::int64_t start, std::int64_t end, const std::string& exe,
                              const std::string& title, std::optional<std::string> host,
                              const std::string& close, std::optional<std::int64_t> active) {
    // The store lock is held for the whole write, so nothing else uses the connection in between.
    auto s = state->store.lock();
    db::SegmentWrite w;
    w.device_id = "local";
    w.started_at = start;
    w.ended_at = end;
    // Without an active time the segment counts as fully active, so 09:00-09:30 gives 1,800,000
    // ms.
    w.duration_ms = active.value_or(end - start);
    w.tz_name = "Europe/Berlin";
    w.exe_name = exe;
    // The display name is the executable name up to its first dot, so "code.exe" gives "code". A
    // name without a dot is kept whole, because find returns npos and substr then takes
    // everything.
    w.display_name = exe.substr(0, exe.find('.'));
    w.window_title = title;
    w.host = std::move(host);
    w.close_reason = close;
    // The row is stamped as created at the moment the segment ends.
    w.created_at = end;
    // New segment ids come from the state's id source. On failure ASSERT_TRUE returns from this
    // helper only, and the calling test goes on.
    ASSERT_TRUE(
        db::activity::write_segment(s->db, w, std::nullopt, [&] { return state->new_id(); }).ok());
}

void TimelineFixture::add_day() {
    // This segment runs from 23:40 the evening before to 00:20, so the day's views see only its
    // last 20 minutes. 10:00-10:45 and 11:30-11:50 have no segment, and the last two segments
    // touch at 12:20.
    segment(at(-1, 40), at(0, 20), "winword.exe", "Quarterly report draft");
    segment(at(9), at(9, 30), "code.exe", "main.cpp - quorvel");
    // This is the only segment with a host, and it is closed by a lock instead of the default
    // "focus".
    segment(at(9, 30), at(10), "chrome.exe", "Pull request 42", "github.com", "lock");
    segment(at(10, 45), at(11, 30), "code.exe", "main.cpp - quorvel", std::nullopt, "idle");
    segment(at(11, 50), at(12, 20), "zoom.exe", "Zoom Meeting");
    segment(at(12, 20), at(13), "outlook.exe", "Inbox - Outlook");
}

void TimelineFixture::entry(const std::string& id, std::int64_t start,
                            std::optional<std::int64_t> end, std::optional<std::string> project,
                            std::optional<std::string> phase, std::optional<std::string> rule,
                            const std::string& assignment) {
    auto s = state->store.lock();
    // The empty string fills the EntryRow member that follows the project.
    db::EntryRow e{id, start, end, std::move(project), "", assignment};
    // The rule and phase go to insert_entry in its own order, rule before phase, after the fixed
    // "auto" argument.
    ASSERT_TRUE(db::entries::insert_entry(s->db, e, "Europe/Berlin", "auto", rule, phase).ok());
}

void TimelineFixture::add_entries() {
    // The alpha entries leave 9:07-9:10 and 9:18-9:30 of the 9:00 segment uncovered.
    entry("e1", at(9), at(9, 7), "alpha");
    entry("e2", at(9, 10), at(9, 18), "alpha");
    // e3 covers the 10:45 segment exactly and is set to phase ph1, although its rule r-zoom files
    // to ph2.
    entry("e3", at(10, 45), at(11, 30), "vee", "ph1", "r-zoom");
    // e4 covers only the first ten minutes of the 12:20 segment, and it belongs to the archived
    // project.
    entry("e4", at(12, 20), at(12, 30), "old");
}

void TimelineFixture::add_rules() {
    auto s = state->store.lock();
    db::RuleRow r;
    r.id = "r-zoom";
    using namespace intelligence;
    // The matcher holds a single line, app contains "zoom", and is stored in its JSON form. The
    // result of to_json is dereferenced directly.
    r.matcher_json =
        *Stored::to_json(Matcher::all({Line::with_value(Field::App, Op::Contains, "zoom")}));
    r.project_id = "vee";
    r.phase_id = "ph2";
    r.origin = "user";
    ASSERT_TRUE(db::rules::insert_rule_last(s->db, r, 1).ok());
}

void TimelineFixture::edit_project(const std::string& id,
                                   const std::function<void(db::ProjectEdit&)>& change) {
    // The current row is read first, so every field the change leaves alone is written back as it
    // was.
    auto p = store([&](db::Db& d) { return db::testing::project(d, id); });
    // The id is streamed into the failure message, and the helper returns before editing anything.
    ASSERT_TRUE(p.has_value()) << id;
    db::ProjectEdit edit{
        p->id, p->client_id, p->name, p->color_index, p->billable_by_default != 0, p->rate_cents};
    change(edit);
    store([&](db::Db& d) { return db::projects::update_project(d, edit, 1); });
}

void TimelineFixture::set_client(const std::string& project_id, const std::string& client_id) {
    edit_project(project_id, [&](db::ProjectEdit& p) { p.client_id = client_id; });
}

void TimelineFixture::set_rounding(bool enabled, const std::string& mode, int step) {
    auto s = state->store.lock();
    // The setting's JSON text is built by hand. For example, (true, "up", 15) gives
    // {"enabled":true,"mode":"up","stepMinutes":15}.
    const std::string value = std::string("{\"enabled\":") + (enabled ? "true" : "false") +
                              ",\"mode\":\"" + mode + "\",\"stepMinutes\":" + std::to_string(step) +
                              "}";
    ASSERT_TRUE(db::settings::put(s->db, db::settings::kRounding, value).ok());
}

// This counts the rows of each table instead of copying them, so it shows only changes that add or
// remove rows.
std::string TimelineFixture::snapshot() {
    auto s = state->store.lock();
    std::string out;
    for (const char* table : {"time_entries", "activity_segments", "classification_examples",
                              "calibration", "dismissed_suggestions", "projects", "settings"}) {
        auto rows = db::testing::row_count(s->db, table);
        // A table whose count cannot be read is written as "missing", for example
        // "time_entries:missing". Each entry ends with a space.
        out += std::string(table) + ":" + (rows ? std::to_string(*rows) : "missing") + " ";
    }
    return out;
}

}  // namespace quorvel::agent::testing
