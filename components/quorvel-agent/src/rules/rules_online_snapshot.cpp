// Rule snapshots for the change log, and drafts.
#include "quorvel/agent/rules/rules_online_snapshot.hpp"

#include <array>
#include <utility>

#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::rules_online {

namespace json = core::json;

namespace {

// The keys copy_draft_fields moves from a source into a draft. They match the keys
// RuleDraft::to_json writes.
constexpr std::array<std::string_view, 9> kDraftKeys = {
    "name", "lines", "any", "projectId", "phaseId", "activeFrom", "activeUntil", "auto", "enabled"};

// The snapshot's keys in their written order; the array form follows the same order.
constexpr std::array<std::string_view, 15> kKeys = {
    "id",        "matcherJson", "projectId", "phaseId",    "origin",
    "enabled",   "hits",        "misses",    "activeFrom", "activeUntil",
    "createdAt", "name",        "position",  "auto",       "changedBy"};

json::Value opt_text_value(const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
}

// Reads one field; a missing optional key is null. False when the value does not fit.
struct FieldReader {
    const json::Value* value = nullptr;  // null pointer: the key is missing

    // Fails when the key is missing or not a string, so every field read with it is required.
    bool text(std::string& out) const {
        if (!value || !value->is_string()) return false;
        out = value->get<std::string>();
        return true;
    }
    // A missing key or a null succeeds and leaves `out` empty. Only a present value of the wrong
    // type fails.
    bool opt_text(std::optional<std::string>& out) const {
        if (!value || value->is_null()) return true;
        if (!value->is_string()) return false;
        out = value->get<std::string>();
        return true;
    }
    // Only a JSON boolean is accepted; a number such as 1 fails.
    bool boolean(bool& out) const {
        if (!value || !value->is_boolean()) return false;
        out = value->get<bool>();
        return true;
    }
    // Accepts whatever json::to_int64 converts. A missing key fails.
    bool integer(std::int64_t& out) const {
        if (!value) return false;
        auto v = json::to_int64(*value);
        if (!v) return false;
        out = *v;
        return true;
    }
    bool opt_integer(std::optional<std::int64_t>& out) const {
        if (!value || value->is_null()) return true;
        auto v = json::to_int64(*value);
        if (!v) return false;
        out = *v;
        return true;
    }
};

// Slot i holds the value for kKeys[i]. The && chain stops at the first misfit, so one bad field
// rejects the whole snapshot. id, matcherJson, projectId, origin, enabled, hits, misses, createdAt
// and auto are required; the other six may be missing or null.
std::optional<Snapshot> read_fields(const std::array<FieldReader, 15>& f) {
    Snapshot s;
    bool ok = f[0].text(s.id) && f[1].text(s.matcher_json) && f[2].text(s.project_id) &&
              f[3].opt_text(s.phase_id) && f[4].text(s.origin) && f[5].boolean(s.enabled) &&
              f[6].integer(s.hits) && f[7].integer(s.misses) && f[8].opt_text(s.active_from) &&
              f[9].opt_text(s.active_until) && f[10].integer(s.created_at) &&
              f[11].opt_text(s.name) && f[12].opt_integer(s.position) &&
              f[13].boolean(s.auto_file) && f[14].opt_text(s.changed_by);
    if (!ok) return std::nullopt;
    return s;
}

}  // namespace

// Writes the keys in kKeys order through an ordered object, so the same snapshot always gives the
// same text. Empty optionals are written as null, not left out, and deserialize reads them back as
// empty. An absent snapshot gives absent text.
std::optional<std::string> Snapshot::to_value(const std::optional<Snapshot>& snapshot) {
    if (!snapshot) return std::nullopt;
    const Snapshot& s = *snapshot;
    json::Ordered o = json::Ordered::object();
    o["id"] = s.id;
    o["matcherJson"] = s.matcher_json;
    o["projectId"] = s.project_id;
    o["phaseId"] = s.phase_id ? json::Ordered(*s.phase_id) : json::Ordered();
    o["origin"] = s.origin;
    o["enabled"] = s.enabled;
    o["hits"] = s.hits;
    o["misses"] = s.misses;
    o["activeFrom"] = s.active_from ? json::Ordered(*s.active_from) : json::Ordered();
    o["activeUntil"] = s.active_until ? json::Ordered(*s.active_until) : json::Ordered();
    o["createdAt"] = s.created_at;
    o["name"] = s.name ? json::Ordered(*s.name) : json::Ordered();
    o["position"] = s.position ? json::Ordered(*s.position) : json::Ordered();
    o["auto"] = s.auto_file;
    o["changedBy"] = s.changed_by ? json::Ordered(*s.changed_by) : json::Ordered();
    return json::dump(o);
}

// Accepts an object, where keys may come in any order and extra keys are ignored, or an array of
// exactly 15 values in kKeys order. Anything else, such as a 14-value array or a bare string,
// gives nullopt, as does text that fails to parse.
std::optional<Snapshot> Snapshot::deserialize(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    json::ParseOptions options;
    options.allow_byte_order_mark = false;
    auto parsed = json::parse(*text, options);  // depth 128, duplicates and trailing text refused
    if (!parsed) return std::nullopt;
    const json::Value& v = *parsed;
    std::array<FieldReader, 15> fields{};
    if (v.is_object()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto it = v.find(std::string(kKeys[i]));
            // A key not found leaves its slot null, which the reader treats as missing.
            if (it != v.end()) fields[i].value = &*it;
        }
    } else if (v.is_array() && v.size() == kKeys.size()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i)
            fields[i].value = &v[i];
    } else {
        return std::nullopt;
    }
    return read_fields(fields);
}

// The row's integer flags become booleans: 0 is false and any other value is true.
Snapshot Snapshot::from_row(const db::RuleRow& row, std::optional<std::string> changed_by) {
    return Snapshot{row.id,           row.matcher_json,   row.project_id,
                    row.phase_id,     row.origin,         row.enabled != 0,
                    row.hits,         row.misses,         row.active_from,
                    row.active_until, row.created_at,     row.name,
                    row.position,     row.auto_file != 0, std::move(changed_by)};
}

db::RuleRow Snapshot::to_row() const {
    // The row takes its fields in a different order from Snapshot, with origin and enabled ahead
    // of phase_id. changed_by is not part of the row.
    return db::RuleRow{id,         matcher_json, project_id, origin,           enabled ? 1 : 0,
                       hits,       misses,       phase_id,   active_from,      active_until,
                       created_at, name,         position,   auto_file ? 1 : 0};
}

// A matcher text that does not parse gives a default Matcher, so such rules compare and display as
// having the default conditions.
intelligence::Matcher Snapshot::matcher() const {
    auto m = intelligence::Stored::from_json(matcher_json);
    if (!m) return intelligence::Matcher{};
    return std::move(m).value();
}

// The lines and the any flag come from the parsed matcher, not the raw text. The keys written are
// exactly those in kDraftKeys.
json::Value RuleDraft::to_json(const Snapshot& s) {
    intelligence::Matcher m = s.matcher();
    json::Value d = json::Value::object();
    d["name"] = opt_text_value(s.name);
    d["lines"] = intelligence::Line::to_value(m.lines);
    d["any"] = m.any;
    d["projectId"] = s.project_id;
    d["phaseId"] = opt_text_value(s.phase_id);
    d["activeFrom"] = opt_text_value(s.active_from);
    d["activeUntil"] = opt_text_value(s.active_until);
    d["auto"] = s.auto_file;
    d["enabled"] = s.enabled;
    return d;
}

// Matchers are compared after parsing, so two texts that parse to equal matchers count as the
// same. id, origin, hits, misses, created_at, position and changed_by are not compared.
bool RuleDraft::same_content(const Snapshot& a, const Snapshot& b) {
    return a.matcher() == b.matcher() && a.project_id == b.project_id && a.phase_id == b.phase_id &&
           a.active_from == b.active_from && a.active_until == b.active_until && a.name == b.name &&
           a.auto_file == b.auto_file && a.enabled == b.enabled;
}

// The same as same_content, but also requires the same assistant recorded as the last to change
// the rule.
bool RuleDraft::eq(const Snapshot& a, const Snapshot& b) {
    return same_content(a, b) && a.changed_by == b.changed_by;
}

// Reads every rule and the assistant edit map, then scans linearly for the id. No match gives an
// empty optional, not an error; a store error is passed on.
db::DbResult<std::optional<Snapshot>> find_rule(db::Db& db, std::string_view rule_id) {
    auto edits = db::rules::rule_assistant_edits(db);
    if (!edits) return core::propagate(edits);
    auto rows = db::rules::all(db);
    if (!rows) return core::propagate(rows);
    for (const auto& row : *rows) {
        if (row.id != rule_id) continue;
        std::optional<std::string> by;
        if (auto it = edits->find(row.id); it != edits->end()) by = it->second;
        return std::optional<Snapshot>(Snapshot::from_row(row, std::move(by)));
    }
    return std::optional<Snapshot>();
}

// A non-object source changes nothing. A non-object target is replaced by an empty object before
// copying. A key missing from the source leaves the target's value as it was.
void copy_draft_fields(json::Value& target, const json::Value& source) {
    if (!source.is_object()) return;
    if (!target.is_object()) target = json::Value::object();
    for (std::string_view key : kDraftKeys) {
        auto it = source.find(std::string(key));
        if (it != source.end()) target[std::string(key)] = *it;
    }
}

}  // namespace quorvel::agent::rules_online
