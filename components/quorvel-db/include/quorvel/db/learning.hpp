#pragma once
// Confirmed examples, suggestion calibration, filing feedback and declined suggestions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

struct ExampleRow {
    std::string id;
    std::string exe_name;
    std::string window_title;
    OptText host;
    std::string project_id;
    std::int64_t at = 0;
};

struct Calibration {
    std::string method;
    std::int64_t shown = 0;
    std::int64_t accepted = 0;
};

struct DismissedRow {
    std::string rule_id;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
};

// A rule offer the person turned down.
struct DeclinedInductionRow {
    std::string matcher_json;
    std::string project_id;
};

namespace learning {

// The store's count of changes to what the suggester is built from (the rules, the stored
// examples and the calibration), whoever made them, as the snapshot of `db` holds it: what is
// built from one snapshot holds for any other that reads the same count. Begins the snapshot of a
// read transaction that has not yet read. None inside a write transaction of `db`, whose count
// a rollback may take back.
DbResult<std::optional<std::int64_t>> suggestion_inputs_version(Db& db);

DbResult<std::vector<ExampleRow>> recent_examples(Db& db, std::int64_t limit);
DbResult<std::vector<Calibration>> calibration(Db& db);
DbResult<std::vector<DismissedRow>> dismissed_overlapping(Db& db, std::int64_t from,
                                                          std::int64_t to);
DbResult<std::int64_t> dismiss_suggestion(Db& db, std::string_view rule_id, std::int64_t start,
                                          std::int64_t end, std::int64_t now);
DbResult<> insert_example(Db& db, const ExampleRow& example);
DbResult<> insert_feedback(Db& db, std::string_view id, std::string_view method,
                           const OptText& suggested_project_id, const OptText& final_project_id,
                           std::string_view action, std::int64_t created_at);
DbResult<> count_calibration(Db& db, std::string_view method, bool accepted);

DbResult<std::vector<DeclinedInductionRow>> declined_inductions(Db& db);
// Texts are kept as given; declining the same offer again only moves its time.
DbResult<> decline_induction(Db& db, std::string_view matcher_json, std::string_view project_id,
                             std::int64_t at);

}  // namespace learning

}  // namespace quorvel::db
