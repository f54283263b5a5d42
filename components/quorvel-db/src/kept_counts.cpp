// The portal's and Vorna's counts counted again after another program's changes.
#include "quorvel/db/kept_counts.hpp"

#include <sqlite3.h>

#include <chrono>

#include "query.hpp"
#include "quorvel/core/log.hpp"

namespace quorvel::db {

namespace {

// What the migration that made the two tables filled them with, and their triggers keep.
constexpr std::string_view kCountAgain =
    "DELETE FROM portal_entry_counts; "
    "INSERT INTO portal_entry_counts (kind, step, entries) "
    "SELECT 0, started_at >> 31, COUNT(*) FROM time_entries WHERE deleted_at IS NULL AND "
    "ended_at IS NOT NULL AND assignment_state <> 'suggested' AND (online_at IS NULL OR "
    "online_at < updated_at) GROUP BY started_at >> 31 "
    "UNION ALL SELECT 1, 0, COUNT(*) FROM time_entries WHERE deleted_at IS NOT NULL AND "
    "online_at IS NOT NULL AND online_at < updated_at "
    "UNION ALL SELECT 2, 0, COUNT(*) FROM time_entries WHERE online_at IS NOT NULL AND "
    "deleted_at IS NULL; "
    "DELETE FROM vorna_waiting_counts; "
    "INSERT INTO vorna_waiting_counts (project_id, has_phase, line_id, entries) "
    "SELECT project_id, vorna_phase_id IS NOT NULL, vorna_line_id, COUNT(*) FROM time_entries "
    "WHERE assignment_state = 'confirmed' AND ended_at IS NOT NULL AND deleted_at IS NULL AND "
    "sync_state = 'pending' GROUP BY project_id, vorna_phase_id IS NOT NULL, vorna_line_id;";

DbResult<std::int64_t> data_version(Db& db) {
    return detail::query_one<std::int64_t>(db, "PRAGMA data_version", detail::read_int0);
}

}  // namespace

DbResult<bool> KeptCounts::keep_level(Db& writer) {
    auto now = data_version(writer);
    if (!now) return core::propagate(now);
    if (seen_ && *seen_ == *now) return false;
    const bool own = detail::is_autocommit(writer);
    const auto began = std::chrono::steady_clock::now();
    // Read again under the write lock: a commit of another program just before it is counted,
    // and not taken for one after.
    auto counted = detail::in_savepoint(writer, "count_again", [&]() -> DbResult<std::int64_t> {
        auto at = data_version(writer);
        if (!at) return core::propagate(at);
        if (auto r = detail::execute_batch(writer, kCountAgain); !r) return core::propagate(r);
        return *at;
    });
    if (!counted) return core::propagate(counted);
    if (seen_) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();
        core::log::info(kLogTarget,
                        "another program changed the store; counted the entries waiting for the "
                        "portal and Vorna again",
                        {{"ms", static_cast<std::int64_t>(ms)}});
    }
    if (own) {
        seen_ = *counted;
    } else {
        seen_.reset();
    }
    return true;
}

DbResult<bool> KeptCounts::keep_level_now(Db& writer) {
    const std::shared_ptr<LockWait> wait = writer.lock_wait();
    if (!wait) return keep_level(writer);
    const auto budget = wait->timeout();
    wait->set_timeout(std::chrono::milliseconds(0));
    auto kept = keep_level(writer);
    wait->set_timeout(budget);
    if (!kept && kept.error().kind() == DbError::Kind::Sqlite &&
        (kept.error().code() & 0xff) == SQLITE_BUSY) {
        return false;
    }
    return kept;
}

}  // namespace quorvel::db
