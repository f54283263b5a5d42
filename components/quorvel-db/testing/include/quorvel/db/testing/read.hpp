#pragma once
// Whole stored rows, every column as it is stored, for tests to check what a method or a task
// wrote where no store function reads it back that way. Lists run in a fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db::testing {

struct StoredEntry {
    std::string id;
    std::int64_t started_at = 0;
    OptInt ended_at;
    OptInt duration_seconds;
    std::string tz_name;
    OptText project_id;
    OptText description;
    std::int64_t is_billable = 0;
    std::string source;
    std::string assignment_state;
    OptInt locked_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    OptInt deleted_at;
    OptText vorna_entry_id;
    std::string sync_state;
    OptText sync_error;
    OptInt synced_at;
    OptText vorna_phase_id;
    OptText rule_id;
    OptText vorna_line_id;
    OptInt online_at;
};
// Every entry, deleted ones too, by start and then id.
DbResult<std::vector<StoredEntry>> entries(Db& db);
DbResult<std::optional<StoredEntry>> entry(Db& db, std::string_view id);

struct StoredSegment {
    std::string id;
    std::string device_id;
    std::int64_t started_at = 0;
    OptInt ended_at;
    OptInt duration_ms;
    std::string tz_name;
    OptText app_id;
    OptText exe_name;  // of its program
    OptText window_title;
    OptText domain_id;
    OptText host;  // of its host
    std::int64_t title_redacted = 0;
    OptText close_reason;
    std::int64_t created_at = 0;
    OptText title_from;
};
// By start, then end (an open segment last), then id.
DbResult<std::vector<StoredSegment>> segments(Db& db);

struct StoredApp {
    std::string id;
    std::string exe_name;
    std::string display_name;
    std::optional<Bytes> icon_png;
};
// By program name.
DbResult<std::vector<StoredApp>> apps(Db& db);
// The hosts of the `domains` rows, sorted.
DbResult<std::vector<std::string>> hosts(Db& db);

struct StoredProject {
    std::string id;
    OptText client_id;
    std::string name;
    OptText code;
    std::int64_t color_index = 0;
    std::string status;
    std::int64_t billable_by_default = 0;
    OptInt rate_cents;
    OptInt archived_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    OptInt deleted_at;
    OptText vorna_project_id;
    std::int64_t vorna_phase_required = 0;
};
// Every project, deleted ones too, by id.
DbResult<std::vector<StoredProject>> projects(Db& db);
DbResult<std::optional<StoredProject>> project(Db& db, std::string_view id);

struct StoredClient {
    std::string id;
    std::string name;
    OptInt archived_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    OptInt deleted_at;
};
// Every client, deleted ones too, by id.
DbResult<std::vector<StoredClient>> clients(Db& db);

struct StoredFeedback {
    std::string id;
    std::string method;
    OptText suggested_project_id;
    OptText final_project_id;
    std::string action;
    std::int64_t created_at = 0;
};
// By creation, then id.
DbResult<std::vector<StoredFeedback>> feedback(Db& db);

struct StoredDeclined {
    std::string matcher_json;
    std::string project_id;
    std::int64_t declined_at = 0;
};
// By time declined, then text.
DbResult<std::vector<StoredDeclined>> declined(Db& db);

struct StoredLine {
    std::string id;
    std::string project_id;
    OptText phase_id;
    std::string day;
    std::string state;
    OptText error;
    OptInt minutes;
    OptText vorna_entry_id;
    OptInt synced_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};
// The Vorna day lines, by creation, then id.
DbResult<std::vector<StoredLine>> lines(Db& db);

// How many rows a table holds. The name is one of the store's tables.
DbResult<std::int64_t> row_count(Db& db, std::string_view table);
// Pages of the file that hold nothing.
DbResult<std::int64_t> free_pages(Db& db);
// The migrations the store records, by version: "V7__rules_suggestions_exclusions", ...
DbResult<std::vector<std::string>> recorded_migrations(Db& db);

}  // namespace quorvel::db::testing
