// The portal's and Vorna's counts checked, and corrected, after another program's changes.
#include "quorvel/db/kept_counts.hpp"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <utility>

#include "query.hpp"
#include "quorvel/core/log.hpp"

namespace quorvel::db {

namespace {

// Each count as the entries give it less as it is kept, where the two differ. The kinds and
// their conditions are those of the migration that made the tables and their triggers. The count
// of every entry is there even when level while its row is missing, so the correction makes it.
constexpr std::string_view kPortalOff =
    "SELECT kind, step, SUM(n) FROM ("
    "SELECT 0 AS kind, started_at >> 31 AS step, COUNT(*) AS n FROM time_entries WHERE "
    "deleted_at IS NULL AND ended_at IS NOT NULL AND assignment_state <> 'suggested' AND "
    "(online_at IS NULL OR online_at < updated_at) GROUP BY started_at >> 31 "
    "UNION ALL SELECT 1, 0, COUNT(*) FROM time_entries WHERE deleted_at IS NOT NULL AND "
    "online_at IS NOT NULL AND online_at < updated_at "
    "UNION ALL SELECT 2, 0, COUNT(*) FROM time_entries WHERE online_at IS NOT NULL AND "
    "deleted_at IS NULL "
    "UNION ALL SELECT 3, 0, COUNT(*) FROM time_entries "
    "UNION ALL SELECT kind, step, -entries FROM portal_entry_counts) "
    "GROUP BY kind, step HAVING SUM(n) <> 0 OR (kind = 3 AND NOT EXISTS (SELECT 1 FROM "
    "portal_entry_counts WHERE kind = 3 AND step = 0))";

constexpr std::string_view kVornaOff =
    "SELECT project_id, has_phase, line_id, SUM(n) FROM ("
    "SELECT project_id, vorna_phase_id IS NOT NULL AS has_phase, vorna_line_id AS line_id, "
    "COUNT(*) AS n FROM time_entries WHERE assignment_state = 'confirmed' AND ended_at IS NOT "
    "NULL AND deleted_at IS NULL AND sync_state = 'pending' GROUP BY project_id, vorna_phase_id "
    "IS NOT NULL, vorna_line_id "
    "UNION ALL SELECT project_id, has_phase, line_id, -entries FROM vorna_waiting_counts) "
    "GROUP BY project_id, has_phase, line_id HAVING SUM(n) <> 0";

DbResult<std::int64_t> data_version(Db& db) {
    return detail::query_one<std::int64_t>(db, "PRAGMA data_version", detail::read_int0);
}

// Adds each difference to the kept counts; the portal's upsert makes a missing (kind, step) row
// with the difference itself, and the first failing statement ends the loop with its error.
DbResult<> apply(Db& writer, const CountsCorrection& correction) {
    for (const auto& p : correction.portal) {
        if (auto r = detail::execute(writer,
                                     "INSERT INTO portal_entry_counts (kind, step, entries) "
                                     "VALUES (?1, ?2, ?3) ON CONFLICT (kind, step) DO UPDATE "
                                     "SET entries = entries + excluded.entries",
                                     p.kind, p.step, p.by);
            !r) {
            return core::propagate(r);
        }
    }
    // As the triggers keep a group: made when missing, gone once it counts nothing.
    for (const auto& v : correction.vorna) {
        // IS rather than = because project_id and line_id may be NULL, and = never matches NULL.
        if (auto r = detail::execute(
                writer,
                "INSERT INTO vorna_waiting_counts (project_id, has_phase, line_id, entries) "
                "SELECT ?1, ?2, ?3, 0 WHERE NOT EXISTS (SELECT 1 FROM vorna_waiting_counts WHERE "
                "project_id IS ?1 AND line_id IS ?3 AND has_phase = ?2)",
                v.project_id, v.has_phase, v.line_id);
            !r) {
            return core::propagate(r);
        }
        if (auto r = detail::execute(writer,
                                     "UPDATE vorna_waiting_counts SET entries = entries + ?4 "
                                     "WHERE project_id IS ?1 AND line_id IS ?3 AND has_phase = ?2",
                                     v.project_id, v.has_phase, v.line_id, v.by);
            !r) {
            return core::propagate(r);
        }
        // A group brought to zero is removed: a kept 3 corrected by -3 leaves no row.
        if (auto r = detail::execute(writer,
                                     "DELETE FROM vorna_waiting_counts WHERE project_id IS ?1 AND "
                                     "line_id IS ?3 AND has_phase = ?2 AND entries = 0",
                                     v.project_id, v.has_phase, v.line_id);
            !r) {
            return core::propagate(r);
        }
    }
    return {};
}

}  // namespace

// Empty when the version recorded by the last settle equals the current one: seen 7 and now 7
// gives nothing, now 8 gives Due{8, corrections_, false}; the last field is true only while no
// version was ever recorded.
DbResult<std::optional<KeptCounts::Due>> KeptCounts::look(Db& writer) {
    auto now = data_version(writer);
    if (!now) return core::propagate(now);
    if (seen_ && *seen_ == *now) return std::optional<Due>();
    return std::optional<Due>(Due{*now, corrections_, !seen_});
}

DbResult<CountsCorrection> KeptCounts::correction(Db& read) {
    // One count of the entries, along the smallest index: the kept count of them stays above it
    // once a row went without its delete trigger.
    auto kept = detail::query_optional<std::int64_t>(
        read, "SELECT entries FROM portal_entry_counts WHERE kind = 3 AND step = 0",
        detail::read_int0);
    if (!kept) return core::propagate(kept);
    auto entries = detail::query_one<std::int64_t>(read, "SELECT COUNT(*) FROM time_entries",
                                                   detail::read_int0);
    if (!entries) return core::propagate(entries);
    CountsCorrection out;
    // Equal totals end here; a missing kept total goes on to the full comparison, whose HAVING
    // reports kind 3 even when the difference is zero.
    if (*kept && **kept == *entries) return out;

    // Each row is a (kind, step) whose kept count is off, with the difference entries minus kept
    // as the amount to add.
    auto portal = detail::query_list<CountsCorrection::Portal>(read, kPortalOff, [](Statement& s) {
        return CountsCorrection::Portal{s.int64(0), s.int64(1), s.int64(2)};
    });
    if (!portal) return core::propagate(portal);
    out.portal = std::move(portal).value();
    // has_phase comes out as 0 or 1, since the query groups on the truth of vorna_phase_id IS NOT
    // NULL.
    auto vorna = detail::query_list<CountsCorrection::Vorna>(read, kVornaOff, [](Statement& s) {
        return CountsCorrection::Vorna{s.opt_text(0), s.int64(1), s.opt_text(2), s.int64(3)};
    });
    if (!vorna) return core::propagate(vorna);
    out.vorna = std::move(vorna).value();
    return out;
}

// False when a settle between look and here already corrected the counts, since this correction
// was computed against the older counts and is not applied.
DbResult<bool> KeptCounts::settle(Db& writer, const Due& due, const CountsCorrection& correction) {
    if (due.corrections != corrections_) return false;
    // Read before the savepoint opens a transaction of its own.
    const bool own = detail::is_autocommit(writer);
    if (!correction.level()) {
        auto applied = detail::in_savepoint(
            writer, "count_again", [&]() -> DbResult<> { return apply(writer, correction); });
        if (!applied) return core::propagate(applied);
        ++corrections_;
        core::log::info(kLogTarget,
                        "another program changed the store; corrected the counts of the entries "
                        "waiting for the portal and Vorna",
                        {{"counts", static_cast<std::int64_t>(correction.portal.size() +
                                                              correction.vorna.size())}});
    }
    // Inside the caller's transaction the correction may still be rolled back with it, so no
    // version is recorded there and the next look reports the counts due again.
    if (own) {
        seen_ = due.version;
    } else {
        seen_.reset();
    }
    return true;
}

// Look, compute and settle on the same writer connection; false only when the data version had not
// moved since the last recorded settle.
DbResult<bool> KeptCounts::keep_level(Db& writer) {
    auto due = look(writer);
    if (!due) return core::propagate(due);
    if (!*due) return false;
    auto off = correction(writer);
    if (!off) return core::propagate(off);
    auto settled = settle(writer, **due, *off);
    if (!settled) return core::propagate(settled);
    return true;
}

namespace {

// `body` with the writer's wait for another connection's lock cut to nothing: busy is false.
template <class Body>
DbResult<bool> without_waiting(Db& writer, Body&& body) {
    // Without a LockWait the body runs with the connection's waiting left as it is.
    const std::shared_ptr<LockWait> wait = writer.lock_wait();
    if (!wait) return body();
    const auto budget = wait->timeout();
    // Zero time makes a lock held by another connection fail at once instead of waiting; the old
    // budget is put back before the result is examined.
    wait->set_timeout(std::chrono::milliseconds(0));
    auto kept = body();
    wait->set_timeout(budget);
    // The low byte of an extended code is its primary code, so SQLITE_BUSY_SNAPSHOT (517) masks to
    // SQLITE_BUSY (5) too; every other error passes on.
    if (!kept && kept.error().kind() == DbError::Kind::Sqlite &&
        (kept.error().code() & 0xff) == SQLITE_BUSY) {
        return false;
    }
    return kept;
}

}  // namespace

// Correction skipped as false when another connection holds the lock, so the caller can try later.
DbResult<bool> KeptCounts::keep_level_now(Db& writer) {
    return without_waiting(writer, [&] { return keep_level(writer); });
}

// Same as settle, but a busy lock gives false at once.
DbResult<bool> KeptCounts::settle_now(Db& writer, const Due& due,
                                      const CountsCorrection& correction) {
    return without_waiting(writer, [&] { return settle(writer, due, correction); });
}

}  // namespace quorvel::db
