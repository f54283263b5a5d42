// The stored Vorna key, the project import and the sync run.
#include "quorvel/agent/sync/vorna.hpp"

#include <set>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/vorna_sync.hpp"

namespace quorvel::agent::vorna {

namespace log = core::log;
using client::VornaEntry;
using client::VornaError;
using core::json::Value;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::vorna";

// The host may have no credential store; callers test the result for null rather than assume one.
std::shared_ptr<platform::CredentialStore> credentials_of(State& state) {
    return state.host.credentials.get();
}

// Turns a store result into a `core::Res`, keeping its error. `sync_stale_lines` and `sync_lines`
// use it to wrap `sync_key`.
core::Res<> store_ok(db::DbResult<> r) {
    if (!r) return core::propagate(r);
    return {};
}

// Sends the entries that go out on their own; false when the run was stopped.
db::DbResult<bool> send_singles(SyncRun& run, const std::vector<db::SyncEntryRow>& singles) {
    for (const auto& row : singles) {
        const auto& e = row.entry;
        // The entry is built from its stored fields plus this machine's zone name. If it cannot be
        // built, it is blocked with the reason and the loop moves on to the next single.
        auto made = VornaEntry::create(e.id, e.vorna_project_id, e.vorna_phase_id, e.started_at,
                                       e.ended_at, e.duration_seconds, e.tz_name, e.description,
                                       run.state.time_zone_name());
        if (!made) {
            if (auto r = block_entry(run, e.id, client::to_string(made.error())); !r) {
                return core::propagate(r);
            }
            continue;
        }
        // The flag makes `finish_run` log a warning naming this machine's zone.
        if (made->zone_substituted) run.report.substituted_zone = true;
        auto put = put_with_retry(run, *made);
        // Stopped ends the whole loop with false, so the singles after this one stay untouched for
        // a later run.
        if (std::holds_alternative<Stopped>(put)) return false;
        if (const auto* error = std::get_if<VornaError>(&put)) {
            db::DbResult<> blocked;
            // Gone blocks the entry and marks the catalogue stale. Refused only blocks it. Any
            // other error leaves the entry pending, with the message in the report, so a later run
            // tries it again.
            if (error->kind() == VornaError::Kind::Gone) {
                run.report.catalogue_is_stale = true;
                blocked = block_entry(run, e.id, error->to_string());
            } else if (error->kind() == VornaError::Kind::Refused) {
                blocked = block_entry(run, e.id, error->to_string());
            } else {
                run.report.outcomes.push_back({e.id, "pending", error->to_string()});
            }
            if (!blocked) return core::propagate(blocked);
            continue;
        }
        const auto& accepted = std::get<client::PutOutcome>(put);
        auto s = run.state.store.lock();
        // The row's `updated_at` is passed along with the Vorna id. `sent` counts each accepted
        // put, while `entries_sent` counts only those for which `mark_single_sent` returned true.
        auto marked = db::vorna::mark_single_sent(s->db, e.id, accepted.id, row.updated_at,
                                                  run.state.now_ms());
        if (!marked) return core::propagate(marked);
        run.report.sent += 1;
        if (*marked) run.report.entries_sent += 1;
    }
    return true;
}

}  // namespace

Value counts_json(const VornaImportCounts& c) {
    return Value{{"active", c.active}, {"archived", c.archived}, {"imported", c.imported}};
}

// Members are written in name order, and every optional member that is empty is written as null.
Value report_json(const SyncReport& r) {
    Value outcomes = Value::array();
    for (const auto& o : r.outcomes) {
        outcomes.push_back(
            Value{{"entryId", o.entry_id}, {"message", o.message}, {"state", o.state}});
    }
    return Value{{"blocked", r.blocked},
                 {"catalogueIsStale", r.catalogue_is_stale},
                 {"entriesSent", r.entries_sent},
                 {"imported", r.imported ? counts_json(*r.imported) : Value()},
                 {"needsPhase", r.needs_phase},
                 {"outcomes", std::move(outcomes)},
                 {"readFailed", r.read_failed ? Value(*r.read_failed) : Value()},
                 {"sent", r.sent},
                 {"stillPending", r.still_pending},
                 {"stopped", r.stopped ? Value(*r.stopped) : Value()},
                 {"substitutedZone", r.substituted_zone}};
}

bool has_credential_store(State& state) {
    return credentials_of(state) != nullptr;
}

// Both a missing store and a missing stored value give an empty key. A stored value that does not
// parse is logged and also gives an empty key, so the caller sees "not connected". Only a failed
// read from the store is an error.
core::Res<std::optional<std::string>> stored_key(State& state) {
    // A machine without a credential store holds no key.
    auto store = credentials_of(state);
    if (!store) return std::optional<std::string>();
    auto stored = store->get(kKeyName);
    if (!stored) return core::propagate(stored);
    if (!*stored) return std::optional<std::string>();
    auto key = client::ApiKey::parse(**stored);
    if (!key) {
        log::warn(kTarget, "the stored Vorna credential is not a key; treating as disconnected",
                  {{"e", client::to_string(key.error())}});
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(key).value());
}

namespace {

// The live client of that name, made when there is none; none for a blank name.
db::DbResult<db::OptText> client_named(State& state, db::Db& db,
                                       const std::optional<std::string>& name, std::int64_t now) {
    // The name is trimmed before lookup and insert, so "  North " and "North" resolve to the same
    // client.
    const std::string_view client_name = name ? core::text::trim(*name) : std::string_view();
    if (client_name.empty()) return db::OptText();
    auto found = db::vorna::live_client_named(db, client_name);
    if (!found) return core::propagate(found);
    if (*found) return db::OptText(*found);
    const std::string id = state.new_id();
    if (auto r = db::projects::insert_client(db, id, client_name, now); !r) {
        return core::propagate(r);
    }
    return db::OptText(id);
}

// The local project linked to a Vorna project: brought up to date, or made.
db::DbResult<> mirror_project(State& state, db::Db& db, const client::VornaProject& p,
                              const db::OptText& client_id, std::int64_t now) {
    auto local = db::vorna::project_of_vorna_project(db, p.id);
    if (!local) return core::propagate(local);
    // An archived project gets `archived_at` set to now. One no longer archived gets null, so an
    // update also clears an earlier archive.
    const db::OptInt archived_at = p.archived ? db::OptInt(now) : std::nullopt;
    if (*local) {
        return db::vorna::update_imported_project(db, **local, client_id, p.name, p.code,
                                                  p.phase_required, archived_at, now);
    }
    // Only a project made here draws a new colour index; an existing one keeps its colour.
    auto colour = db::projects::next_color_index(db);
    if (!colour) return core::propagate(colour);
    db::vorna::ImportedProject fresh{state.new_id(), client_id, p.name,           p.code,
                                     *colour,        p.id,      p.phase_required, archived_at};
    return db::vorna::insert_imported_project(db, fresh, now);
}

// One Vorna project into the catalogue and the local projects, with its phases.
db::DbResult<> import_project(State& state, db::Db& db, const client::VornaProject& p,
                              std::int64_t now, std::vector<std::string>& phase_ids) {
    // Booleans are stored as 1 or 0.
    db::VornaProjectRow row{p.id,
                            p.name,
                            p.client,
                            p.billable ? 1 : 0,
                            p.archived ? 1 : 0,
                            p.code,
                            p.phase_required ? 1 : 0};
    if (auto r = db::vorna::upsert_vorna_project(db, row, now); !r) {
        return core::propagate(r);
    }
    auto client_id = client_named(state, db, p.client, now);
    if (!client_id) return core::propagate(client_id);
    // `mirror_project` already returns a store result, so its failure is passed on unchanged.
    if (auto r = mirror_project(state, db, p, *client_id, now); !r) return r;
    for (const auto& ph : p.phases) {
        db::VornaPhaseRow prow{ph.id, p.id, ph.name, ph.billable ? 1 : 0, ph.archived ? 1 : 0};
        if (auto r = db::vorna::upsert_vorna_phase(db, prow, now); !r) {
            return core::propagate(r);
        }
        // Every imported phase id is collected so that, after the loop, phases Vorna no longer
        // lists can be archived.
        phase_ids.push_back(ph.id);
    }
    return {};
}

}  // namespace

db::DbResult<VornaImportCounts> import_projects(State& state,
                                                const std::vector<client::VornaProject>& projects) {
    const std::int64_t now = state.now_ms();
    VornaImportCounts counts;
    std::vector<std::string> project_ids;
    std::vector<std::string> phase_ids;
    auto s = state.store.lock();
    db::Db& db = s->db;
    // The whole catalogue at once: an import that fails halfway leaves the one before.
    return db::all_or_nothing(db, [&]() -> db::DbResult<VornaImportCounts> {
        for (const auto& p : projects) {
            ++counts.imported;
            project_ids.push_back(p.id);
            if (auto r = import_project(state, db, p, now, phase_ids); !r) {
                return core::propagate(r);
            }
            if (!p.archived) ++counts.active;
        }
        // What Vorna no longer lists is archived here.
        auto archived = db::vorna::archive_vorna_projects_except(db, project_ids);
        if (!archived) return core::propagate(archived);
        counts.archived = static_cast<std::uint32_t>(*archived);
        auto phases = db::vorna::archive_vorna_phases_except(db, phase_ids);
        if (!phases) return core::propagate(phases);
        return counts;
    });
}

namespace {

// The counts left waiting, and the warning of a run that sent under this machine's zone.
core::Res<SyncReport> finish_run(SyncRun& run) {
    State& state = run.state;
    // The store lock lives only inside this lambda, so it is released before the warning is
    // logged.
    db::DbResult<db::VornaSyncCounts> counts = [&state] {
        auto s = state.store.lock();
        State::keep_counts_level(*s);
        return db::vorna::vorna_counts(s->db);
    }();
    if (!counts) return core::fail(db::to_core(counts.error()));
    run.report.still_pending = counts->ready;
    run.report.needs_phase = counts->needs_phase;
    if (run.report.substituted_zone) {
        log::warn(kTarget,
                  "entries stored before Quorvel recorded a real time zone were sent under "
                  "this machine's",
                  {{"zone", state.time_zone_name()}});
    }
    return std::move(run.report);
}

// Vorna's projects into the catalogue. A refused key stops the run before anything is sent;
// any other failure to read them is reported and the run goes on.
core::Res<> import_catalogue(SyncRun& run) {
    // A KeyRefused error sets `stopped`, which `sync` checks right after this call. Other read
    // failures set `read_failed` and leave `imported` empty.
    auto projects = run.client->projects(run.key);
    if (projects) {
        auto counts = import_projects(run.state, *projects);
        if (!counts) return core::fail(db::to_core(counts.error()));
        run.report.imported = *counts;
    } else if (projects.error().kind() == VornaError::Kind::KeyRefused) {
        log::warn(kTarget, "Vorna refused the key; stopping before anything was sent");
        run.report.stopped = projects.error().to_string();
    } else {
        run.report.read_failed = projects.error().to_string();
    }
    return {};
}

// Entries under a blocked line are blocked too; then the local days that hold entries sent on
// their own.
core::Res<std::set<LocalDate>> prepare_entries(State& state) {
    std::set<LocalDate> single_days;
    auto s = state.store.lock();
    // Blocking runs first, under the same lock as the read of single-entry starts, so the days are
    // collected after the blocking.
    if (auto r = db::vorna::block_under_blocked_lines(s->db); !r) {
        return core::fail(db::to_core(r.error()));
    }
    auto starts = db::vorna::single_entry_starts(s->db);
    if (!starts) return core::fail(db::to_core(starts.error()));
    for (auto at : *starts)
        single_days.insert(local_date(at));
    return single_days;
}

// Lines whose entries changed since they were sent, each put again; stops with the run.
core::Res<> sync_stale_lines(SyncRun& run) {
    std::vector<db::VornaLineRow> stale;
    {
        auto s = run.state.store.lock();
        auto rows = db::vorna::stale_vorna_lines(s->db);
        if (!rows) return core::propagate(rows);
        stale = std::move(rows).value();
    }
    for (const auto& line : stale) {
        // A line whose stored day does not parse is skipped rather than failing the run.
        const auto day = parse_day(line.day);
        if (!day) continue;
        if (auto r = store_ok(sync_key(run, LineKey{line.project_id, line.phase_id, *day})); !r) {
            return core::propagate(r);
        }
        // `stopped` is checked after each line, so the lines left over wait for the next run.
        if (run.report.stopped) break;
    }
    return {};
}

// The entries ready to go, oldest first, as many as a run sends.
core::Res<std::vector<db::SyncEntryRow>> waiting_entries(State& state) {
    auto s = state.store.lock();
    auto rows = db::vorna::pending_ready_entries(s->db, kEntriesPerRun);
    if (!rows) return core::fail(db::to_core(rows.error()));
    return std::move(rows).value();
}

// Waiting entries split into those that go on their own (no line yet, on a day that already
// has entries sent singly) and the keys of the lines the others join.
struct Split {
    std::vector<db::SyncEntryRow> singles;
    std::set<LineKey> keys;
};

Split split_waiting(std::vector<db::SyncEntryRow> waiting, const std::set<LocalDate>& single_days) {
    Split out;
    for (auto& row : waiting) {
        const LocalDate day = local_date(row.entry.started_at);
        // Example: an entry without a line id, on a day already in `single_days`, goes out on its
        // own. An entry with a line id, or on any other day, adds its (project, phase, day) key.
        // Entries sharing a key collapse into one set member, so each line is synced once.
        if (!row.entry.vorna_line_id && single_days.count(day)) {
            out.singles.push_back(std::move(row));
        } else {
            out.keys.insert(LineKey{row.entry.project_id, row.entry.vorna_phase_id, day});
        }
    }
    return out;
}

core::Res<> sync_lines(SyncRun& run, const std::set<LineKey>& keys) {
    for (const auto& k : keys) {
        if (auto r = store_ok(sync_key(run, k)); !r) return core::propagate(r);
        if (run.report.stopped) break;
    }
    return {};
}

}  // namespace

core::Res<SyncReport> sync(State& state, BlockingSleep sleep) {
    auto key = stored_key(state);
    if (!key) return core::propagate(key);
    if (!*key) return core::fail(core::Error::conflict(std::string(kConnectFirst)));
    // The run starts with a default `Rounding`, which is replaced by the stored rounding only
    // after the catalogue import.
    SyncRun run{state, Rounding{}, state.vorna.api.get(), **key, 0, SyncReport{}, std::move(sleep)};

    // The order is fixed: catalogue import, then blocking and single days, stale lines, singles
    // and finally new lines. Each early stop still goes through `finish_run`, so the counts still
    // waiting are always reported.
    if (auto r = import_catalogue(run); !r) return core::propagate(r);
    if (run.report.stopped) return finish_run(run);
    run.rounding = rounding::load(state);
    auto single_days = prepare_entries(state);
    if (!single_days) return core::propagate(single_days);
    if (auto r = sync_stale_lines(run); !r) return core::propagate(r);
    if (run.report.stopped) return finish_run(run);

    auto waiting = waiting_entries(state);
    if (!waiting) return core::propagate(waiting);
    const Split split = split_waiting(std::move(waiting).value(), *single_days);
    auto went_on = send_singles(run, split.singles);
    if (!went_on) return core::fail(db::to_core(went_on.error()));
    // False from `send_singles` means a put was stopped. In that case, as with a stop recorded in
    // the report, the lines are not synced.
    if (!*went_on || run.report.stopped) return finish_run(run);
    if (auto r = sync_lines(run, split.keys); !r) return core::propagate(r);
    return finish_run(run);
}

}  // namespace quorvel::agent::vorna
