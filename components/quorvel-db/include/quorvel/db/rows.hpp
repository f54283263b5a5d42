#pragma once
// The records the store's reads return, each read column by column in the order given.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/db/error.hpp"
#include "quorvel/db/statement.hpp"

namespace quorvel::db {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// --- activity ---

struct SegmentRow {
    std::string id;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t duration_ms = 0;
    std::string exe_name;
    std::string display_name;
    std::string window_title;
    OptText host;
    std::string close_reason;
    OptText title_from;
    friend bool operator==(const SegmentRow&, const SegmentRow&) = default;
};

struct RecentAppRow {
    std::string exe_name;
    std::string display_name;
    std::int64_t last = 0;
};

struct RecentSiteRow {
    std::string host;
    std::int64_t last = 0;
};

struct AppIconRow {
    std::string exe_name;
    Bytes icon;
};

struct ExclusionRow {
    std::string id;
    std::string kind;
    std::string pattern;
    std::int64_t created_at = 0;
};

// --- time entries ---

struct EntryRow {
    std::string id;
    std::int64_t started_at = 0;
    OptInt ended_at;
    OptText project_id;
    std::string description;
    std::string assignment_state;
    friend bool operator==(const EntryRow&, const EntryRow&) = default;
};

struct OnlineEntryRow {
    std::string id;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::string tz_name;
    OptText project_id;
    OptText phase_name;
    std::string description;
    std::int64_t updated_at = 0;
    bool deleted = false;
};

// Two text columns: (client id, name), (entry id, phase id) or (entry id, rule id).
struct TextPair {
    std::string first;
    std::string second;
    friend bool operator==(const TextPair&, const TextPair&) = default;
};

// --- projects and clients ---

struct ProjectListRow {
    std::string id;
    OptText client_id;
    std::string name;
    std::int64_t color_index = 0;
    std::int64_t billable_by_default = 0;
    OptInt rate_cents;
    OptInt archived_at;
};

struct ProjectRow {
    std::string id;
    OptText client_id;
    std::string name;
    OptText code;
    std::int64_t color_index = 0;
    std::int64_t billable_by_default = 0;
    OptInt rate_cents;
    OptInt archived_at;
    OptText vorna_project_id;
    std::int64_t vorna_phase_required = 0;
};

struct ActiveProjectRow {
    std::string id;
    OptText client_id;
    std::string name;
    std::int64_t color_index = 0;
    std::int64_t billable_by_default = 0;
    OptInt rate_cents;
};

struct OnlineProject {
    std::string id;
    std::string name;
    OptText client;
    std::int64_t color_index = 0;
    std::int64_t billable = 0;
};

struct ClientRow {
    std::string id;
    std::string name;
};

// --- rules ---

struct RuleRow {
    std::string id;
    std::string matcher_json;
    std::string project_id;
    std::string origin;
    std::int64_t enabled = 1;
    std::int64_t hits = 0;
    std::int64_t misses = 0;
    OptText phase_id;
    OptText active_from;
    OptText active_until;
    std::int64_t created_at = 0;
    OptText name;
    OptInt position;
    std::int64_t auto_file = 0;
    friend bool operator==(const RuleRow&, const RuleRow&) = default;
};

struct RuleChange {
    std::string id;
    std::string source;
    OptText client;
    std::string action;
    OptText rule_id;
    OptText before_json;
    OptText after_json;
    std::string outcome;
    OptText reason;
    std::string summary;
    std::int64_t at = 0;
    OptInt undone_at;
    OptText undoes;
    friend bool operator==(const RuleChange&, const RuleChange&) = default;
};

// --- learning ---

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

// --- Vorna ---

struct VornaProjectRow {
    std::string id;
    std::string name;
    OptText client;
    std::int64_t billable = 0;
    std::int64_t archived = 0;
    OptText code;
    std::int64_t phase_required = 0;
};

struct VornaPhaseRow {
    std::string id;
    std::string vorna_project_id;
    std::string name;
    std::int64_t billable = 0;
    std::int64_t archived = 0;
};

struct VornaLineRow {
    std::string id;
    std::string project_id;
    OptText phase_id;
    std::string day;
    std::string state;
    OptText error;
    OptInt minutes;
    friend bool operator==(const VornaLineRow&, const VornaLineRow&) = default;
};

struct NamedVornaLineRow {
    VornaLineRow line;
    std::string project_name;
};

struct VornaLineEntryRow {
    std::string id;
    OptText project_id;
    OptText vorna_phase_id;
    std::string sync_state;
    std::int64_t fits = 0;
};

struct PendingVornaEntryRow {
    std::string id;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t duration_seconds = 0;
    std::string tz_name;
    std::string description;
    std::string vorna_project_id;
    OptText vorna_phase_id;
    std::string project_id;
    OptText vorna_line_id;
    std::string sync_state;
};

struct BlockedEntryRow {
    std::string id;
    std::int64_t started_at = 0;
    std::string description;
    std::string sync_error;
};

struct VornaSyncCounts {
    std::uint32_t ready = 0;
    std::uint32_t unmapped = 0;
    std::uint32_t needs_phase = 0;
    std::uint32_t sent = 0;
    std::uint32_t blocked = 0;
    std::uint32_t stale_lines = 0;
    std::uint32_t left_lines = 0;
    friend bool operator==(const VornaSyncCounts&, const VornaSyncCounts&) = default;
};

// --- calendars and the assistant log ---

struct CalendarAccount {
    std::string id;
    std::string provider;
    OptText address;
    std::string state;
    OptText error;
    OptInt read_at;
};

struct CalendarEventRow {
    std::string account_id;
    std::string event_id;
    std::string title;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
};

struct AssistantLogEntry {
    std::int64_t id = 0;
    std::int64_t at = 0;
    std::string client;
    std::string tool;
    std::string request;
    std::string outcome;
    std::string summary;
    OptText payload;
};

// Collectors for statements that other components prepare and bind themselves.
namespace rows {

// Columns "l.id, l.project_id, l.phase_id, l.day, l.state, l.error, l.minutes".
DbResult<std::vector<VornaLineRow>> collect_vorna_lines(Statement& stmt);
// Columns of Db::PENDING_VORNA_ENTRY_COLUMNS.
DbResult<std::vector<PendingVornaEntryRow>> collect_pending_vorna_entries(Statement& stmt);
// id, started_at, ended_at, tz_name, project_id, phase name, description, updated_at, deleted.
DbResult<std::vector<OnlineEntryRow>> collect_online_entries(Statement& stmt);
// The first column of every row, as text / as an integer.
DbResult<std::vector<std::string>> collect_text_column(Statement& stmt);
DbResult<std::vector<std::int64_t>> collect_instants(Statement& stmt);

}  // namespace rows

}  // namespace quorvel::db
