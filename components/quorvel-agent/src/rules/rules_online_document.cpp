// The rules document the portal keeps a copy of and assistants read rules from.
#include <utility>

#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/core/siphash.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/vorna.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::rules_online {

namespace json = core::json;

namespace {

// Project name given to an assistant's rule view when the rule's projectId is not a string or
// names no project in the document's project list. The filter in rule_for_assistant is compared
// against this text too, so a filter equal to its folded form picks out exactly those rules.
constexpr std::string_view kGoneProject = "a project that is gone";

// An absent value becomes JSON null rather than leaving the key out, so every rule object carries
// the same keys.
json::Value opt_text_value(const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
}

// Returns a reference into `object`, or a shared static null when `object` is not an object or
// lacks the key. Callers can chain lookups such as key_or_null(key_or_null(doc, "a"), "b") with no
// checks in between. The reference stays valid only while `object` does.
const json::Value& key_or_null(const json::Value& object, std::string_view key) {
    static const json::Value null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(std::string(key));
    return it == object.end() ? null_value : *it;
}

// Any origin other than these three strings, including a missing or non-string value, reads as
// made by the user.
std::string_view made_by(const json::Value& origin) {
    if (origin.is_string()) {
        const auto& o = origin.get_ref<const std::string&>();
        if (o == "assistant") return "an AI assistant";
        if (o == "induced") return "a Quorvel suggestion the user accepted";
        if (o == "imported") return "pasted from an AI chat";
    }
    return "the user";
}

// The document's lines as the assistant's conditions: `site` is written "website".
json::Value conditions_of(const json::Value& lines) {
    // A non-array input gives an empty list rather than a failure.
    json::Value out = json::Value::array();
    if (!lines.is_array()) return out;
    for (const json::Value& item : lines) {
        auto line = intelligence::Stored::line_from_value(item);
        // A line that does not parse is dropped without notice, so an assistant can see fewer
        // conditions than the rule stores.
        if (!line) continue;
        json::Value c = json::Value::object();
        c["field"] = line->field == intelligence::Field::Site
                         ? std::string("website")
                         : std::string(intelligence::rules::field_name(line->field));
        c["op"] = std::string(intelligence::rules::op_name(line->op));
        c["values"] = line->values;
        // The key is written only when it is true, so its absence means the match ignores case.
        if (line->case_sensitive) c["case_sensitive"] = true;
        out.push_back(std::move(c));
    }
    return out;
}

// What the document is made of, read under one hold of the store.
struct DocumentRows {
    std::map<std::string, std::string> edits;  // rule id to the assistant that changed it
    // Each of these vectors keeps the order its db call returned.
    std::vector<db::ClientRow> clients;
    std::vector<db::VornaPhaseRow> phases;
    std::vector<db::RuleRow> rules;
    std::vector<db::ProjectRow> projects;
    std::vector<db::RuleChange> changes;
    // Taken from assistants_may_change on the same connection. It cannot fail here.
    bool assistants = false;
};

// Reads each part in turn on one connection. The first read that fails ends the call with its
// error converted to a core error, so a caller never gets a partly filled DocumentRows.
core::Res<DocumentRows> document_rows(db::Db& db) {
    auto fail_with = [](const db::DbError& e) { return core::fail(db::to_core(e)); };
    DocumentRows rows;
    auto edits = db::rules::rule_assistant_edits(db);
    if (!edits) return fail_with(edits.error());
    rows.edits = std::move(edits).value();
    auto clients = db::projects::clients(db);
    if (!clients) return fail_with(clients.error());
    rows.clients = std::move(clients).value();
    auto phases = db::vorna::vorna_phases(db);
    if (!phases) return fail_with(phases.error());
    rows.phases = std::move(phases).value();
    auto rules = db::rules::all(db);
    if (!rules) return fail_with(rules.error());
    rows.rules = std::move(rules).value();
    auto projects = db::projects::all(db, true);
    if (!projects) return fail_with(projects.error());
    rows.projects = std::move(projects).value();
    auto changes = db::rules::recent_rule_changes(db, 50);
    if (!changes) return fail_with(changes.error());
    rows.changes = std::move(changes).value();
    // Read last, after every read that can fail has succeeded.
    rows.assistants = assistants_may_change(db);
    return rows;
}

// The rules in list order, each with its position from 1.
json::Value rule_list(const DocumentRows& rows, bool app_files_everything) {
    json::Value out = json::Value::array();
    // Positions count from 1 in the order db::rules::all returned the rows, not from any stored
    // position. For example, the third row gets position 3.
    std::int64_t position = 0;
    for (const auto& row : rows.rules) {
        // A matcher text that does not parse gives `any` false and an empty `lines`, rather than
        // failing the whole document.
        auto matcher = intelligence::Stored::from_json(row.matcher_json);
        json::Value r = json::Value::object();
        r["id"] = row.id;
        r["position"] = ++position;
        r["name"] = opt_text_value(row.name);
        r["enabled"] = row.enabled != 0;
        r["any"] = matcher ? matcher->any : false;
        r["lines"] = matcher ? intelligence::Line::to_value(matcher->lines) : json::Value::array();
        r["projectId"] = row.project_id;
        r["phaseId"] = opt_text_value(row.phase_id);
        r["activeFrom"] = opt_text_value(row.active_from);
        r["activeUntil"] = opt_text_value(row.active_until);
        r["auto"] = row.auto_file != 0;
        // A disabled rule never files by itself. An enabled one does when its own auto flag is set
        // or when the app files everything. For example, enabled 1, auto_file 0 and
        // app_files_everything true gives true.
        r["filesBySelf"] = row.enabled != 0 && (row.auto_file != 0 || app_files_everything);
        r["origin"] = row.origin;
        auto by = rows.edits.find(row.id);
        // Null when no assistant edit is recorded for this rule id.
        r["changedBy"] = by == rows.edits.end() ? json::Value() : json::Value(by->second);
        out.push_back(std::move(r));
    }
    return out;
}

// The open Vorna stages of a project.
json::Value stages_of(const db::ProjectRow& p, const std::vector<db::VornaPhaseRow>& phases) {
    json::Value stages = json::Value::array();
    // A project not linked to a Vorna project has no stages.
    if (!p.vorna_project_id) return stages;
    for (const auto& ph : phases) {
        // Archived phases and phases of other Vorna projects are skipped. Stages keep the order of
        // `phases`.
        if (ph.archived || ph.vorna_project_id != *p.vorna_project_id) continue;
        stages.push_back(json::Value{{"id", ph.id}, {"name", ph.name}});
    }
    return stages;
}

json::Value project_list(const DocumentRows& rows) {
    // Maps client id to name. With emplace, the first name is kept when an id repeats.
    std::map<std::string, std::string, std::less<>> client_names;
    for (const auto& c : rows.clients)
        client_names.emplace(c.id, c.name);
    json::Value out = json::Value::array();
    for (const auto& p : rows.projects) {
        json::Value stages = stages_of(p, rows.phases);
        json::Value o = json::Value::object();
        o["id"] = p.id;
        o["name"] = p.name;
        json::Value client;
        // The client stays null when the project has no client id or its id is not among the
        // clients read.
        if (p.client_id) {
            if (auto it = client_names.find(*p.client_id); it != client_names.end())
                client = it->second;
        }
        o["client"] = std::move(client);
        o["archived"] = p.archived_at.has_value();
        // True only when the project asks for a stage and has at least one open stage. A project
        // whose stages are all archived never demands one.
        o["stageRequired"] = p.vorna_phase_required != 0 && !stages.empty();
        o["stages"] = std::move(stages);
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

core::Res<json::Value> rules_document(State& state) {
    // Read before the store hold is taken, so the rules' filesBySelf and the document's
    // appFilesEverything come from the same value.
    const bool app_files_everything = state.auto_accept();
    // One snapshot on a reader: an assistant's list_rules reads it beside writes.
    auto read = state.read();
    auto rows = document_rows(read.db());
    // Any store error fails the whole document; no partial document is built.
    if (!rows) return core::propagate(rows);
    json::Value doc = json::Value::object();
    doc["version"] = 1;
    doc["rules"] = rule_list(*rows, app_files_everything);
    doc["projects"] = project_list(*rows);
    doc["appFilesEverything"] = app_files_everything;
    doc["assistantsMayChange"] = rows->assistants;
    // Carries the recent changes that document_rows read.
    doc["changes"] = to_json_list(rows->changes);
    return doc;
}

// The hash is over the dumped text. Two documents get the same hash when they dump to the same
// text, and a change to any field, including the changes list, changes the text that is hashed.
std::string document_hash(const json::Value& document) {
    return core::fingerprint(json::dump(document));
}

// Applies the same test as stages_of, archived or from another Vorna project, but returns names
// only, in the order of `phases`.
std::vector<std::string> stage_names(std::span<const db::VornaPhaseRow> phases,
                                     std::string_view vorna_project_id) {
    std::vector<std::string> names;
    for (const auto& ph : phases) {
        if (!ph.archived && ph.vorna_project_id == vorna_project_id) names.push_back(ph.name);
    }
    return names;
}

// The map holds pointers into `document`. They are valid only while `document` lives unchanged.
// Entries without a string id are skipped, and for a repeated id emplace keeps the first.
ProjectLookup project_lookup(const json::Value& document) {
    ProjectLookup lookup;
    const json::Value& projects = key_or_null(document, "projects");
    if (!projects.is_array()) return lookup;
    for (const json::Value& p : projects) {
        const json::Value& id = key_or_null(p, "id");
        if (id.is_string()) lookup.emplace(id.get<std::string>(), &p);
    }
    return lookup;
}

// Walks `rules` from `cursor` and returns the next rule that passes `filter`, shaped for an
// assistant, or nullopt when the rules run out. A caller keeps the same cursor across calls to
// page through the list. A non-array `rules` ends at once without moving the cursor.
std::optional<json::Value> rule_for_assistant(const json::Value& rules, std::size_t& cursor,
                                              const ProjectLookup& projects,
                                              const std::optional<std::string>& filter) {
    if (!rules.is_array()) return std::nullopt;
    while (cursor < rules.size()) {
        // The cursor moves before the filter check, so a skipped rule is never looked at again on
        // the next call.
        const json::Value& rule = rules[cursor++];
        const json::Value& project_id = key_or_null(rule, "projectId");
        const json::Value* project = nullptr;
        if (project_id.is_string()) {
            if (auto it = projects.find(project_id.get<std::string>()); it != projects.end())
                project = it->second;
        }
        std::string word = std::string(kGoneProject);
        if (project) {
            const json::Value& name = key_or_null(*project, "name");
            if (name.is_string()) word = name.get<std::string>();
        }
        // Only the project name is folded here, so `filter` has to arrive already folded to match.
        // A rule whose project is gone matches only a filter equal to the folded kGoneProject
        // text.
        if (filter && core::text::fold(word) != *filter) continue;

        json::Value stage;
        json::Value client;
        if (project) {
            client = key_or_null(*project, "client");
            const json::Value& phase_id = key_or_null(rule, "phaseId");
            const json::Value& stages = key_or_null(*project, "stages");
            // The stage stays null when phaseId is not a string, when the project lists no stages,
            // or when no open stage has that id, for example when the phase was archived.
            if (phase_id.is_string() && stages.is_array()) {
                for (const json::Value& s : stages) {
                    if (key_or_null(s, "id") == phase_id) {
                        stage = key_or_null(s, "name");
                        break;
                    }
                }
            }
        }

        json::Value view = json::Value::object();
        view["id"] = key_or_null(rule, "id");
        view["position"] = key_or_null(rule, "position");
        view["name"] = key_or_null(rule, "name");
        view["enabled"] = key_or_null(rule, "enabled");
        // Only a boolean true gives "any". A missing key or any other value reads "all".
        view["match"] = key_or_null(rule, "any") == json::Value(true) ? "any" : "all";
        view["conditions"] = conditions_of(key_or_null(rule, "lines"));
        view["project"] = word;
        view["client"] = std::move(client);
        view["stage"] = std::move(stage);
        view["from"] = key_or_null(rule, "activeFrom");
        view["until"] = key_or_null(rule, "activeUntil");
        // Copied from the document, so it already reflects the app-wide setting at the time the
        // document was built.
        view["filesBySelf"] = key_or_null(rule, "filesBySelf");
        view["madeBy"] = std::string(made_by(key_or_null(rule, "origin")));
        view["changedBy"] = key_or_null(rule, "changedBy");
        return view;
    }
    return std::nullopt;
}

}  // namespace quorvel::agent::rules_online
