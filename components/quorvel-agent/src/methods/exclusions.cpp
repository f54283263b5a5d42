// The "Don't track" list, and the apps and websites seen, from which the user picks.
#include <string>
#include <string_view>

#include "methods.hpp"

namespace quorvel::agent::handlers {

using capture::ExclusionKind;
using core::json::Value;

namespace {

// How many apps or hosts the known lists hold.
constexpr std::int64_t kKnownLimit = 300;

// Wraps a store error as a core::Error that keeps only its text. Every store failure in this file
// is returned through it.
core::Error store_error(const db::DbError& e) {
    return core::Error(e.text());
}

std::string_view refusal(ExclusionKind kind) {
    switch (kind) {
        case ExclusionKind::App:
            return "Say which app.";
        case ExclusionKind::Site:
            return "That does not look like a website. Try something like youtube.com.";
        case ExclusionKind::Folder:
            return "Say which folder.";
        case ExclusionKind::Title:
            break;
    }
    return "Say which words.";
}

// Copies the rows out under the store lock and builds the JSON after releasing it. A failed read
// returns its error before anything is built.
core::Res<Value> exclusions_list(State& state, const Request&, const Day&) {
    std::vector<db::ExclusionRow> rows;
    {
        auto s = state.store.lock();
        auto read = s->db.privacy_exclusions();
        if (!read) return core::fail(store_error(read.error()));
        rows = std::move(read).value();
    }
    Value out = Value::array();
    for (const auto& row : rows) {
        // Older rows call sites "domain".
        const std::string kind = row.kind == "domain" ? std::string("site") : row.kind;
        out.push_back(Value{{"createdAt", row.created_at},
                            {"id", row.id},
                            {"kind", kind},
                            {"pattern", row.pattern}});
    }
    return out;
}

// Adds an exclusion unless one with the same kind, compiled pattern and action 'ignore' already
// exists. Either way the exclusions are reloaded and the reply is the same, so a duplicate add
// succeeds silently and its new id goes unused.
core::Res<Value> exclusions_add(State& state, const Request& request, const Day&) {
    const auto kind =
        capture::exclusion::parse_kind(text_param(request.params, "kind").value_or(""));
    if (!kind)
        return core::fail(core::Error("an exclusion is an app, a site, a folder or title words"));
    const auto compiled =
        capture::Exclusion::compile(*kind, text_param(request.params, "pattern").value_or(""));
    if (!compiled) return core::fail(core::Error(std::string(refusal(*kind))));
    const std::string_view kind_text = capture::exclusion::kind_name(*kind);
    const std::string id = state.new_id();
    {
        // The existence check and the insert share one lock. No other holder of the store lock can
        // add the same pair between them.
        auto s = state.store.lock();
        const std::int64_t now = state.now_ms();
        bool present = false;
        {
            // The inner scope ends the prepared statement before the insert runs on the same
            // connection.
            auto exists = s->db.prepare(
                "SELECT EXISTS (SELECT 1 FROM privacy_exclusions WHERE kind = ?1 AND pattern = ?2 "
                "AND action = 'ignore')");
            if (!exists) return core::fail(store_error(exists.error()));
            if (auto b = exists->bind_all(kind_text, compiled->pattern); !b) {
                return core::fail(store_error(b.error()));
            }
            auto row = exists->step();
            if (!row) return core::fail(store_error(row.error()));
            // EXISTS yields a single row. A false step result, or a zero value, counts as not
            // present.
            present = *row && exists->int64(0) != 0;
            // A failure here aborts the add before anything is inserted.
            if (auto c = exists->column_check(); !c) return core::fail(store_error(c.error()));
        }
        if (!present) {
            // The action 'ignore' written here is the one the existence check filters on. A row
            // stored with another action would not stop a second insert.
            auto ins = s->db.execute(
                "INSERT INTO privacy_exclusions (id, kind, pattern, action, created_at) VALUES "
                "(?1, ?2, ?3, 'ignore', ?4)",
                id, kind_text, compiled->pattern, now);
            if (!ins) return core::fail(store_error(ins.error()));
        }
    }
    // The reload runs only after the lock is released. A failed reload is returned even though the
    // row may already be stored.
    if (auto reload = state.reload_exclusions(); !reload) {
        return core::fail(store_error(reload.error()));
    }
    return Value{{"pattern", compiled->pattern}};
}

core::Res<Value> exclusions_remove(State& state, const Request& request, const Day&) {
    // A missing id becomes an empty string, and the delete still runs with it.
    const std::string id = text_param(request.params, "id").value_or("");
    std::int64_t removed = 0;
    {
        auto s = state.store.lock();
        auto del = s->db.execute("DELETE FROM privacy_exclusions WHERE id = ?1", id);
        if (!del) return core::fail(store_error(del.error()));
        // The execute result is taken as the count of deleted rows and returned as "removed".
        removed = *del;
    }
    if (auto reload = state.reload_exclusions(); !reload) {
        return core::fail(store_error(reload.error()));
    }
    return Value{{"removed", removed}};
}

// Lists up to kKnownLimit apps from recent_apps, each with its exe name, last-seen value and a
// display name.
core::Res<Value> apps_known(State& state, const Request&, const Day&) {
    std::vector<db::RecentAppRow> rows;
    {
        auto s = state.store.lock();
        auto read = s->db.recent_apps(kKnownLimit);
        if (!read) return core::fail(store_error(read.error()));
        rows = std::move(read).value();
    }
    Value out = Value::array();
    for (const auto& row : rows) {
        // The name falls back to the exe name when the display name is empty. For example, display
        // "" and exe "code.exe" give "code.exe". The reference points into row, which outlives its
        // use.
        const std::string& name = row.display_name.empty() ? row.exe_name : row.display_name;
        out.push_back(Value{{"exe", row.exe_name}, {"lastSeen", row.last}, {"name", name}});
    }
    return out;
}

// Lists up to kKnownLimit hosts from recent_sites, each with its last-seen value. There is no name
// fallback here.
core::Res<Value> sites_known(State& state, const Request&, const Day&) {
    std::vector<db::RecentSiteRow> rows;
    {
        auto s = state.store.lock();
        auto read = s->db.recent_sites(kKnownLimit);
        if (!read) return core::fail(store_error(read.error()));
        rows = std::move(read).value();
    }
    Value out = Value::array();
    for (const auto& row : rows)
        out.push_back(Value{{"host", row.host}, {"lastSeen", row.last}});
    return out;
}

}  // namespace

std::vector<capture::Exclusion> exclusions_from_rows(const std::vector<db::ExclusionRow>& rows) {
    return compile_exclusions(rows);
}

// The table is built once, on the first call, and holds five methods. None of them is given a Runs
// class.
const std::vector<Method>& exclusion_methods() {
    static const std::vector<Method> methods = {
        {"exclusions.list", exclusions_list},
        {"exclusions.add", exclusions_add},
        {"exclusions.remove", exclusions_remove},
        {"apps.known", apps_known},
        {"sites.known", sites_known},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
