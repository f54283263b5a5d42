#pragma once
// A whole stored rule as the change log keeps it, and the nine editable keys of a rule (a
// draft) as changes arrive and are laid over the stored rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/core/json.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::agent::rules_online {

// A whole stored rule. Written as a fixed record (keys in the order of the fields below).
struct Snapshot {
    std::string id;
    std::string matcher_json;  // the stored matcher text, carried as a string
    std::string project_id;
    std::optional<std::string> phase_id;
    std::string origin;  // "user", "induced", "imported" or "assistant"
    bool enabled = true;
    std::int64_t hits = 0;
    std::int64_t misses = 0;
    std::optional<std::string> active_from;
    std::optional<std::string> active_until;
    std::int64_t created_at = 0;
    std::optional<std::string> name;
    std::optional<std::int64_t> position;
    bool auto_file = false;
    std::optional<std::string> changed_by;  // the assistant that last changed the rule

    // Compact, null for absent optional values; no snapshot gives no text (SQL NULL).
    static std::optional<std::string> to_value(const std::optional<Snapshot>& snapshot);
    // Strict: one object (or the 15-element array form) and nothing after it; a duplicate key,
    // a missing required key or a wrong type gives none, silently.
    static std::optional<Snapshot> deserialize(const std::optional<std::string>& text);

    static Snapshot from_row(const db::RuleRow& row, std::optional<std::string> changed_by);
    // Every stored column (updated_at is the caller's).
    db::RuleRow to_row() const;
    // The stored matcher read; an unreadable text gives an empty matcher.
    intelligence::Matcher matcher() const;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct RuleDraft {
    // All nine draft keys ("lines" and "any" from the snapshot's matcher).
    static core::json::Value to_json(const Snapshot& snapshot);
    // The same rule: matchers read alike, and project, stage, dates, name, auto, enabled and
    // changedBy equal. Ids, origin, counts, creation time and position are not compared.
    static bool eq(const Snapshot& a, const Snapshot& b);
    // The same as `eq` without changedBy: what the rule does, whoever set it last. A rule
    // changed back by hand to exactly a version counts as that version.
    static bool same_content(const Snapshot& a, const Snapshot& b);
};

// The stored rule with that id as a snapshot; none when there is no such rule.
db::DbResult<std::optional<Snapshot>> find_rule(db::Db& db, std::string_view rule_id);

// Lays the nine draft keys of `source` over `target` (an object): a key present in the
// source replaces the target's, a null included. Other keys of the source are ignored.
void copy_draft_fields(core::json::Value& target, const core::json::Value& source);

}  // namespace quorvel::agent::rules_online
