// The "Don't track" list.
#include <string>
#include <string_view>

#include "methods.hpp"
#include "quorvel/db/activity.hpp"

namespace quorvel::agent::handlers {

using capture::ExclusionKind;
using core::json::Value;

namespace {

// Gives the message an add fails with when a pattern of this kind does not compile. Title breaks
// out of the switch to the final return, and so does any value the switch does not name.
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

// Returns every stored exclusion as a JSON array of objects with createdAt, id, kind and pattern.
// The kind is shown as stored, except "domain", which is shown as "site".
core::Res<Value> exclusions_list(State& state, const Request&, const Day&) {
    std::vector<db::ExclusionRow> rows;
    {
        // The read handle lives only inside this block. The rows are moved out before it closes,
        // so the JSON is built without holding the store.
        auto s = state.read();
        auto read = db::activity::privacy_exclusions(s.db());
        if (!read) return core::propagate(read);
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

// A kind that does not parse, or a pattern that does not compile, fails with invalid_argument
// before an id is made or the store is touched. The compiled pattern, not the raw text, is what is
// stored and what the reply echoes.
core::Res<Value> exclusions_add(State& state, const Request& request, const Day&) {
    const auto kind =
        capture::exclusion::parse_kind(text_param(request.params, "kind").value_or(""));
    if (!kind)
        return core::fail(core::Error::invalid_argument(
            "an exclusion is an app, a site, a folder or title words"));
    const auto compiled =
        capture::Exclusion::compile(*kind, text_param(request.params, "pattern").value_or(""));
    if (!compiled) return core::fail(core::Error::invalid_argument(std::string(refusal(*kind))));
    const std::string_view kind_text = capture::exclusion::kind_name(*kind);
    // The id is made before the lock is taken, so the lock covers only the insert.
    const std::string id = state.new_id();
    {
        auto s = state.store.lock();
        auto added =
            db::activity::add_exclusion(s->db, id, kind_text, compiled->pattern, state.now_ms());
        if (!added) return core::propagate(added);
    }
    // The reload runs after the store lock is released. If it fails, the row stays stored and the
    // reload's error is returned.
    if (auto reload = state.reload_exclusions(); !reload) {
        return core::propagate(reload);
    }
    return Value{{"pattern", compiled->pattern}};
}

core::Res<Value> exclusions_remove(State& state, const Request& request, const Day&) {
    // A missing id becomes an empty string, and the removal still runs with it.
    const std::string id = text_param(request.params, "id").value_or("");
    std::int64_t removed = 0;
    {
        auto s = state.store.lock();
        auto del = db::activity::remove_exclusion(s->db, id);
        if (!del) return core::propagate(del);
        removed = *del;
    }
    if (auto reload = state.reload_exclusions(); !reload) {
        return core::propagate(reload);
    }
    // The reply carries whatever count remove_exclusion gave, even when it is 0.
    return Value{{"removed", removed}};
}

}  // namespace

std::vector<capture::Exclusion> exclusions_from_rows(const std::vector<db::ExclusionRow>& rows) {
    return compile_exclusions(rows);
}

// The table is built once, on the first call, and shared by every later one. list is marked Reads;
// add and remove are marked Writes.
const std::vector<Method>& exclusion_methods() {
    static const std::vector<Method> methods = {
        {"exclusions.list", exclusions_list, Runs::Reads},
        {"exclusions.add", exclusions_add, Runs::Writes},
        {"exclusions.remove", exclusions_remove, Runs::Writes},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
