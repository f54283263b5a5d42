// An assistant's plain-word rule arguments turned into a rule body.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::agent::rules_online {

namespace json = core::json;
namespace text = core::text;

namespace {

// In the order the refusal lists them.
constexpr std::array<std::string_view, 11> kKnownKeys = {
    "name",  "auto_file", "conditions", "match",   "project", "client",
    "stage", "from",      "until",      "enabled", "rule_id"};

// `read_conditions` refuses longer lists before reading any condition; its refusal spells out the
// number 20 itself, so changing this constant also means changing that sentence.
constexpr std::size_t kMaxConditions = 20;
constexpr std::size_t kMaxValues = 50;
// Only items taken from a list are cut to this many characters; a `values` given as a single text
// is stored whole.
constexpr std::size_t kMaxValueChars = 300;
// At most this many open project names go into the refusal for an unknown project, in catalogue
// order.
constexpr std::size_t kProjectsListed = 40;

// Pairs one accepted spelling with the canonical name that goes into the rule body, so several
// spellings can share one name.
struct Word {
    std::string_view word;
    std::string_view name;
};

// Input is folded with `text::fold` before it is compared here, so each word must already be in
// the form `fold` produces or it can never match.
constexpr std::array<Word, 8> kFieldWords = {{{"app", "app"},
                                              {"application", "app"},
                                              {"website", "site"},
                                              {"site", "site"},
                                              {"host", "site"},
                                              {"title", "title"},
                                              {"window title", "title"},
                                              {"subject", "title"}}};

// Each canonical name is also accepted as itself; the refusal in `condition_op` lists only the
// canonical names, so a new operator needs adding both here and to that sentence.
constexpr std::array<Word, 13> kOpWords = {{{"is", "is"},
                                            {"equals", "is"},
                                            {"is_not", "is_not"},
                                            {"does_not_equal", "is_not"},
                                            {"contains", "contains"},
                                            {"not_contains", "not_contains"},
                                            {"does_not_contain", "not_contains"},
                                            {"starts_with", "starts_with"},
                                            {"ends_with", "ends_with"},
                                            {"matches", "matches"},
                                            {"regex", "matches"},
                                            {"has_value", "has_value"},
                                            {"has_no_value", "has_no_value"}}};

// Linear scan where the first matching word wins; the returned view points into the constexpr
// table, so it stays valid for the program's whole run.
template <std::size_t N>
std::optional<std::string_view> look_up(const std::array<Word, N>& words, std::string_view folded) {
    for (const Word& w : words) {
        if (w.word == folded) return w.name;
    }
    return std::nullopt;
}

// Joins with ", " and puts no separator before the first item; an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// A JSON string literal: quotes, backslashes and control characters escaped.
std::string json_quoted(std::string_view s) {
    // The JSON serializer does the escaping, so the quoting in refusals follows the same rules as
    // the rule bodies.
    return json::dump(json::Value(std::string(s)));
}

// Gives null both when `cond` is not an object and when the key is absent. The pointer points into
// `cond` and is valid only while `cond` is unchanged.
const json::Value* condition_member(const json::Value& cond, std::string_view key) {
    if (!cond.is_object()) return nullptr;
    auto it = cond.find(std::string(key));
    return it == cond.end() ? nullptr : &*it;
}

// A missing or non-text `field` is refused with the word "nothing" quoted. An unknown word is
// quoted in its folded form, not as it was written.
core::Result<std::string_view, std::string> condition_field(const json::Value& cond,
                                                            const std::string& number) {
    const json::Value* field = condition_member(cond, "field");
    if (!field || !field->is_string()) {
        return core::fail("Condition " + number + ": `field` is app, website or title, not " +
                          json_quoted("nothing") + ".");
    }
    std::string folded_field = text::fold(field->get<std::string>());
    auto field_name = look_up(kFieldWords, folded_field);
    if (!field_name) {
        return core::fail("Condition " + number + ": `field` is app, website or title, not " +
                          json_quoted(folded_field) + ".");
    }
    return *field_name;
}

// "contains" when not given as text.
core::Result<std::string_view, std::string> condition_op(const json::Value& cond,
                                                         const std::string& number) {
    const json::Value* op = condition_member(cond, "op");
    // A missing `op`, and also one that is not text (for example `"op": 5`), becomes "contains"
    // with no refusal.
    if (!op || !op->is_string()) return std::string_view("contains");
    // Folding comes before the lookup, so the refusal shows the folded word.
    std::string folded_op = text::fold(op->get<std::string>());
    auto found = look_up(kOpWords, folded_op);
    if (!found) {
        return core::fail("Condition " + number +
                          ": `op` is one of is, is_not, contains, not_contains, "
                          "starts_with, ends_with, matches, has_value, has_no_value, "
                          "not \"" +
                          folded_op + "\".");
    }
    return *found;
}

// One text is kept whole; of a list, the first 50 items that are text, each cut to 300
// characters.
core::Result<json::Value, std::string> condition_values(const json::Value& cond,
                                                        const std::string& number) {
    // An absent or null `values` gives an empty list; numbers, objects and other types are refused
    // below.
    json::Value values = json::Value::array();
    const json::Value* given = condition_member(cond, "values");
    if (given == nullptr || given->is_null()) return values;
    if (given->is_string()) {
        values.push_back(*given);
        return values;
    }
    if (!given->is_array())
        return core::fail("Condition " + number + ": `values` is a list of text.");
    std::size_t taken = 0;
    for (const json::Value& item : *given) {
        // `taken` counts every item, text or not, and the loop stops when it reaches the 51st
        // item. For example, 10 numbers followed by 60 texts keeps 40 texts. Items that are not
        // text are dropped without a refusal.
        if (taken++ == kMaxValues) break;
        if (item.is_string())
            values.push_back(text::take_chars(item.get<std::string>(), kMaxValueChars));
    }
    return values;
}

// `n` is the 1-based position that refusals cite. Field, op and values are checked in that order,
// so only the first problem in a condition is reported.
core::Result<json::Value, std::string> read_condition(const json::Value& cond, std::size_t n) {
    const std::string number = std::to_string(n);
    auto field = condition_field(cond, number);
    if (!field) return core::propagate(field);
    auto op = condition_op(cond, number);
    if (!op) return core::propagate(op);
    auto values = condition_values(cond, number);
    if (!values) return core::propagate(values);
    // `caseSensitive` is true only when `case_sensitive` is the boolean true; a missing value, a
    // string "true" or any other value gives false.
    const json::Value* sensitive = condition_member(cond, "case_sensitive");
    json::Value line = json::Value::object();
    line["field"] = std::string(*field);
    line["op"] = std::string(*op);
    line["values"] = std::move(values).value();
    line["caseSensitive"] = sensitive && sensitive->is_boolean() && sensitive->get<bool>();
    return line;
}

// A non-list or an over-long list is refused as a whole. Otherwise conditions are read in order,
// and the first bad one refuses the entire list, so no partial `lines` is ever produced.
core::Result<json::Value, std::string> read_conditions(const json::Value& list) {
    if (!list.is_array()) return core::fail(std::string("`conditions` is a list."));
    if (list.size() > kMaxConditions)
        return core::fail(std::string("A rule has at most 20 conditions."));
    json::Value lines = json::Value::array();
    std::size_t n = 0;
    for (const json::Value& cond : list) {
        auto line = read_condition(cond, ++n);
        if (!line) return core::propagate(line);
        lines.push_back(std::move(line).value());
    }
    return lines;
}

// Unlike `condition_member` this does no object check; it relies on `parse_rule_args` having
// refused non-object arguments first.
const json::Value* member(const json::Value& args, std::string_view key) {
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

// Returns an empty string when there is no id or the id matches no client row. Callers treat that
// empty string as "no client".
std::string client_name(const std::vector<db::ClientRow>& clients,
                        const std::optional<std::string>& client_id) {
    if (!client_id) return {};
    for (const auto& c : clients) {
        if (c.id == *client_id) return c.name;
    }
    return {};
}

// A refusal sentence, or nothing.
using Check = core::Result<void, std::string>;

// The object keeps its keys in ascending byte order, so the first unknown one is named.
Check known_keys(const json::Value& args) {
    // Each key is compared with all eleven known keys. The first unknown key stops the check, and
    // the refusal lists every known key in table order. An empty object passes.
    for (const auto& item : args.items()) {
        bool known = false;
        for (std::string_view k : kKnownKeys)
            known = known || k == item.key();
        if (!known) {
            std::vector<std::string> names(kKnownKeys.begin(), kKnownKeys.end());
            return core::fail("Quorvel does not know \"" + item.key() +
                              "\" on a rule. It knows: " + join(names) + ".");
        }
    }
    return {};
}

// The name, the conditions and how many of them must match.
Check read_name_and_conditions(const json::Value& args, json::Value& body) {
    // Only keys present in `args` are written to `body`, so an absent key leaves that part of the
    // rule as it was. `name` may be null, which is copied through as null.
    if (const json::Value* name = member(args, "name")) {
        if (name->is_null() || name->is_string())
            body["name"] = *name;
        else
            return core::fail(std::string("A rule's name is text."));
    }
    if (const json::Value* conditions = member(args, "conditions")) {
        auto lines = read_conditions(*conditions);
        if (!lines) return core::propagate(lines);
        body["lines"] = std::move(lines).value();
    }
    // The comparison is exact and unfolded, so "All" or "ANY" is refused. "all" gives `any: false`
    // and "any" gives `any: true`.
    if (const json::Value* match = member(args, "match")) {
        if (match->is_string() && match->get<std::string>() == "all")
            body["any"] = false;
        else if (match->is_string() && match->get<std::string>() == "any")
            body["any"] = true;
        else
            return core::fail(std::string("`match` is all or any."));
    }
    return {};
}

// What project and client names are looked up in.
struct Catalogue {
    // Archived projects are kept so that `stage_named` can still find the owner of a rule's
    // current project; `project_named` skips them itself.
    std::vector<db::ProjectRow> projects;  // archived ones too
    std::vector<db::ClientRow> clients;
};

// Both reads happen once per call, and `read_project` and `read_stage` then share the result. A
// database error is handed on as its text.
core::Result<Catalogue, std::string> read_catalogue(db::Db& db) {
    auto projects = db::projects::all(db, true);
    if (!projects) return core::fail(projects.error().text());
    auto clients = db::projects::clients(db);
    if (!clients) return core::fail(clients.error().text());
    return Catalogue{std::move(projects).value(), std::move(clients).value()};
}

// The open project of that name, of the client when one is given; or why there is none.
core::Result<std::string, std::string> project_named(const std::string& written,
                                                     const json::Value* client,
                                                     const Catalogue& catalogue) {
    // Names are compared after folding on both sides, and archived projects never match.
    const std::string folded = text::fold(written);
    std::optional<std::string> client_folded;
    // A `client` that is not text is ignored here, so it neither narrows the match nor causes a
    // refusal.
    if (client && client->is_string()) client_folded = text::fold(client->get<std::string>());
    std::vector<const db::ProjectRow*> candidates;
    for (const auto& p : catalogue.projects) {
        if (p.archived_at || text::fold(p.name) != folded) continue;
        if (client_folded) {
            // Once a client is given, projects without a client drop out, and the client's name is
            // matched folded. A `client_id` with no client row gives an empty name, which matches
            // only an empty folded client.
            if (!p.client_id) continue;
            if (text::fold(client_name(catalogue.clients, p.client_id)) != *client_folded) continue;
        }
        candidates.push_back(&p);
    }
    if (candidates.size() == 1) return candidates[0]->id;
    // Example: "Site" exists once for client Acme and once with no client, and no `client` is
    // given. Both match, so the refusal lists "Acme, no client".
    if (candidates.size() > 1) {
        std::vector<std::string> owners;
        for (const auto* p : candidates) {
            std::string cname = client_name(catalogue.clients, p->client_id);
            owners.push_back(cname.empty() ? "no client" : cname);
        }
        return core::fail("More than one project is called \"" + written +
                          "\". Give `client` as well: " + join(owners) + ".");
    }
    // With no match, up to 40 open names are listed. "none yet" appears only when every project is
    // archived or there are none.
    std::vector<std::string> names;
    for (const auto& p : catalogue.projects) {
        if (p.archived_at) continue;
        if (names.size() == kProjectsListed) break;
        names.push_back(p.name);
    }
    return core::fail("There is no open project called \"" + written +
                      "\". The projects are: " + (names.empty() ? "none yet" : join(names)) + ".");
}

// `project` and `client` into the body; `in_force` becomes the project named.
Check read_project(const json::Value& args, const Catalogue& catalogue, json::Value& body,
                   std::optional<std::string>& in_force) {
    // Giving `client` without `project` is refused. With no `project`, `in_force` keeps the
    // project of the current rule.
    const json::Value* project = member(args, "project");
    const json::Value* client = member(args, "client");
    if (!project) {
        if (client)
            return core::fail(std::string("`client` only says which project; give `project` too."));
        return {};
    }
    if (!project->is_string()) {
        return core::fail(std::string(
            "`project` is the project's name, as list_projects or list_rules give it."));
    }
    auto id = project_named(project->get<std::string>(), client, catalogue);
    if (!id) return core::propagate(id);
    // `in_force` is replaced as well, so a stage in the same call is looked up in the newly named
    // project and not in the rule's old one.
    body["projectId"] = *id;
    in_force = std::move(id).value();
    return {};
}

// The open Vorna stages of a project, in catalogue order.
core::Result<std::vector<db::VornaPhaseRow>, std::string> open_stages(db::Db& db,
                                                                      const db::ProjectRow& owner) {
    std::vector<db::VornaPhaseRow> stages;
    // A project not linked to a Vorna project gets an empty list rather than an error;
    // `stage_named` then refuses with "has no stages".
    if (!owner.vorna_project_id) return stages;
    // All phases are loaded, then filtered to this Vorna project and to phases that are not
    // archived, keeping their order.
    auto phases = db::vorna::vorna_phases(db);
    if (!phases) return core::fail(phases.error().text());
    for (auto& ph : *phases) {
        if (!ph.archived && ph.vorna_project_id == *owner.vorna_project_id)
            stages.push_back(std::move(ph));
    }
    return stages;
}

// The stage of that name of the project in force; or why there is none.
core::Result<std::string, std::string> stage_named(db::Db& db, const std::string& written,
                                                   const Catalogue& catalogue,
                                                   const std::optional<std::string>& in_force) {
    // `in_force` is empty only when neither the arguments nor the current rule name a project.
    if (!in_force) return core::fail(std::string("A stage needs a project."));
    const db::ProjectRow* owner = nullptr;
    // The whole list is scanned, and the search includes archived projects. "no longer exists"
    // means the id is not in the catalogue at all.
    for (const auto& p : catalogue.projects) {
        if (p.id == *in_force) owner = &p;
    }
    if (!owner) return core::fail(std::string("That project no longer exists."));
    auto stages = open_stages(db, *owner);
    if (!stages) return core::propagate(stages);
    if (stages->empty()) return core::fail(owner->name + " has no stages.");
    const std::string folded = text::fold(written);
    // The first stage, in stage order, whose folded name equals the folded input wins.
    for (const auto& ph : *stages) {
        if (text::fold(ph.name) == folded) return ph.id;
    }
    std::vector<std::string> names;
    for (const auto& ph : *stages)
        names.push_back(ph.name);
    return core::fail(owner->name + " has no stage called \"" + written +
                      "\". Its stages are: " + join(names) + ".");
}

// `stage` into the body: null or blank clears it.
Check read_stage(db::Db& db, const json::Value& args, const Catalogue& catalogue,
                 const std::optional<std::string>& in_force, json::Value& body) {
    const json::Value* stage = member(args, "stage");
    // An absent `stage` leaves `phaseId` out of the body. Null or whitespace-only text sets it to
    // null explicitly.
    if (!stage) return {};
    if (stage->is_null()) {
        body["phaseId"] = nullptr;
        return {};
    }
    if (!stage->is_string()) return core::fail(std::string("`stage` is the stage's name."));
    if (text::trim(stage->get<std::string>()).empty()) {
        body["phaseId"] = nullptr;
        return {};
    }
    // This must run after `read_project` so that a project named in the same call is the one
    // searched.
    auto id = stage_named(db, stage->get<std::string>(), catalogue, in_force);
    if (!id) return core::propagate(id);
    body["phaseId"] = std::move(id).value();
    return {};
}

// The dates and the two switches.
Check read_dates_and_switches(const json::Value& args, bool every_rule_files, json::Value& body) {
    // `from` and `until` are each copied under their body key when present. Null or any text
    // passes here; the YYYY-MM-DD shape is not checked in this function.
    for (auto [key, draft_key] :
         {std::pair<std::string_view, std::string_view>{"from", "activeFrom"},
          {"until", "activeUntil"}}) {
        if (const json::Value* date = member(args, key)) {
            if (!date->is_null() && !date->is_string())
                return core::fail("`" + std::string(key) + "` is a date, YYYY-MM-DD, or null.");
            body[std::string(draft_key)] = *date;
        }
    }
    if (const json::Value* enabled = member(args, "enabled")) {
        if (!enabled->is_boolean()) return core::fail(std::string("`enabled` is true or false."));
        body["enabled"] = *enabled;
    }
    // `auto_file` is stored as `auto`. When `every_rule_files` is set, the refusal also carries
    // the `kEveryRuleFiles` sentence.
    if (const json::Value* auto_file = member(args, "auto_file")) {
        if (!auto_file->is_boolean()) {
            std::string refusal =
                "`auto_file` is true (file it automatically) or false (only suggest it).";
            if (every_rule_files) refusal.append(" ").append(kEveryRuleFiles);
            return core::fail(std::move(refusal));
        }
        body["auto"] = *auto_file;
    }
    return {};
}

}  // namespace

// Checks that need no database come first, so a malformed call is refused before any read. The
// result is a partial body holding only the keys that were given.
core::Result<json::Value, std::string> parse_rule_args(db::Db& db, const json::Value& args,
                                                       const std::optional<Snapshot>& current,
                                                       bool every_rule_files) {
    if (!args.is_object()) return core::fail(std::string("The arguments have to be an object."));
    if (auto r = known_keys(args); !r) return core::propagate(r);
    json::Value body = json::Value::object();
    if (auto r = read_name_and_conditions(args, body); !r) return core::propagate(r);

    // The catalogue is read even when neither `project` nor `stage` is given.
    auto catalogue = read_catalogue(db);
    if (!catalogue) return core::propagate(catalogue);
    std::optional<std::string> in_force;
    // When a rule is being updated, its own project is the default that `stage` is looked up in.
    if (current) in_force = current->project_id;
    if (auto r = read_project(args, *catalogue, body, in_force); !r) return core::propagate(r);
    if (auto r = read_stage(db, args, *catalogue, in_force, body); !r) return core::propagate(r);
    if (auto r = read_dates_and_switches(args, every_rule_files, body); !r)
        return core::propagate(r);
    return body;
}

// Each call returns the next text entry and moves `index_` past any entries that are not text. A
// non-array list, or a list already used up, keeps giving nullopt.
std::optional<std::string> RuleIds::next() {
    if (!list_.is_array()) return std::nullopt;
    while (index_ < list_.size()) {
        const json::Value& item = list_[index_++];
        if (item.is_string()) return item.get<std::string>();
    }
    return std::nullopt;
}

}  // namespace quorvel::agent::rules_online
