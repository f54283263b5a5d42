/*
 * Seeds store rows for tests through the store's own write functions, so seeded rows meet the same
 * rules as real ones. Later states such as archiving, edits, sent marks, deletion and locking are
 * then added as further writes. Projects imported from Vorna take the import path and others the
 * local one. Segments, programs without segments and meetings likewise go through their store
 * calls. Each seed stops at the first failed step and returns that error without running the steps
 * after it.
 */
#include "quorvel/db/testing/seed.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "connection.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/online.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/testing/read.hpp"

namespace quorvel::db::testing {

namespace {

// Keeps only the success or failure of a result, so calls that return counts or ids fit a
// DbResult<>.
template <class T>
DbResult<> done(DbResult<T> r) {
    if (!r) return core::propagate(r);
    return {};
}

// A seed that asks for a row the store cannot make.
DbResult<> refused(std::string what) {
    return core::fail(DbError::sqlite(SQLITE_MISUSE, "test seed: " + std::move(what)));
}

}  // namespace

DbResult<> project(Db& db, const ProjectSeed& seed) {
    // An empty name falls back to the id.
    const std::string name = seed.name.empty() ? seed.id : seed.name;
    if (seed.vorna_project_id) {
        vorna::ImportedProject p{seed.id,
                                 seed.client_id,
                                 name,
                                 seed.code,
                                 seed.color_index,
                                 *seed.vorna_project_id,
                                 seed.phase_required,
                                 seed.archived_at};
        if (auto r = vorna::insert_imported_project(db, p, seed.at); !r) return r;
        // ImportedProject carries no billability or rate. So when the seed is not billable or
        // names a rate, an edit at the same time applies them after the import.
        if (!seed.billable || seed.rate_cents) {
            ProjectEdit edit{seed.id,          seed.client_id, name,
                             seed.color_index, seed.billable,  seed.rate_cents};
            if (auto r = done(projects::update_project(db, edit, seed.at)); !r) return r;
        }
    } else {
        // A code or a required stage exists only on the import path, so asking for either here is
        // refused before anything is written.
        if (seed.code || seed.phase_required) {
            return refused("only a project from Vorna has a code or wants a stage");
        }
        ProjectEdit edit{seed.id,          seed.client_id, name,
                         seed.color_index, seed.billable,  seed.rate_cents};
        if (auto r = projects::insert_project(db, edit, seed.at); !r) return r;
        // ProjectEdit has no archive time, so archiving is a second write.
        if (seed.archived_at) {
            if (auto r = done(projects::archive_project(db, seed.id, *seed.archived_at)); !r) {
                return r;
            }
        }
    }
    // Deletion comes last on either path and sets deleted_at directly.
    if (seed.deleted_at) return delete_project(db, seed.id, *seed.deleted_at);
    return {};
}

DbResult<> reimport_project(Db& db, std::string_view id,
                            const std::function<void(vorna::ImportedProject&)>& change,
                            std::int64_t at) {
    // The stored row supplies every field the change leaves alone, and a missing project gives
    // no_rows.
    auto stored = testing::project(db, id);
    if (!stored) return core::propagate(stored);
    if (!stored->has_value()) return core::fail(DbError::no_rows());
    const StoredProject& s = **stored;
    // A NULL vorna_project_id becomes an empty string, and the stored integer flag becomes a bool.
    vorna::ImportedProject p{s.id,
                             s.client_id,
                             s.name,
                             s.code,
                             s.color_index,
                             s.vorna_project_id.value_or(""),
                             s.vorna_phase_required != 0,
                             s.archived_at};
    change(p);
    // Only id, client, name, code, the phase flag and the archive time are passed on. Changes that
    // change makes to color_index or vorna_project_id are therefore not written.
    return vorna::update_imported_project(db, p.id, p.client_id, p.name, p.code, p.phase_required,
                                          p.archived_at, at);
}

DbResult<> client(Db& db, std::string_view id, std::string_view name, OptInt deleted_at,
                  std::int64_t at) {
    if (auto r = projects::insert_client(db, id, name, at); !r) return r;
    if (!deleted_at) return {};
    return delete_client(db, id, *deleted_at);
}

DbResult<> delete_project(Db& db, std::string_view id, std::int64_t at) {
    // A missing id changes no row and still succeeds, because done drops the count.
    return done(detail::execute(db, "UPDATE projects SET deleted_at = ?2 WHERE id = ?1", id, at));
}

DbResult<> delete_client(Db& db, std::string_view id, std::int64_t at) {
    return done(detail::execute(db, "UPDATE clients SET deleted_at = ?2 WHERE id = ?1", id, at));
}

DbResult<> entry(Db& db, const EntrySeed& seed) {
    const EntryRow row{seed.id,         seed.started_at,  seed.ended_at,
                       seed.project_id, seed.description, seed.assignment_state};
    // linked asks insert_entry to link the segments the entry overlaps; otherwise no links are
    // made.
    auto inserted = entries::insert_entry(
        db, row, seed.tz_name, seed.source, seed.rule_id, seed.phase_id,
        seed.linked ? entries::SegmentLinks::Overlapping : entries::SegmentLinks::None);
    if (!inserted) return inserted;
    // The same description is set again at edited_at, as a separate write after the insert.
    if (seed.edited_at) {
        auto edited =
            entries::set_entry_description(db, seed.id, seed.description, *seed.edited_at);
        if (auto r = done(std::move(edited)); !r) return r;
    }
    if (seed.online_at) {
        if (auto r = online::mark_sent(db, {{seed.id, *seed.online_at}}); !r) return r;
    }
    if (seed.deleted_at) {
        if (auto r = done(entries::delete_entry(db, seed.id, *seed.deleted_at)); !r) return r;
    }
    // Locking comes last and writes the column directly. The description test below shows that
    // set_entry_description changes nothing on a locked entry, so an edit after the lock would not
    // apply.
    if (seed.locked_at) {
        return done(detail::execute(db, "UPDATE time_entries SET locked_at = ?2 WHERE id = ?1",
                                    seed.id, *seed.locked_at));
    }
    return {};
}

// Links closed segments that start from from − longest up to before to and end after from. Overlap
// is in whole seconds, with integer division dropping the rest: a segment from 11'000 to 30'000 on
// an entry from 10'000 to 21'999 gets (21'999 − 11'000) / 1000 = 10. OR IGNORE keeps links already
// there.
DbResult<> link_segments_near(Db& db, std::string_view entry_id, std::int64_t from, std::int64_t to,
                              std::int64_t longest) {
    return done(detail::execute(
        db,
        "INSERT OR IGNORE INTO time_entry_segments (time_entry_id, segment_id, overlap_seconds) "
        "SELECT ?1, s.id, (MIN(s.ended_at, ?3) - MAX(s.started_at, ?2)) / 1000 FROM "
        "activity_segments s WHERE s.ended_at IS NOT NULL AND s.started_at >= ?4 AND "
        "s.started_at < ?3 AND s.ended_at > ?2",
        entry_id, from, to, from - longest));
}

DbResult<> segment(Db& db, const SegmentSeed& seed) {
    SegmentWrite w;
    w.device_id = "local";
    w.started_at = seed.started_at;
    w.ended_at = seed.ended_at;
    // Without a given duration, a closed segment lasts end − start (1000 to 3500 gives 2500) and
    // an open one lasts 0.
    w.duration_ms =
        seed.duration_ms.value_or(seed.ended_at.value_or(seed.started_at) - seed.started_at);
    w.tz_name = seed.tz_name;
    w.exe_name = seed.exe_name;
    w.display_name = seed.display_name.value_or(seed.exe_name);
    w.window_title = seed.window_title;
    w.host = seed.host;
    // A close reason is kept only when the segment has ended.
    if (seed.ended_at) w.close_reason = seed.close_reason;
    // The creation time is the end, or the start for an open segment.
    w.created_at = seed.ended_at.value_or(seed.started_at);
    w.title_from = seed.title_from;
    const std::string id = seed.id;
    // The generator hands write_segment the seed's id to use for the new row.
    return done(activity::write_segment(db, w, std::nullopt, [&id] { return id; }));
}

DbResult<> program_without_segments(Db& db, std::string_view exe_name,
                                    std::string_view display_name, OptText host) {
    SegmentWrite w;
    w.device_id = "local";
    w.tz_name = "UTC";
    w.exe_name = exe_name;
    w.display_name = display_name;
    w.host = std::move(host);
    // An open placeholder segment creates the program and host rows. Deleting it while it is still
    // open leaves those rows with no segments.
    const std::string id = "dropped-" + std::string(exe_name);
    auto written = activity::write_segment(db, w, std::nullopt, [&id] { return id; });
    if (!written) return core::propagate(written);
    return done(activity::delete_open_segment(db, *written));
}

DbResult<> meeting(Db& db, std::string_view account_id, std::string_view event_id,
                   std::string_view title, std::int64_t started_at, std::int64_t ended_at,
                   std::int64_t read_at) {
    // An unknown account is first added as a google account, read at read_at.
    auto exists = calendar::calendar_account_exists(db, account_id);
    if (!exists) return core::propagate(exists);
    if (!*exists) {
        auto added =
            calendar::insert_calendar_account(db, account_id, "google", std::nullopt, read_at);
        if (!added) return added;
    }
    // A read of this event's own stretch replaces what the account has there: keep the rest.
    auto there = calendar::calendar_events_overlapping(db, started_at, ended_at);
    if (!there) return core::propagate(there);
    std::vector<CalendarEventRow> read;
    for (auto& e : *there) {
        // Keeps this account's other events in the span and drops any earlier copy of this event,
        // which is then added once below.
        if (e.account_id == account_id && e.event_id != event_id) read.push_back(std::move(e));
    }
    read.push_back(CalendarEventRow{std::string(account_id), std::string(event_id),
                                    std::string(title), started_at, ended_at});
    return done(calendar::store_calendar_read(db, account_id, started_at, ended_at, read, read_at));
}

}  // namespace quorvel::db::testing
