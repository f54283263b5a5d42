// What the change gate shares with its callers: the words of sources and actions, the logged
// outcome, the summary's subject words and the change list.
#include <array>
#include <utility>

#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::rules_online {

namespace json = core::json;

namespace {

// `as_str` indexes this table by the numeric value of `ChangeSource`, so the order must follow the
// enumerators.
constexpr std::array<std::string_view, 3> kSources = {"app", "portal", "assistant"};
// Indexed by `ChangeAction` values in `as_str`, and searched in reverse by `action_from_str`, so
// the positions must equal the enumerator values.
constexpr std::array<std::string_view, 4> kActions = {"create", "update", "delete", "undo"};

// Measured in bytes with `size()`, not in characters.
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kSubjectValues = 3;

// An empty optional becomes JSON null rather than an empty string.
json::Value opt_text_value(const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
}

}  // namespace

std::string_view as_str(ChangeSource source) {
    return kSources[static_cast<std::size_t>(source)];
}

std::string_view as_str(ChangeAction action) {
    return kActions[static_cast<std::size_t>(action)];
}

// Exact, case-sensitive match against the action words; anything else gives nullopt.
std::optional<ChangeAction> action_from_str(std::string_view text) {
    for (std::size_t i = 0; i < kActions.size(); ++i) {
        if (kActions[i] == text) return static_cast<ChangeAction>(i);
    }
    return std::nullopt;
}

ChangeResult ChangeResult::from_logged(const db::RuleChange& row) {
    // `applied` is true only when the logged outcome is exactly "applied".
    return ChangeResult{row.summary, row.rule_id, row.reason, row.outcome == "applied"};
}

core::Result<std::string, std::string> rule_id_arg(const ChangeRequest& change) {
    // An explicit `rule_id` wins. The body's `ruleId` is used only when `rule_id` is absent and
    // the body is an object.
    std::optional<std::string> id = change.rule_id;
    if (!id && change.body.is_object()) {
        auto it = change.body.find("ruleId");
        if (it != change.body.end() && it->is_string()) id = it->get<std::string>();
    }
    // A missing id, an empty one and one longer than 64 bytes all get the same refusal.
    if (!id || id->empty() || id->size() > kMaxIdBytes)
        return core::fail(std::string("Say which rule, by its id."));
    return std::move(*id);
}

// The subject is the rule's name when it has a non-empty one. Otherwise it is up to three values
// taken across the lines in order, skipping is_not and not_contains lines. For example, contains
// [a, b] followed by is [c, d] gives "a, b, c".
db::DbResult<std::string> describe_change(db::Db& db, const Snapshot& rule) {
    std::string subject;
    if (rule.name && !rule.name->empty()) {
        subject = *rule.name;
    } else {
        std::size_t taken = 0;
        for (const auto& line : rule.matcher().lines) {
            if (line.op == intelligence::Op::IsNot || line.op == intelligence::Op::NotContains)
                continue;
            for (const auto& value : line.values) {
                // This breaks only the inner loop; later lines still run, but each of them stops
                // at once.
                if (taken == kSubjectValues) break;
                if (taken++ > 0) subject += ", ";
                subject += value;
            }
        }
        if (taken == 0) subject = "a rule";
    }
    // Archived projects are included, so a rule filing to an archived project still shows that
    // project's name.
    auto projects = db::projects::all(db, true);
    if (!projects) return core::propagate(projects);
    std::string project = "a project that is gone";
    for (const auto& p : *projects) {
        if (p.id == rule.project_id) {
            project = p.name;
            break;
        }
    }
    return "\u201c" + subject + "\u201d, filing to " + project;
}

bool setting_is_true(db::Db& db, std::string_view key) {
    auto stored = db::settings::get(db, key);
    // True only when the read succeeds, a value is stored and that value is exactly "true". A
    // failed read or a missing setting counts as false.
    return stored && *stored && **stored == "true";
}

bool assistants_may_change(db::Db& db) {
    return setting_is_true(db, db::settings::kRulesAssistants);
}

std::string assistant_name(const std::optional<std::string>& client) {
    return client ? *client : std::string("an AI assistant");
}

// Rows are written in the order given. `undoable` is true only for an applied change that has not
// been undone and is not itself an undo.
json::Value to_json_list(std::span<const db::RuleChange> rows) {
    json::Value list = json::Value::array();
    for (const auto& row : rows) {
        json::Value o = json::Value::object();
        o["id"] = row.id;
        o["source"] = row.source;
        o["client"] = opt_text_value(row.client);
        o["action"] = row.action;
        o["ruleId"] = opt_text_value(row.rule_id);
        o["outcome"] = row.outcome;
        o["reason"] = opt_text_value(row.reason);
        o["summary"] = row.summary;
        o["at"] = row.at;
        o["undoneAt"] = row.undone_at ? json::Value(*row.undone_at) : json::Value();
        o["undoable"] = row.outcome == "applied" && !row.undone_at && row.action != "undo";
        list.push_back(std::move(o));
    }
    return list;
}

}  // namespace quorvel::agent::rules_online
