#pragma once
// A recorded Berlin day on a real database, with helpers to add segments, entries, meetings and
// rules, and to read back what was filed.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "method_fixture.hpp"
#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/projects.hpp"

namespace quorvel::agent::testing {

struct DayFixture : MethodFixture {
    // Monday 2025-03-03 in Berlin (UTC+1 all day).
    std::pair<std::int64_t, std::int64_t> bounds =
        day_bounds(LocalDate{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{3}});
    std::int64_t from = bounds.first;
    std::int64_t to = bounds.second;
    core::json::Value day_params = core::json::Value{{"date", "2025-03-03"}};
    int next_id = 0;

    DayFixture() { clock.set_ms(to + 3'600'000); }

    // Local clock time on the fixture's day.
    std::int64_t at(int hour, int minute, int second = 0) const {
        return from + ((hour * 60 + minute) * 60 + second) * 1000LL;
    }

    template <class... A>
    void exec(const std::string& sql, const A&... args) {
        auto s = state->store.lock();
        ASSERT_TRUE(s->db.execute(sql, args...).ok()) << sql;
    }
    // The first column of the first row, as text ("NULL" for null, "" without a row).
    std::string one(const std::string& sql) {
        auto s = state->store.lock();
        auto st = s->db.prepare(sql);
        EXPECT_TRUE(st.ok()) << sql;
        if (!st) return {};
        auto row = st->step();
        if (!row.ok() || !*row) return {};
        if (st->is_null(0)) return "NULL";
        if (auto t = st->opt_text(0); t && st->column_check().ok()) return *t;
        return std::to_string(st->int64(0));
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
        w.duration_ms = active.value_or(end - start);
        w.tz_name = "Europe/Berlin";
        w.exe_name = exe;
        w.display_name = exe;
        w.window_title = title;
        w.host = std::move(host);
        w.close_reason = reason;
        w.created_at = end;
        auto s = state->store.lock();
        ASSERT_TRUE(db::activity::write_segment(s->db, w, std::nullopt, [this] {
                        return "seg-" + std::to_string(next_id++);
                    }).ok());
    }
    // The row of the segment being recorded.
    void open_row(std::int64_t start, const std::string& exe) {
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
        ASSERT_TRUE(db::projects::insert_project(
                        s->db, db::ProjectEdit{id, std::nullopt, id, 0, true, {}}, 1)
                        .ok());
    }
    void entry(const std::string& id, std::int64_t start, std::optional<std::int64_t> end,
               std::optional<std::string> project = std::nullopt,
               const std::string& assignment = "confirmed") {
        exec(
            "INSERT INTO time_entries (id, started_at, ended_at, tz_name, project_id, source, "
            "assignment_state, created_at, updated_at) VALUES (?1, ?2, ?3, 'UTC', ?4, 'auto', "
            "?5, 1, 1)",
            id, start, end, project, assignment);
    }
    void meeting(const std::string& id, std::int64_t start, std::int64_t end,
                 const std::string& title, const std::string& account = "acc") {
        exec(
            "INSERT INTO calendar_events (account_id, event_id, title, started_at, ended_at, "
            "read_at) VALUES (?1, ?2, ?3, ?4, ?5, 1)",
            account, id, title, start, end);
    }
    // A rule filing the windows of programs whose name contains `app` to `project`.
    void rule(const std::string& id, const std::string& app, const std::string& project_id,
              std::optional<std::string> phase = std::nullopt) {
        exec(
            "INSERT INTO rules (id, matcher_json, project_id, origin, created_at, position, "
            "phase_id) VALUES (?1, ?2, ?3, 'user', 1, ?4, ?5)",
            id, R"({"lines":[{"field":"app","op":"contains","values":[")" + app + R"("]}]})",
            project_id, next_id++, phase);
    }

    // The live entries' spans, "start-end:project:source" in local minutes, by start.
    std::string filed() {
        return one("SELECT group_concat(s, ' ') FROM (SELECT ((started_at - " +
                   std::to_string(from) + ") / 60000) || '-' || ((ended_at - " +
                   std::to_string(from) +
                   ") / 60000) || ':' || COALESCE(project_id, '') || ':' || source AS s FROM "
                   "time_entries WHERE deleted_at IS NULL ORDER BY started_at, ended_at)");
    }
    std::string count(const std::string& table) { return one("SELECT count(*) FROM " + table); }
    // Everything a refusal must leave alone.
    std::string store_state() {
        return one(
            "SELECT (SELECT count(*) || '/' || COALESCE(max(updated_at), 0) FROM "
            "time_entries) || ' ' || (SELECT count(*) FROM dismissed_suggestions) || ' ' "
            "|| (SELECT COALESCE(sum(hits), 0) FROM rules) || ' ' || (SELECT count(*) "
            "FROM classification_examples)");
    }
};

}  // namespace quorvel::agent::testing
