#pragma once
// Rows for tests and benchmarks, written through the store's own functions. A seed names the
// state a row should be in; each part of it is made by the function that makes it in the agent
// (an edit, a deletion, a mark of what the portal was sent). The few columns no store function
// writes (a deleted project or client, a locked entry) are set directly, and say so.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/db/activity.hpp"
#include "quorvel/db/calendar.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/vorna_sync.hpp"

namespace quorvel::db::testing {

// --- projects and clients ---

struct ProjectSeed {
    std::string id;
    std::string name;  // the id when empty
    OptText client_id;
    std::int64_t color_index = 0;
    bool billable = true;
    OptInt rate_cents;
    // A project imported from Vorna: linked to that Vorna project, with Vorna's code and whether
    // Vorna wants a stage on its time. Code and stage are Vorna's alone.
    OptText vorna_project_id;
    OptText code;
    bool phase_required = false;
    OptInt archived_at;
    OptInt deleted_at;    // see delete_project
    std::int64_t at = 1;  // created (and last changed, unless archived later)
};
// A local project through insert_project (then archive_project), or an imported one through
// insert_imported_project (then update_project for its billing).
DbResult<> project(Db& db, const ProjectSeed& seed);

// A project as a later Vorna import leaves it: the stored project of `id` (imported or not) with
// `change` applied to it, written by update_imported_project at `at`.
DbResult<> reimport_project(Db& db, std::string_view id,
                            const std::function<void(vorna::ImportedProject&)>& change,
                            std::int64_t at);

// A client through insert_client, deleted at `deleted_at` when given.
DbResult<> client(Db& db, std::string_view id, std::string_view name, OptInt deleted_at = {},
                  std::int64_t at = 1);

// A project or client deleted, as older versions deleted them. Nothing in the agent deletes
// either any more, so the column is set directly.
DbResult<> delete_project(Db& db, std::string_view id, std::int64_t at);
DbResult<> delete_client(Db& db, std::string_view id, std::int64_t at);

// --- entries ---

struct EntrySeed {
    std::string id;
    std::int64_t started_at = 0;
    OptInt ended_at;
    OptText project_id;
    std::string description;
    std::string assignment_state = "confirmed";
    std::string tz_name = "UTC";
    std::string source = "auto";
    OptText rule_id;
    OptText phase_id;
    // Linked to the segments it overlaps, as filing links them.
    bool linked = false;
    // What happened to it afterwards, in this order:
    OptInt edited_at;   // its description written again at this instant (its updated_at)
    OptInt online_at;   // the change the portal was last sent (online::mark_sent)
    OptInt deleted_at;  // deleted then (entries::delete_entry; its updated_at too)
    // Nothing in the agent locks an entry: set directly.
    OptInt locked_at;
};
// Through entries::insert_entry (created and last changed at its start), then the changes above.
DbResult<> entry(Db& db, const EntrySeed& seed);
// The links entries::link_segments makes for an entry over [from, to), looking only at the
// segments that start in [from - longest, to): for writing a long history quickly, where no
// segment is longer than `longest`. Set directly.
DbResult<> link_segments_near(Db& db, std::string_view entry_id, std::int64_t from, std::int64_t to,
                              std::int64_t longest);

// --- observed activity ---

struct SegmentSeed {
    std::string id;
    std::int64_t started_at = 0;
    OptInt ended_at;     // none: the open segment being recorded
    OptInt duration_ms;  // the whole span when none
    std::string exe_name = "app.exe";
    std::optional<std::string> display_name;  // the program's file name when none
    std::string window_title;
    OptText host;
    std::string close_reason = "focus";  // an open segment has none
    std::string tz_name = "UTC";
    OptText title_from;
};
// Through activity::write_segment, with its program and host rows (ids from the segment's).
DbResult<> segment(Db& db, const SegmentSeed& seed);
// A program's row and a host's row with no segment left: an open segment of theirs written and
// dropped again, as a recording that was never kept leaves them.
DbResult<> program_without_segments(Db& db, std::string_view exe_name,
                                    std::string_view display_name, OptText host = {});

// A calendar event as a read of its account stores it: the account is connected when missing,
// and the events of that account already stored stay.
DbResult<> meeting(Db& db, std::string_view account_id, std::string_view event_id,
                   std::string_view title, std::int64_t started_at, std::int64_t ended_at,
                   std::int64_t read_at = 1);

}  // namespace quorvel::db::testing
