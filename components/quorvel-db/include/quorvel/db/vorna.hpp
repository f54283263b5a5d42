/*
 * Row types for the cached Vorna catalogue (projects and their phases), the Vorna day lines, the
 * entries tied to a line or waiting to be sent, and the sync tallies. The read functions in
 * namespace vorna return them. Each read yields a DbResult, so a failed query comes back as an
 * error rather than as a partial list.
 */
#pragma once
// The cached Vorna catalogue, the Vorna day lines and the entries waiting for Vorna.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

// Flags such as billable, archived and phase_required are held as 64-bit integers that default to
// zero; the optional texts may be absent.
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

// The defaulted equality compares every field, including the optional phase, error and minutes, so
// two lines differing only in state or error are unequal.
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

// A line together with the name of its project, read alongside it.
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

// Seven tallies, each zero until set; the defaulted equality compares all of them.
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

namespace vorna {

DbResult<std::vector<VornaProjectRow>> vorna_projects(Db& db);
DbResult<std::vector<VornaPhaseRow>> vorna_phases(Db& db);
DbResult<std::vector<VornaLineRow>> vorna_lines_of_day(Db& db, std::string_view day);
DbResult<std::vector<VornaLineRow>> stale_vorna_lines(Db& db);
DbResult<std::vector<NamedVornaLineRow>> vorna_lines_left(Db& db);
DbResult<std::vector<NamedVornaLineRow>> blocked_vorna_lines(Db& db);
DbResult<std::vector<BlockedEntryRow>> blocked_entries(Db& db);
// The entries that point at one line, chosen by the line's id.
DbResult<std::vector<VornaLineEntryRow>> entries_of_vorna_line(Db& db, std::string_view line_id);
DbResult<VornaSyncCounts> vorna_counts(Db& db);

}  // namespace vorna

}  // namespace quorvel::db
