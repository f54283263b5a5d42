// Connecting Vorna with a pasted key, its status, a requested sync, and what Vorna refused or
// left behind. The key is checked for form, kept only in the credential store and never logged
// or answered.
#include <mutex>

#include "methods.hpp"
#include "quorvel/agent/sync/vorna.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/vorna.hpp"
#include "quorvel/db/vorna_sync.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;
namespace client = ::quorvel::vorna;

namespace {

// Log target for Vorna connection messages; the key itself is never passed to the log.
constexpr std::string_view kTarget = "quorvel_agent::vorna";
// Returned as an unavailable error by vorna_connect when the machine has no credential store,
// before any key is tried or kept.
constexpr std::string_view kNowhereSafe =
    "This machine has nowhere safe to keep a Vorna key, so it will not hold one.";

// Gathers key presence, sync counts, imported projects, last sync time and the auto-sync note into
// one object. Connect, disconnect, sync, unblock and forget-day all return it, so the client sees
// the state after its change.
core::Res<Value> vorna_status(State& state) {
    const bool can_store = vorna::has_credential_store(state);
    // Failing to read the stored key fails the whole status. An absent key is not an error; it
    // shows as connected false.
    auto key = vorna::stored_key(state);
    if (!key) return core::propagate(key);
    db::VornaSyncCounts counts;
    std::uint64_t imported = 0;
    std::optional<std::int64_t> last_synced;
    state.keep_counts_level();
    {
        // The three queries share one read handle, which is released at the end of this block
        // before the in-memory sync status is read.
        auto s = state.read();
        auto c = db::vorna::vorna_counts(s.db());
        if (!c) return core::propagate(c);
        counts = *c;
        auto projects = db::vorna::vorna_projects(s.db());
        if (!projects) return core::propagate(projects);
        // Counts only rows whose archived field is 0. For example, 5 Vorna projects with 2
        // archived give projectsImported 3.
        for (const auto& p : *projects)
            imported += p.archived == 0 ? 1 : 0;
        auto last = db::vorna::last_synced_at(s.db());
        if (!last) return core::propagate(last);
        last_synced = *last;
    }
    const bool auto_sync = state.vorna_auto_sync();
    Value note;
    // The note is filled only when auto sync is on. A stop note takes precedence over the last
    // note; with neither, autoSyncNote is null.
    if (auto_sync) {
        const VornaSyncStatus status = state.vorna.status.get();
        if (status.stop_note) {
            note = *status.stop_note;
        } else if (status.last_note) {
            note = *status.last_note;
        }
    }
    return Value{{"autoSync", auto_sync},
                 {"autoSyncNote", std::move(note)},
                 {"blocked", counts.blocked},
                 {"canStoreKey", can_store},
                 {"connected", key->has_value()},
                 {"lastSyncedAt", or_null(last_synced)},
                 {"needsPhase", counts.needs_phase},
                 {"projectsImported", imported},
                 {"ready", counts.ready},
                 {"sent", counts.sent},
                 {"unmapped", counts.unmapped}};
}

// Clears any stop or last note, so notes from an earlier key are not shown after a connect or
// disconnect.
void reset_sync_status(State& state) {
    state.vorna.status.set(VornaSyncStatus{});
}

core::Res<Value> vorna_status_method(State& state, const Request&, const Day&) {
    return vorna_status(state);
}

core::Res<Value> vorna_connect(State& state, const Request& request, const Day&) {
    // A missing key is parsed as an empty string, so ApiKey::parse decides; its error text becomes
    // an invalid-argument error.
    auto key = client::ApiKey::parse(text_param(request.params, "key").value_or(""));
    if (!key) return core::fail(core::Error::invalid_argument(client::to_string(key.error())));
    if (!vorna::has_credential_store(state))
        return core::fail(core::Error::unavailable(std::string(kNowhereSafe)));
    auto api = state.vorna.api.get();
    // The key is first tried against the Vorna API, so a key the API refuses is never stored.
    auto projects = api->projects(*key);
    if (!projects) return core::propagate(projects);
    auto store = state.host.credentials.get();
    // The key goes only to the credential store under vorna::kKeyName.
    if (auto put = store->set(vorna::kKeyName, *key); !put) {
        return core::propagate(put);
    }
    // Only the number of projects is logged.
    core::log::info(kTarget, "connected to Vorna", {{"projects", projects->size()}});
    // The key has already been saved at this point; a failed import returns its error and leaves
    // the key in place.
    auto counts = vorna::import_projects(state, *projects);
    if (!counts) return core::propagate(counts);
    reset_sync_status(state);
    auto status = vorna_status(state);
    // A failed status read is returned unchanged, in place of the import counts.
    if (!status) return status;
    return Value{{"import", vorna::counts_json(*counts)}, {"status", std::move(status).value()}};
}

core::Res<Value> vorna_disconnect(State& state, const Request&, const Day&) {
    // Without a credential store there is no key to remove, so only the sync status is reset
    // before status is returned.
    if (vorna::has_credential_store(state)) {
        if (auto gone = state.host.credentials.get()->remove(vorna::kKeyName); !gone) {
            return core::propagate(gone);
        }
    }
    reset_sync_status(state);
    return vorna_status(state);
}

core::Res<Value> vorna_projects(State& state, const Request&, const Day&) {
    auto s = state.read();
    auto rows = db::vorna::vorna_projects(s.db());
    if (!rows) return core::propagate(rows);
    Value out = Value::array();
    for (const auto& p : *rows) {
        out.push_back(Value{{"archived", p.archived != 0},
                            {"billable", p.billable != 0},
                            {"client", or_null(p.client)},
                            {"id", p.id},
                            {"name", p.name}});
    }
    return out;
}

core::Res<Value> vorna_sync(State& state, const Request&, const Day&) {
    // The lambda holds sync_lock only while vorna::sync runs. Concurrent vorna.sync calls
    // therefore sync one after another, and the status read that follows runs without the lock.
    core::Res<vorna::SyncReport> report = [&state] {
        std::lock_guard guard(state.vorna.sync_lock);
        return vorna::sync(state);
    }();
    if (!report) return core::propagate(report);
    auto status = vorna_status(state);
    if (!status) return status;
    return Value{{"report", vorna::report_json(*report)}, {"status", std::move(status).value()}};
}

core::Res<Value> vorna_blocked(State& state, const Request&, const Day&) {
    auto s = state.read();
    // Two kinds of blocked item, day lines and entries, are merged into one array with the same
    // keys; "kind" tells them apart.
    auto lines = db::vorna::blocked_vorna_lines(s.db());
    if (!lines) return core::propagate(lines);
    auto entries = db::vorna::blocked_entries(s.db());
    if (!entries) return core::propagate(entries);
    Value out = Value::array();
    for (const auto& l : *lines) {
        const auto day = parse_day(l.line.day);
        // A day line has no start time of its own, so the start of its day is used. A day text
        // that does not parse gives 0.
        const std::int64_t started = day ? day_bounds(*day).first : 0;
        out.push_back(Value{{"day", l.line.day},
                            {"description", ""},
                            {"entryId", l.line.id},
                            {"kind", "day"},
                            {"message", l.line.error.value_or("")},
                            {"project", l.project_name},
                            {"startedAt", started}});
    }
    for (const auto& e : *entries) {
        // An entry's day is the local date of its start time.
        out.push_back(Value{{"day", format_date(local_date(e.started_at))},
                            {"description", e.description},
                            {"entryId", e.id},
                            {"kind", "entry"},
                            {"message", e.sync_error},
                            {"project", ""},
                            {"startedAt", e.started_at}});
    }
    return out;
}

core::Res<Value> vorna_unblock(State& state, const Request& request, const Day&) {
    // A missing entryId becomes an empty string and goes to the store as it is.
    const std::string id = text_param(request.params, "entryId").value_or("");
    {
        auto s = state.store.lock();
        auto line = db::vorna::unblock_line(s->db, id, state.now_ms());
        if (!line) return core::propagate(line);
        // A false value means no day line had this id, so the id is then tried as an entry. A line
        // match never reaches the entry table.
        if (!*line) {
            auto entry = db::vorna::unblock_entry(s->db, id, state.now_ms());
            if (!entry) return core::propagate(entry);
        }
    }
    return vorna_status(state);
}

core::Res<Value> vorna_left(State& state, const Request&, const Day&) {
    auto s = state.read();
    auto rows = db::vorna::vorna_lines_left(s.db());
    if (!rows) return core::propagate(rows);
    Value out = Value::array();
    for (const auto& l : *rows) {
        out.push_back(Value{{"day", l.line.day},
                            {"lineId", l.line.id},
                            {"minutes", l.line.minutes.value_or(0)},
                            {"project", l.project_name}});
    }
    return out;
}

core::Res<Value> vorna_forget_day(State& state, const Request& request, const Day&) {
    // A missing lineId becomes an empty string. The line is forgotten with the current time, under
    // a store lock released before status is read.
    const std::string id = text_param(request.params, "lineId").value_or("");
    {
        auto s = state.store.lock();
        if (auto r = db::vorna::forget_line(s->db, id, state.now_ms()); !r) {
            return core::propagate(r);
        }
    }
    return vorna_status(state);
}

}  // namespace

// Built once, on first call. Each row pairs an RPC name with its handler and Runs kind; connect
// and sync are both marked Outside.
const std::vector<Method>& vorna_methods() {
    static const std::vector<Method> methods = {
        {"vorna.status", vorna_status_method, Runs::Reads},
        {"vorna.connect", vorna_connect, Runs::Outside},
        {"vorna.disconnect", vorna_disconnect, Runs::Writes},
        {"vorna.projects", vorna_projects, Runs::Reads},
        {"vorna.sync", vorna_sync, Runs::Outside},
        {"vorna.blocked", vorna_blocked, Runs::Reads},
        {"vorna.unblock", vorna_unblock, Runs::Writes},
        {"vorna.left", vorna_left, Runs::Reads},
        {"vorna.forgetDay", vorna_forget_day, Runs::Writes},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
