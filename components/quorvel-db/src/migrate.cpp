// The migration runner over refinery_schema_history, the checksum pass before it and the
// tolerant replay of a migration recorded from another draft.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "query.hpp"
#include "quorvel/core/ascii.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/siphash.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/core/time.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db {

namespace log = core::log;
using detail::query_list;
using detail::query_one;
using detail::query_optional;

namespace {

// Replaces each occurrence of `from`, scanning left to right and resuming just past the replaced
// text, so a replacement is never scanned again: "a\r\nb" with "\r\n" to "\n" gives "a\nb". Its
// callers are the line-ending check in migrate, with "\r\n" and "\n" as `from`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Returns the text before the first white-space character, or all of it when there is none.
// Leading white space gives an empty word, so callers pass trimmed text: "CREATE TRIGGER t" gives
// "CREATE".
std::string_view first_word(std::string_view statement) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t start = pos;
        auto c = core::text::next_char(statement, pos);
        if (!c || core::text::is_white_space(*c)) return statement.substr(0, start);
    }
}

// True for "CREATE" followed directly by "TRIGGER", in any case, after trimming between them. A
// word in between, as in "CREATE TEMP TRIGGER", makes it false.
bool is_trigger(std::string_view statement) {
    std::string_view first = first_word(statement);
    if (!core::ascii::iequals(first, "create")) return false;
    return core::ascii::iequals(first_word(core::text::trim(statement.substr(first.size()))),
                                "trigger");
}

// The statements of a migration text: comments dropped, split at ";", trimmed, empties gone. A
// trigger's body holds statements of its own: it runs on to its "END".
std::vector<std::string> statements_of(std::string_view sql) {
    // Comments are cut line by line before any split, so a ";" inside a "--" comment never splits
    // a statement. The lines are joined again with "\n", so a statement keeps its line breaks.
    std::string joined;
    auto lines = sql_statement_lines(sql);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) joined.push_back('\n');
        joined.append(lines[i]);
    }
    std::vector<std::string> out;
    bool in_trigger = false;
    std::string_view rest = joined;
    // Each pass takes the text up to the next ";", or the rest when there is none. Inside a
    // trigger the piece is appended to the open statement even when empty, and only "END" standing
    // alone between semicolons closes it: "CREATE TRIGGER t ... BEGIN INSERT ...; END;" becomes
    // the single statement "CREATE TRIGGER t ... BEGIN INSERT ...;\nEND", and the empty piece
    // after the last ";" is dropped.
    for (;;) {
        std::size_t semi = rest.find(';');
        std::string_view piece = core::text::trim(rest.substr(0, semi));
        if (in_trigger) {
            out.back().append(";\n").append(piece);
            in_trigger = !core::ascii::iequals(piece, "end");
        } else if (!piece.empty()) {
            out.emplace_back(piece);
            in_trigger = is_trigger(piece);
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

// One history row. A NULL name or checksum reads as empty text (see the reader below), so it can
// never equal a built-in migration's.
struct Applied {
    std::int64_t version = 0;
    std::string name;
    std::string checksum;
};

DbError runner_error(std::string message) {
    return DbError::migration(std::move(message));
}

}  // namespace

// Splits at "\n" and drops one trailing "\r", so CRLF and LF texts give the same lines. Empty
// lines are kept: "A\r\n-- note\nB\n" gives "A", "", "B", "".
std::vector<std::string> sql_statement_lines(std::string_view sql) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t lf = sql.find('\n', pos);
        std::string_view line = sql.substr(pos, lf == std::string_view::npos ? sql.npos : lf - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Cut at the first "--", even inside a quoted string; no migration puts one there.
        if (std::size_t dash = line.find("--"); dash != std::string_view::npos) {
            line = line.substr(0, dash);
        }
        out.emplace_back(line);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return out;
}

// Replays an applied migration's statements over its schema. Every statement is checked before any
// runs, so a refused text changes nothing. After that each statement runs on its own: a failure
// the error reports as already there is skipped, and any other failure stops the replay with the
// earlier statements already run.
DbResult<> detail::reconcile_statements(Db& db, std::string_view full_name, std::string_view sql) {
    auto statements = statements_of(sql);
    // Only statements that cannot touch data may be replayed; check all before running any.
    for (const auto& statement : statements) {
        // statements_of trims each statement, so the word has no leading space. A single UPDATE,
        // INSERT or DELETE refuses the whole text.
        std::string_view word = first_word(statement);
        if (!core::ascii::iequals(word, "create") && !core::ascii::iequals(word, "alter")) {
            return core::fail(DbError::integrity(
                std::string(full_name) +
                " was applied as a different version and cannot be reconciled automatically: "
                "it contains a `" +
                std::string(word) +
                "` statement, and re-running that could duplicate or destroy data. This database "
                "needs looking at by hand."));
        }
    }
    // Counts only the statements that ran. Skipped ones are not counted, so "applied 0 of total 3"
    // means the schema already matched.
    std::int64_t applied = 0;
    for (const auto& statement : statements) {
        auto r = detail::execute_batch(db, statement);
        if (r) {
            ++applied;
            log::warn(kLogTarget, "applied a missing statement",
                      {{"migration", full_name}, {"statement", statement}});
            continue;
        }
        if (r.error().is_already_there()) continue;
        return core::propagate(r);
    }
    log::warn(kLogTarget, "reconciled a migration that had been applied from a different draft",
              {{"migration", full_name},
               {"applied", applied},
               {"total", static_cast<std::int64_t>(statements.size())}});
    return {};
}

// Names of the built-in migrations whose version has no history row. It checks no checksums and
// writes nothing. Without the history table, every built-in migration is pending.
DbResult<std::vector<std::string>> Db::pending_migrations() {
    auto has_history = query_one<std::int64_t>(
        *this,
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
        "'refinery_schema_history'",
        detail::read_int0);
    if (!has_history) return core::propagate(has_history);
    std::vector<std::int64_t> recorded;
    if (*has_history != 0) {
        auto versions = query_list<std::int64_t>(
            *this, "SELECT version FROM refinery_schema_history", detail::read_int0);
        if (!versions) return core::propagate(versions);
        recorded = std::move(versions).value();
    }
    std::map<std::uint32_t, std::string> pending;
    // Keyed by version, so the names come out in version order, "V1__initial" first, whatever the
    // order of the built-in list.
    for (const Migration& m : embedded_migrations()) {
        if (std::find(recorded.begin(), recorded.end(), m.version) == recorded.end())
            pending.emplace(m.version, m.full_name);
    }
    std::vector<std::string> names;
    for (auto& [version, name] : pending)
        names.push_back(std::move(name));
    return names;
}

// Runs in two passes. The checksum pass makes each stored checksum that differs equal to the
// built-in one. The runner after it refuses any mismatch and applies what is missing. With the
// runner first, a database that recorded another draft of a migration would stop at the mismatch.
DbResult<> Db::migrate(const core::Clock& clock) {
    auto has_history = query_one<std::int64_t>(
        *this,
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
        "'refinery_schema_history'",
        detail::read_int0);
    if (!has_history) return core::propagate(has_history);

    if (*has_history != 0) {
        for (const Migration& m : embedded_migrations()) {
            auto stored = query_optional<std::string>(
                *this, "SELECT checksum FROM refinery_schema_history WHERE version = ?1",
                detail::read_text0, static_cast<std::int64_t>(m.version));
            if (!stored) return core::propagate(stored);
            // No row means the migration is not applied yet. The runner deals with it.
            if (!stored->has_value()) continue;
            const std::string builtin = m.checksum();
            if (**stored == builtin) continue;

            // LF is made first, so the second step cannot turn an existing "\r\n" into "\r\r\n":
            // "a\r\nb\n" gives lf "a\nb\n" and crlf "a\r\nb\r\n". A match with either form means
            // only line ends differ.
            const std::string lf = replace_all(m.sql, "\r\n", "\n");
            const std::string crlf = replace_all(lf, "\n", "\r\n");
            const bool line_ends_only =
                core::migration_checksum(m.name, m.version, lf) == **stored ||
                core::migration_checksum(m.name, m.version, crlf) == **stored;
            // Any other difference is treated as another draft, and its statements are replayed. A
            // refusal returns before the checksum is overwritten, so every later start refuses
            // again.
            if (!line_ends_only) {
                if (auto r = detail::reconcile_statements(*this, m.full_name, m.sql); !r) return r;
            }
            // Reached in both cases, so the runner's comparison passes for this row from now on.
            auto updated = detail::execute(
                *this, "UPDATE refinery_schema_history SET checksum = ?1 WHERE version = ?2",
                builtin, static_cast<std::int64_t>(m.version));
            if (!updated) return core::propagate(updated);
            // Only the line-end case is logged here. reconcile_statements logs its own outcome.
            if (line_ends_only) {
                log::warn(kLogTarget,
                          "repaired a migration checksum that differed only in line "
                          "endings",
                          {{"migration", m.full_name}});
            }
        }
    }

    // The runner.
    if (auto r = detail::execute_batch(
            *this,
            "CREATE TABLE IF NOT EXISTS refinery_schema_history (version INT4 PRIMARY KEY, name "
            "VARCHAR(255), applied_on VARCHAR(255), checksum VARCHAR(255))");
        !r) {
        return core::fail(
            runner_error("could not create the history table: " + r.error().message()));
    }
    // Ordered by version. The runner's checks do not depend on this order, because gaps are judged
    // against the highest version.
    auto applied = query_list<Applied>(
        *this, "SELECT version, name, checksum FROM refinery_schema_history ORDER BY version",
        [](Statement& s) {
            return Applied{s.int64(0), s.opt_text(1).value_or(""), s.opt_text(2).value_or("")};
        });
    if (!applied) {
        return core::fail(runner_error("could not read the history: " + applied.error().message()));
    }

    std::map<std::uint32_t, const Migration*> by_version;
    for (const Migration& m : embedded_migrations())
        by_version[m.version] = &m;

    std::int64_t highest = 0;
    std::map<std::int64_t, bool> recorded;
    // Every recorded row must match a built-in migration by version, name and checksum. A version
    // outside 0..UINT32_MAX cannot be built in and reads as unknown.
    for (const Applied& a : *applied) {
        auto it = a.version >= 0 && a.version <= UINT32_MAX
                      ? by_version.find(static_cast<std::uint32_t>(a.version))
                      : by_version.end();
        std::string recorded_name = "V";
        recorded_name.append(std::to_string(a.version)).append("__").append(a.name);
        if (it == by_version.end()) {
            return core::fail(runner_error("migration " + recorded_name +
                                           " was applied but is not among the built-in ones"));
        }
        if (it->second->name != a.name || it->second->checksum() != a.checksum) {
            return core::fail(runner_error("applied migration " + recorded_name +
                                           " differs from the built-in " + it->second->full_name));
        }
        recorded[a.version] = true;
        highest = std::max(highest, a.version);
    }

    // by_version iterates in ascending version, so pending is ascending too. An unrecorded version
    // at or below the highest recorded one is a gap: with 1 to 5 and 7 recorded, 6 fails even
    // though 8 onward are pending. A fresh database has highest 0, so every migration is pending.
    std::vector<const Migration*> pending;
    for (const auto& [version, m] : by_version) {
        if (recorded.count(version) != 0) continue;
        if (version <= highest) {
            return core::fail(runner_error("migration " + m->full_name +
                                           " was never applied, yet later ones were"));
        }
        pending.push_back(m);
    }
    if (pending.empty()) return {};
    // A migration that builds indexes over years of rows takes seconds, and nothing is answered
    // meanwhile: the log says why.
    const auto started = clock.mono_now();
    log::info(kLogTarget, "migrating the store; a large one takes a while",
              {{"pending", static_cast<std::int64_t>(pending.size())},
               {"to", pending.back()->full_name}});
    // Each migration commits on its own. A failure returns with the earlier ones committed and
    // recorded, and the next run starts again at the one that failed.
    for (const Migration* m : pending) {
        // The migration and its history row go in together, so a crash between them cannot
        // leave a schema change that the history does not know about.
        auto tx = begin();
        if (!tx) return core::fail(runner_error(m->full_name + " failed: " + tx.error().message()));
        if (auto r = detail::execute_batch(*this, m->sql); !r) {
            return core::fail(runner_error(m->full_name + " failed: " + r.error().message()));
        }
        auto row = detail::execute(
            *this,
            "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) VALUES "
            "(?1, ?2, ?3, ?4)",
            static_cast<std::int64_t>(m->version), m->name, core::rfc3339_utc_ms(clock.now_ms()),
            m->checksum());
        if (!row) {
            return core::fail(
                runner_error(m->full_name + " could not be recorded: " + row.error().message()));
        }
        if (auto c = tx->commit(); !c) {
            return core::fail(runner_error(m->full_name + " failed: " + c.error().message()));
        }
        log::info(kLogTarget, "applied a migration", {{"migration", m->full_name}});
    }
    log::info(kLogTarget, "migrated the store",
              {{"applied", static_cast<std::int64_t>(pending.size())},
               {"ms", static_cast<std::int64_t>(core::ms_since(started, clock.mono_now()))}});
    return {};
}

}  // namespace quorvel::db
