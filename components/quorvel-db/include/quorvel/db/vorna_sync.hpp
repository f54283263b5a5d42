#pragma once
// What the Vorna import, sync and methods write: the catalogue and its local projects, the day
// lines and the entries' sync columns. Statements that name a row by id carry their own
// conditions on the current row, since other writers may change it between a read and a write.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::db {

// A waiting entry with the updated_at it had when it was read.
struct SyncEntryRow {
    PendingVornaEntryRow entry;
    std::int64_t updated_at = 0;
};

namespace vorna {

// --- import ---
DbResult<> upsert_vorna_project(Db& db, const VornaProjectRow& row, std::int64_t now);
DbResult<> upsert_vorna_phase(Db& db, const VornaPhaseRow& row, std::int64_t now);
// The first live client of exactly that name.
DbResult<OptText> live_client_named(Db& db, std::string_view name);
// The live local project of a Vorna project.
DbResult<OptText> project_of_vorna_project(Db& db, std::string_view vorna_project_id);
// Vorna's name, client and code replace local edits; an archived project keeps its first
// archiving time, one that Vorna lists again is restored.
DbResult<> update_imported_project(Db& db, std::string_view id, const OptText& client_id,
                                   std::string_view name, const OptText& code, bool phase_required,
                                   const OptInt& archived_at, std::int64_t now);
struct ImportedProject {
    std::string id;
    OptText client_id;
    std::string name;
    OptText code;
    std::int64_t color_index = 0;
    std::string vorna_project_id;
    bool phase_required = false;
    OptInt archived_at;
};
DbResult<> insert_imported_project(Db& db, const ImportedProject& p, std::int64_t now);
// Archives the catalogue rows not among `keep` (every row when `keep` is empty); rows changed.
DbResult<std::int64_t> archive_vorna_projects_except(Db& db, const std::vector<std::string>& keep);
DbResult<std::int64_t> archive_vorna_phases_except(Db& db, const std::vector<std::string>& keep);

// --- sync reads ---
// The ready entries of one key, whatever their sync state, by start.
DbResult<std::vector<SyncEntryRow>> ready_entries_of_key(Db& db, std::string_view project_id,
                                                         const OptText& phase_id,
                                                         std::int64_t day_start,
                                                         std::int64_t day_end);
// The oldest ready, pending entries, at most `limit`.
DbResult<std::vector<SyncEntryRow>> pending_ready_entries(Db& db, std::int64_t limit);
// Starts of the entries sent or refused on their own (no line).
DbResult<std::vector<std::int64_t>> single_entry_starts(Db& db);

// --- sync writes ---
// Pending entries under a blocked line take the line's refusal.
DbResult<std::int64_t> block_under_blocked_lines(Db& db);
// Unlinks an entry that is still on that line.
DbResult<std::int64_t> unlink_entry(Db& db, std::string_view entry_id, std::string_view line_id);
// Takes over an open line no entry points to; rows changed.
DbResult<std::int64_t> take_over_line(Db& db, std::string_view line_id, std::string_view project_id,
                                      const OptText& phase_id, std::int64_t now);
DbResult<> insert_line(Db& db, std::string_view id, std::string_view project_id,
                       const OptText& phase_id, std::string_view day, std::int64_t now);
DbResult<> accept_line(Db& db, std::string_view line_id, std::int64_t minutes,
                       std::string_view vorna_entry_id, std::int64_t now);
// Links the entry to the line; marks it sent only when its updated_at is still `read_at`, so an
// edit made while the line was on its way stays pending. Whether it was marked sent.
DbResult<bool> mark_entry_sent(Db& db, std::string_view entry_id, std::string_view line_id,
                               std::int64_t read_at, std::int64_t now);
// The same for an entry sent on its own: Vorna's id is kept either way.
DbResult<bool> mark_single_sent(Db& db, std::string_view entry_id, std::string_view vorna_id,
                                std::int64_t read_at, std::int64_t now);
DbResult<> set_line_blocked(Db& db, std::string_view line_id, std::string_view error,
                            std::int64_t now);
DbResult<> attach_entry(Db& db, std::string_view entry_id, std::string_view line_id);
DbResult<std::int64_t> block_pending_of_line(Db& db, std::string_view line_id,
                                             std::string_view error);
DbResult<> block_entry(Db& db, std::string_view entry_id, std::string_view error, std::int64_t now);

// --- methods ---
DbResult<OptInt> last_synced_at(Db& db);
// Reopens a blocked line and puts its blocked entries back to pending; whether a line changed.
DbResult<bool> unblock_line(Db& db, std::string_view line_id, std::int64_t now);
DbResult<std::int64_t> unblock_entry(Db& db, std::string_view entry_id, std::int64_t now);
// Clears the minutes of an open line no entry points to.
DbResult<std::int64_t> forget_line(Db& db, std::string_view line_id, std::int64_t now);

}  // namespace vorna
}  // namespace quorvel::db
