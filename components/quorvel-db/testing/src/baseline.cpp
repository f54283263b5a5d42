/*
 * Runs the store's day reads and its segment write directly through the SQLite C API, so
 * benchmarks can set the store's functions beside hand-driven statements. The free reads prepare,
 * bind, step and finalize a statement on each call, fetching every integer and text column of
 * every row. write_segment works the same way through up to five statements in a fixed order.
 * RawReads instead prepares its seven statements once in its constructor and reuses them through
 * reset. It folds each column it reads into a running sum, and each of its two entry points wraps
 * its reads in one BEGIN…COMMIT.
 */
#include "quorvel/db/testing/baseline.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bounds.hpp"
#include "connection.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::db::testing::baseline {

namespace {

// Closed segments that start in [?1, ?2), with their program and host joined. COALESCE turns a
// missing duration, names, title or close reason into 0 or empty text, while host and title_from
// stay NULL when absent.
constexpr const char* kSegments =
    "SELECT s.id, s.started_at, s.ended_at, COALESCE(s.duration_ms, 0), COALESCE(a.exe_name, "
    "''), COALESCE(a.display_name, ''), COALESCE(s.window_title, ''), d.host, "
    "COALESCE(s.close_reason, ''), s.title_from FROM activity_segments s LEFT JOIN apps a ON "
    "a.id = s.app_id LEFT JOIN domains d ON d.id = s.domain_id WHERE s.started_at >= ?1 AND "
    "s.started_at < ?2 AND s.ended_at IS NOT NULL ORDER BY s.started_at";
// Undeleted entries that start in [?1, ?2); only the description is coalesced.
constexpr const char* kEntries =
    "SELECT id, started_at, ended_at, project_id, COALESCE(description, ''), assignment_state "
    "FROM time_entries WHERE deleted_at IS NULL AND started_at >= ?1 AND started_at < ?2 ORDER "
    "BY started_at";

// Prepares sql anew and binds from and to as ?1 and ?2, then steps to the end. Each integer and
// text column is fetched and dropped, and NULL or other types are skipped; the count of rows
// stepped is returned. The statement is finalized before returning, so nothing is kept between
// calls.
std::int64_t read(sqlite3* db, const char* sql, std::int64_t from, std::int64_t to) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, from);
    sqlite3_bind_int64(stmt, 2, to);
    std::int64_t rows = 0;
    // The loop stops at the first result other than SQLITE_ROW, so an error ends it as SQLITE_DONE
    // would, and the rows counted so far are returned.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int n = sqlite3_column_count(stmt);
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_INTEGER:
                    (void)sqlite3_column_int64(stmt, c);
                    break;
                // The text is converted and its byte length taken, the work a caller copying the
                // value would do.
                case SQLITE_TEXT:
                    (void)sqlite3_column_text(stmt, c);
                    (void)sqlite3_column_bytes(stmt, c);
                    break;
                default:
                    break;
            }
        }
        ++rows;
    }
    sqlite3_finalize(stmt);
    return rows;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes when binding, so a temporary such as "seg-" + n may
// die before the step.
void bind_text(sqlite3_stmt* stmt, int i, const std::string& v) {
    sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::int64_t segments_started_in(Db& db, std::int64_t from, std::int64_t to) {
    return read(detail::handle(db), kSegments, from, to);
}

std::int64_t entries_started_in(Db& db, std::int64_t from, std::int64_t to) {
    return read(detail::handle(db), kEntries, from, to);
}

// Looks up the program by exe_name and inserts it as app-<suffix> when missing, then does the same
// for the host as dom-<suffix> when seg.host is set, then inserts the segment as seg-<suffix>. For
// suffix "7" with an unknown program and host, the rows added are app-7, dom-7 and seg-7.
bool write_segment(Db& d, const SegmentWrite& seg, std::string_view suffix, std::string* error) {
    sqlite3* db = detail::handle(d);
    bool failed = false;
    // Prepares, binds and steps one statement once; read_row runs only on SQLITE_ROW, so a lookup
    // reads its first match. The first step ending in neither ROW nor DONE sets failed and keeps
    // SQLite's message, and later failures leave that message alone. Returns whether a row came
    // back.
    auto run = [&](const char* sql, auto&& bind, auto&& read_row) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        bind(stmt);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) read_row(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && !failed) {
            failed = true;
            if (error != nullptr) *error = sqlite3_errmsg(db);
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_ROW;
    };
    auto none = [](sqlite3_stmt*) {};
    const std::string n(suffix);
    std::string app_id, display;
    // The program is matched by exe_name alone; on a match its stored id is used and no insert
    // runs.
    const bool found = run(
        "SELECT id, display_name FROM apps WHERE exe_name = ?1",
        [&](sqlite3_stmt* st) { bind_text(st, 1, seg.exe_name); },
        [&](sqlite3_stmt* st) {
            app_id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            display = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        });
    if (!found) {
        app_id = "app-" + n;
        run(
            "INSERT INTO apps (id, exe_name, display_name) VALUES (?1, ?2, ?3)",
            [&](sqlite3_stmt* st) {
                bind_text(st, 1, app_id);
                bind_text(st, 2, seg.exe_name);
                bind_text(st, 3, seg.display_name);
            },
            none);
    }
    // Stays empty when the segment has no host, so ?9 is bound NULL.
    std::optional<std::string> domain_id;
    if (seg.host) {
        const bool has = run(
            "SELECT id FROM domains WHERE host = ?1",
            [&](sqlite3_stmt* st) { bind_text(st, 1, *seg.host); },
            [&](sqlite3_stmt* st) {
                domain_id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            });
        if (!has) {
            domain_id = "dom-" + n;
            run(
                "INSERT INTO domains (id, host) VALUES (?1, ?2)",
                [&](sqlite3_stmt* st) {
                    bind_text(st, 1, *domain_id);
                    bind_text(st, 2, *seg.host);
                },
                none);
        }
    }
    // Runs even after an earlier statement failed; failed keeps the first error for the return.
    run(
        "INSERT INTO activity_segments (id, device_id, started_at, ended_at, duration_ms, "
        "tz_name, app_id, window_title, domain_id, close_reason, created_at, title_from) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        [&](sqlite3_stmt* st) {
            bind_text(st, 1, "seg-" + n);
            bind_text(st, 2, seg.device_id);
            sqlite3_bind_int64(st, 3, seg.started_at);
            if (seg.ended_at) {
                sqlite3_bind_int64(st, 4, *seg.ended_at);
            } else {
                sqlite3_bind_null(st, 4);
            }
            // The duration is bound as given, not derived from the start and end.
            sqlite3_bind_int64(st, 5, seg.duration_ms);
            bind_text(st, 6, seg.tz_name);
            bind_text(st, 7, app_id);
            bind_text(st, 8, seg.window_title);
            if (domain_id) {
                bind_text(st, 9, *domain_id);
            } else {
                sqlite3_bind_null(st, 9);
            }
            if (seg.close_reason) {
                bind_text(st, 10, *seg.close_reason);
            } else {
                sqlite3_bind_null(st, 10);
            }
            sqlite3_bind_int64(st, 11, seg.created_at);
            if (seg.title_from) {
                bind_text(st, 12, *seg.title_from);
            } else {
                sqlite3_bind_null(st, 12);
            }
        },
        none);
    // True only when every statement run stepped to ROW or DONE.
    return !failed;
}

// ANALYZE fills SQLite's statistics tables, which the query planner consults when choosing
// indexes.
DbResult<> analyze(Db& db) {
    return detail::execute_batch(db, "ANALYZE");
}

namespace {

// Positions in raw_texts() and so in statements_; the two orders must match.
enum RawStatement : int {
    kSegmentSpans,
    kEntrySpans,
    kProjects,
    kSetting,
    kEntriesStarted,
    kClients,
    kPhases,
};

// kEntrySpans keeps an entry that starts before ?1 only when it is open or ends after ?1, and
// looks no earlier than detail::entry_reach gives. kSegmentSpans and kEntriesStarted repeat the
// free reads' filters, the first with fewer columns. kSetting takes its key as ?1, and kProjects
// and kClients take no parameter.
std::vector<std::string> raw_texts() {
    return {
        "SELECT s.started_at, s.ended_at, COALESCE(s.duration_ms, 0), COALESCE(a.exe_name, ''), "
        "COALESCE(a.display_name, ''), COALESCE(s.window_title, ''), d.host FROM "
        "activity_segments s LEFT JOIN apps a ON a.id = s.app_id LEFT JOIN domains d ON d.id = "
        "s.domain_id WHERE s.started_at >= ?1 AND s.started_at < ?2 AND s.ended_at IS NOT NULL "
        "ORDER BY s.started_at",
        "SELECT started_at, ended_at, project_id, vorna_phase_id FROM time_entries WHERE "
        "deleted_at IS NULL AND started_at >= " +
            detail::entry_reach("?1") +
            " AND started_at < ?2 AND (ended_at IS NULL OR ended_at > ?1 OR started_at >= ?1) "
            "ORDER BY started_at",
        "SELECT id, client_id, name, color_index, billable_by_default, rate_cents, archived_at "
        "FROM projects WHERE deleted_at IS NULL ORDER BY archived_at IS NOT NULL, color_index",
        "SELECT value_json FROM settings WHERE key = ?1",
        "SELECT id, started_at, ended_at, project_id, COALESCE(description, ''), "
        "assignment_state FROM time_entries WHERE deleted_at IS NULL AND started_at >= ?1 AND "
        "started_at < ?2 ORDER BY started_at",
        "SELECT id, name FROM clients WHERE deleted_at IS NULL ORDER BY name",
        "SELECT id, vorna_phase_id FROM time_entries WHERE vorna_phase_id IS NOT NULL AND "
        "deleted_at IS NULL AND started_at >= ?1 AND started_at < ?2",
    };
}

}  // namespace

// Each statement is prepared once; any that fails to compile aborts the process.
RawReads::RawReads(Db& db) : db_(detail::handle(db)) {
    for (const auto& sql : raw_texts()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
        statements_.push_back(stmt);
    }
}

// Finalizes the kept statements; db_ belongs to the Db and is not closed here.
RawReads::~RawReads() {
    for (auto* stmt : statements_)
        sqlite3_finalize(stmt);
}

// Binds by what the statement takes: kSetting gets the rounding key as ?1, and a statement with
// two parameters gets a and b as ?1 and ?2. kProjects and kClients get nothing, so the 0, 0 their
// callers pass is ignored.
std::int64_t RawReads::run(int statement, std::int64_t a, std::int64_t b) {
    sqlite3_stmt* stmt = statements_[static_cast<std::size_t>(statement)];
    const int params = sqlite3_bind_parameter_count(stmt);
    if (statement == kSetting) {
        // With SQLITE_STATIC the key's bytes are not copied, so they must outlive the step.
        sqlite3_bind_text(stmt, 1, settings::kRounding.data(),
                          static_cast<int>(settings::kRounding.size()), SQLITE_STATIC);
    } else if (params >= 2) {
        sqlite3_bind_int64(stmt, 1, a);
        sqlite3_bind_int64(stmt, 2, b);
    }
    std::int64_t rows = 0;
    // Same loop as read, but every value feeds sum_. An integer adds itself, and a text adds its
    // length plus its first byte, so "abc" adds 3 + 97 = 100.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int n = sqlite3_column_count(stmt);
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_INTEGER:
                    sum_ += static_cast<std::uint64_t>(sqlite3_column_int64(stmt, c));
                    break;
                case SQLITE_TEXT:
                    sum_ += static_cast<std::uint64_t>(sqlite3_column_bytes(stmt, c)) +
                            *sqlite3_column_text(stmt, c);
                    break;
                default:
                    break;
            }
        }
        ++rows;
    }
    // Reset, not finalize, keeps the compiled statement for the next call; the bindings stay until
    // rebound.
    sqlite3_reset(stmt);
    return rows;
}

// Segments are read from from - look_back_ms, so one that starts earlier and runs into the range
// is seen; from 3600000 with a 600000 look-back reads starts from 3000000. The four reads share
// one transaction and see one snapshot.
std::int64_t RawReads::totals(std::int64_t from, std::int64_t to, std::int64_t look_back_ms) {
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    const std::int64_t rows = run(kSegmentSpans, from - look_back_ms, to) +
                              run(kEntrySpans, from, to) + run(kProjects, 0, 0) +
                              run(kSetting, 0, 0);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return rows;
}

// Five reads in one transaction: projects, clients and the setting are read whole, and the entries
// and their phases by start in [from, to).
std::int64_t RawReads::exported(std::int64_t from, std::int64_t to) {
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    const std::int64_t rows = run(kProjects, 0, 0) + run(kEntriesStarted, from, to) +
                              run(kClients, 0, 0) + run(kPhases, from, to) + run(kSetting, 0, 0);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return rows;
}

}  // namespace quorvel::db::testing::baseline
