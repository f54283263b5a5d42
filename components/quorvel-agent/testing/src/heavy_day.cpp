/*
 * Builds a large, repeatable test data set in a store. make_heavy_day_file opens and migrates the
 * file. write_heavy_day then writes, inside one transaction, the projects and rules, then one day
 * of segments and entries, then a history of earlier entries with their filing examples. Every
 * random choice comes from std::mt19937 with a fixed seed, so the same size gives the same rows
 * each time. Each database result passes through checked, so a failure carries the name of its
 * step.
 */
#include "quorvel/agent/testing/heavy_day.hpp"

#include <random>
#include <string>
#include <vector>

#include "quorvel/db/activity.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::testing {

namespace intel = quorvel::intelligence;

namespace {

// Success gives an empty result. A failure becomes the core error with the step's name added as
// context, so callers can return it unchanged.
template <class T>
core::Res<> checked(const db::DbResult<T>& r, std::string_view what) {
    if (r) return {};
    return core::fail(db::to_core(r.error()).context(what));
}

std::string project(int n) {
    return "project-" + std::to_string(n);
}

}  // namespace

core::Res<> write_catalogue(db::Db& d, const HeavyDaySize& size) {
    for (int p = 0; p < size.projects; ++p) {
        db::ProjectEdit e;
        e.id = project(p);
        e.name = "Project " + std::to_string(p);
        // Even-numbered projects are billable by default and odd ones are not, so both kinds are
        // present.
        e.billable_by_default = p % 2 == 0;
        if (auto r = checked(db::projects::insert_project(d, e, 1), "project"); !r) return r;
    }
    std::vector<db::RuleRow> rules;
    // Only the last five rules name programs the day writes. With 200 rules, rules 195 to 199 hold
    // app0.exe to app4.exe, and the rest hold texts such as nothing-7.
    const int matching_from = size.rules - 5;
    for (int r = 0; r < size.rules; ++r) {
        db::RuleRow row;
        row.id = "rule-" + std::to_string(r);
        const std::string value = r >= matching_from
                                      ? "app" + std::to_string(r - matching_from) + ".exe"
                                      : "nothing-" + std::to_string(r);
        // Odd rules test the window title and even rules test the program. So rule 195 looks in
        // titles, and rule 196 looks for app1.exe in program names.
        auto matcher = intel::Stored::to_json(intel::Matcher::all({intel::Line::with_value(
            r % 2 ? intel::Field::Title : intel::Field::App, intel::Op::Contains, value)}));
        if (!matcher)
            return core::fail(core::Error::internal("a rule's matcher cannot be written"));
        row.matcher_json = *matcher;
        // Rules are shared round-robin over the projects: with 20 projects, rule 23 files to
        // project-3.
        row.project_id = project(r % size.projects);
        row.origin = "user";
        rules.push_back(std::move(row));
    }
    return checked(db::rules::insert_rules_last(d, rules, 1), "rules");
}

core::Res<> write_day(db::Db& d, std::int64_t day_start, const HeavyDaySize& size, unsigned seed,
                      bool examples) {
    // Each segment draws twice from the generator, program then title. Example draws happen only
    // when examples is set, which changes the later sequence.
    std::mt19937 rng(seed);
    const std::string day = std::to_string(day_start / kDayMs);
    int ids = 0;
    for (int i = 0; i < size.segments; ++i) {
        db::SegmentWrite w;
        const int app = static_cast<int>(rng() % 20);
        w.device_id = "local";
        // Segments run back to back, 43 seconds each: segment 2 spans day_start + 86,000 to
        // day_start + 129,000.
        w.started_at = day_start + i * 43'000LL;
        w.ended_at = w.started_at + 43'000;
        w.duration_ms = 43'000;
        w.tz_name = "UTC";
        w.exe_name = "app" + std::to_string(app) + ".exe";
        w.display_name = "App " + std::to_string(app);
        w.window_title = "Document " + std::to_string(rng() % 50) + " - project notes";
        // Only programs 0, 4, 8, 12 and 16 carry a host.
        if (app % 4 == 0) w.host = "site" + std::to_string(app) + ".example";
        w.close_reason = "focus";
        w.created_at = *w.ended_at;
        // Uses the size's agent_id keyed by start time when set; otherwise ids run
        // segment-<day>-1, segment-<day>-2 and on.
        auto written = db::activity::write_segment(d, w, std::nullopt, [&] {
            if (size.agent_id) return size.agent_id(w.started_at);
            return "segment-" + day + "-" + std::to_string(++ids);
        });
        if (auto r = checked(written, "segment"); !r) return r;
    }
    for (int i = 0; i < size.entries; ++i) {
        // Entries start every half hour and last 15 minutes, so entry 3 spans day_start +
        // 5,400,000 to day_start + 6,300,000.
        const std::int64_t start = day_start + i * 1'800'000LL;
        const std::string id = size.agent_id ? size.agent_id(start)
                               : examples    ? "entry-" + day + "-" + std::to_string(i)
                                             : "today-" + std::to_string(i);
        db::EntryRow e{id, start, start + 900'000, project(i % size.projects), "", "confirmed"};
        // With a link callback, the insert links no segments itself and the callback links them
        // afterwards. Without one, the insert links the overlapping segments.
        auto inserted = db::entries::insert_entry(
            d, e, "UTC", "auto", std::nullopt, std::nullopt,
            size.link ? db::entries::SegmentLinks::None : db::entries::SegmentLinks::Overlapping);
        if (auto r = checked(inserted, "entry"); !r) return r;
        if (size.link) {
            if (auto r = checked(size.link(d, id, start, start + 900'000), "links"); !r) return r;
        }
        if (!examples) continue;
        db::ExampleRow x;
        x.exe_name = "app" + std::to_string(rng() % 20) + ".exe";
        x.window_title =
            "Document " + std::to_string(rng() % 400) + " - ticket " + std::to_string(rng() % 997);
        x.id = x.exe_name + "|" + x.window_title + "|";
        x.project_id = *e.project_id;
        x.at = start;
        if (auto r = checked(db::learning::insert_example(d, x), "example"); !r) return r;
    }
    return {};
}

core::Res<> write_history(db::Db& d, const HeavyDaySize& size) {
    std::mt19937 rng(5);
    // Returning here also keeps the step below from dividing by zero.
    if (size.history == 0) return {};
    // Spreads the entries evenly over the 60 days before the heavy day; entry i starts i steps
    // after that window opens.
    const std::int64_t step = 60 * kDayMs / size.history;
    for (int i = 0; i < size.history; ++i) {
        const std::int64_t start = kHeavyDayStart - 60 * kDayMs + i * step;
        const int app = static_cast<int>(rng() % 20);
        db::EntryRow e{"entry-" + std::to_string(i),
                       start,
                       start + 200'000,
                       project(static_cast<int>(rng() % size.projects)),
                       "",
                       "confirmed"};
        auto inserted = db::entries::insert_entry(d, e, "UTC", "auto", std::nullopt, std::nullopt);
        if (auto r = checked(inserted, "entry"); !r) return r;
        db::ExampleRow x;
        x.exe_name = "app" + std::to_string(app) + ".exe";
        x.window_title =
            "Document " + std::to_string(rng() % 400) + " - ticket " + std::to_string(i % 997);
        x.id = x.exe_name + "|" + x.window_title + "|";
        x.project_id = *e.project_id;
        x.at = start;
        if (auto r = checked(db::learning::insert_example(d, x), "example"); !r) return r;
    }
    return {};
}

core::Res<> write_heavy_day(db::Db& d, const HeavyDaySize& size) {
    auto tx = d.begin();
    if (auto r = checked(tx, "begin"); !r) return r;
    // The projects go first because the rules, entries and examples refer to their ids. The commit
    // is reached only if all three writes succeed.
    if (auto r = write_catalogue(d, size); !r) return r;
    if (auto r = write_day(d, kHeavyDayStart, size, 3, false); !r) return r;
    if (auto r = write_history(d, size); !r) return r;
    return checked(tx->commit(), "commit");
}

core::Res<> make_heavy_day_file(const std::filesystem::path& file, const HeavyDaySize& size) {
    auto opened = db::Db::open(file);
    if (auto r = checked(opened, "open"); !r) return r;
    if (auto r = checked(opened->migrate(), "migrate"); !r) return r;
    return write_heavy_day(*opened, size);
}

}  // namespace quorvel::agent::testing
