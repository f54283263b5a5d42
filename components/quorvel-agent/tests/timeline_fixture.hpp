#pragma once
// A recorded Monday (2025-03-03, Berlin) in a real store: work across midnight, a lock and an
// idle stretch, a call, entries of one project, phase and day, and a Vorna-linked project with
// phases. Times are local to the day: at(9, 30) is 09:30 Berlin time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "method_fixture.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/projects.hpp"

namespace quorvel::agent::testing {

struct TimelineFixture : MethodFixture {
    // 2025-03-03T00:00 Berlin (23:00 UTC the day before).
    static constexpr std::int64_t kDayStart = 1'740'956'400'000;
    static constexpr std::int64_t at(int hour, int minute = 0) {
        return kDayStart + hour * 3'600'000LL + minute * 60'000LL;
    }

    // Projects: "alpha" (billable), "beta" (not billable), "vee" (billable, linked to Vorna
    // project "vp" with phases "ph1" "Design" and "ph2" "Build"), "old" (archived).
    void add_projects();
    // The day's segments:
    //   23:40-00:20 word "Quarterly report draft" (across midnight), then
    //   09:00-09:30 code "main.cpp - quorvel", 09:30-10:00 chrome github.com "Pull request 42"
    //   closed by a lock; 10:45-11:30 code again, closed idle; 11:50-12:20 zoom "Zoom Meeting";
    //   12:20-13:00 outlook "Inbox - Outlook".
    void add_day();
    // Entries: alpha 09:00-09:07 and 09:10-09:18 (no phase), vee/ph1 10:45-11:30 by rule
    // "r-zoom", old 12:20-12:30.
    void add_entries();
    // Rule "r-zoom": app contains "zoom" files to vee, phase ph2.
    void add_rules();

    void segment(std::int64_t start, std::int64_t end, const std::string& exe,
                 const std::string& title, std::optional<std::string> host = std::nullopt,
                 const std::string& close = "focus", std::optional<std::int64_t> active = {});
    void entry(const std::string& id, std::int64_t start, std::optional<std::int64_t> end,
               std::optional<std::string> project, std::optional<std::string> phase = {},
               std::optional<std::string> rule = {}, const std::string& assignment = "confirmed");
    // A store function on the fixture's connection; its value.
    template <class F>
    auto store(F&& f) {
        return on_store(*state, std::forward<F>(f));
    }
    // A project edited as the project methods edit it (at 1).
    void edit_project(const std::string& id, const std::function<void(db::ProjectEdit&)>& change);
    void set_client(const std::string& project_id, const std::string& client_id);
    void set_rounding(bool enabled, const std::string& mode, int step);
    // Every row of the tables a read-only method must leave alone, as one text.
    std::string snapshot();
};

}  // namespace quorvel::agent::testing
