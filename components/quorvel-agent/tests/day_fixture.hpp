/*
 * A recorded Berlin day on a real store: a MethodFixture whose clock stands one hour after the day
 * ends, so every time on the day is already past. Tests write segments, a still-open row,
 * projects, entries, meetings and rules straight into the store, each under the state's store
 * lock. They then call methods with `day_params` and read back the result. `filed()` renders the
 * live entries as minute spans, and `store_state()` gives one string that must not change when a
 * call is refused.
 */
#pragma once
// A recorded Berlin day on a real database, with helpers to add segments, entries, meetings and
// rules, and to read back what was filed.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "method_fixture.hpp"
#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"

namespace quorvel::agent::testing {

struct DayFixture : MethodFixture {
    // Monday 2025-03-03 in Berlin (UTC+1 all day).
    std::pair<std::int64_t, std::int64_t> bounds =
        day_bounds(LocalDate{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{3}});
    std::int64_t from = bounds.first;
    std::int64_t to = bounds.second;
    // The same date as the method parameter that day-based calls take.
    core::json::Value day_params = core::json::Value{{"date", "2025-03-03"}};
    // Numbers the ids of segment() rows, "seg-0", "seg-1" and so on, in the order they are
    // written.
    int next_id = 0;

    // One hour past the day's end, so the whole day lies before the clock.
    DayFixture() { clock.set_ms(to + 3'600'000); }

    // Local clock time on the fixture's day.
    std::int64_t at(int hour, int minute, int second = 0) const {
        // Offsets from local midnight, e.g. at(9, 30) = from + 570 min × 60 000 = from + 34 200
        // 000 ms.
        return from + ((hour * 60 + minute) * 60 + second) * 1000LL;
    }

    // A store function on the fixture's connection; its value.
    template <class F>
    auto store(F&& f) {
        // Runs f on the state's store through on_store and returns its value.
        return on_store(*state, std::forward<F>(f));
    }
    // Every stored entry, deleted ones too, by start; and one of them.
    std::vector<db::testing::StoredEntry> stored_entries() { return store(db::testing::entries); }
    db::testing::StoredEntry stored(const std::string& id) {
        auto e = store([&](db::Db& d) { return db::testing::entry(d, id); });
        // A missing id records a failure, but the test goes on with an empty entry.
        if (!e) ADD_FAILURE() << "no entry " << id;
        return e.value_or(db::testing::StoredEntry{});
    }

    // A closed segment; active the whole span unless said otherwise.
    void segment(std::int64_t start, std::int64_t end, const std::string& exe,
                 const std::string& title, const std::string& reason = "focus",
                 std::optional<std::string> host = std::nullopt,
                 std::optional<std::int64_t> active = std::nullopt) {
        db::SegmentWrite w;
        w.device_id = "local";
        w.started_at = start;
        w.ended_at = end;
        // Active time defaults to the whole span; a shorter `active` marks idle time inside it.
        w.duration_ms = active.value_or(end - start);
        w.tz_name = "Europe/Berlin";
        w.exe_name = exe;
        w.display_name = exe;
        w.window_title = title;
        w.host = std::move(host);
        w.close_reason = reason;
        w.created_at = end;
        auto s = state->store.lock();
        // ASSERT_TRUE in a void helper only leaves the helper on failure; the calling test goes
        // on.
        ASSERT_TRUE(db::activity::write_segment(s->db, w, std::nullopt, [this] {
                        return "seg-" + std::to_string(next_id++);
                    }).ok());
    }
    // The row of the segment being recorded.
    void open_row(std::int64_t start, const std::string& exe) {
        // No end, duration, title or close reason, and the fixed id "open-row".
        db::SegmentWrite w;
        w.device_id = "local";
        w.started_at = start;
        w.tz_name = "Europe/Berlin";
        w.exe_name = exe;
        w.display_name = exe;
        w.created_at = start;
        auto s = state->store.lock();
        ASSERT_TRUE(db::activity::write_segment(s->db, w, std::nullopt, [] {
                        return std::string("open-row");
                    }).ok());
    }
    void project(const std::string& id) {
        auto s = state->store.lock();
        // The project's display name is its id.
        ASSERT_TRUE(db::projects::insert_project(
                        s->db, db::ProjectEdit{id, std::nullopt, id, 0, true, {}}, 1)
                        .ok());
    }
    void entry(const std::string& id, std::int64_t start, std::optional<std::int64_t> end,
               std::optional<std::string> project = std::nullopt,
               const std::string& assignment = "confirmed") {
        // The entry is confirmed and has no project unless given; its end may be absent.
        store([&](db::Db& d) {
            return db::testing::entry(d, {.id = id,
                                          .started_at = start,
                                          .ended_at = end,
                                          .project_id = std::move(project),
                                          .assignment_state = assignment});
        });
    }
    void meeting(const std::string& id, std::int64_t start, std::int64_t end,
                 const std::string& title, const std::string& account = "acc") {
        store([&](db::Db& d) { return db::testing::meeting(d, account, id, title, start, end); });
    }
    // A rule filing the windows of programs whose name contains `app` to `project`.
    static db::RuleRow app_rule(const std::string& id, const std::string& app,
                                const std::string& project_id,
                                std::optional<std::string> phase = std::nullopt) {
        db::RuleRow r;
        r.id = id;
        // One matcher line: the app field contains `app`.
        r.matcher_json =
            R"({"lines":[{"field":"app","op":"contains","values":[")" + app + R"("]}]})";
        r.project_id = project_id;
        r.origin = "user";
        r.phase_id = std::move(phase);
        return r;
    }
    void rule(const std::string& id, const std::string& app, const std::string& project_id,
              std::optional<std::string> phase = std::nullopt) {
        const auto r = app_rule(id, app, project_id, std::move(phase));
        // Appends the rule after any already stored.
        store([&](db::Db& d) { return db::rules::insert_rule_last(d, r, 1); });
    }

    // The live ended entries' spans, "start-end:project:source" in local minutes, by start.
    std::string filed() {
        std::vector<db::testing::StoredEntry> live;
        // Skips deleted entries and entries without an end.
        for (auto& e : stored_entries()) {
            if (!e.deleted_at && e.ended_at) live.push_back(std::move(e));
        }
        // Orders by start, then end; stable_sort keeps the stored order of identical spans.
        std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
            return std::pair(a.started_at, *a.ended_at) < std::pair(b.started_at, *b.ended_at);
        });
        std::string out;
        for (const auto& e : live) {
            if (!out.empty()) out += ' ';
            // E.g. an entry from 09:00 to 09:30 on project p renders "540-570:p:" followed by its
            // source; with no project it renders "540-570::" and the source.
            out += std::to_string((e.started_at - from) / 60000) + "-" +
                   std::to_string((*e.ended_at - from) / 60000) + ":" + e.project_id.value_or("") +
                   ":" + e.source;
        }
        return out;
    }
    std::int64_t count(std::string_view table) {
        return store([&](db::Db& d) { return db::testing::row_count(d, table); });
    }
    // Everything a refusal must leave alone.
    std::string store_state() {
        // Joins the entry count and the latest updated_at, the dismissed suggestions, the sum of
        // rule hits and the classification examples; equal strings before and after a refused call
        // mean none of these moved.
        const auto entries = stored_entries();
        std::int64_t last = 0;
        for (const auto& e : entries)
            last = std::max(last, e.updated_at);
        std::int64_t hits = 0;
        for (const auto& r : store(db::rules::all))
            hits += r.hits;
        return std::to_string(entries.size()) + "/" + std::to_string(last) + " " +
               std::to_string(count("dismissed_suggestions")) + " " + std::to_string(hits) + " " +
               std::to_string(count("classification_examples"));
    }
};

}  // namespace quorvel::agent::testing
