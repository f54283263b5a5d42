#pragma once
// Rules, the log of rule changes and the assistant marks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

struct RuleRow {
    std::string id;
    std::string matcher_json;
    std::string project_id;
    std::string origin;
    std::int64_t enabled = 1;
    std::int64_t hits = 0;
    std::int64_t misses = 0;
    OptText phase_id;
    OptText active_from;
    OptText active_until;
    std::int64_t created_at = 0;
    OptText name;
    OptInt position;
    std::int64_t auto_file = 0;
    friend bool operator==(const RuleRow&, const RuleRow&) = default;
};

struct RuleChange {
    std::string id;
    std::string source;
    OptText client;
    std::string action;
    OptText rule_id;
    OptText before_json;
    OptText after_json;
    std::string outcome;
    OptText reason;
    std::string summary;
    std::int64_t at = 0;
    OptInt undone_at;
    OptText undoes;
    friend bool operator==(const RuleChange&, const RuleChange&) = default;
};

enum class RuleResult { Hit, Miss };

namespace rules {

// Every rule in list order.
DbResult<std::vector<RuleRow>> all(Db& db);
// Each rule one below the current last, in the given order, all or none.
DbResult<> insert_rules_last(Db& db, const std::vector<RuleRow>& rules, std::int64_t now);
DbResult<> insert_rule_last(Db& db, const RuleRow& rule, std::int64_t now);
DbResult<> insert_rule_first(Db& db, const RuleRow& rule, std::int64_t now);
// Puts a rule back with every stored column: its id, counts, creation time and position.
DbResult<> insert_rule_restored(Db& db, const RuleRow& rule, std::int64_t updated_at);
DbResult<std::int64_t> update_rule(Db& db, std::string_view id, std::string_view matcher_json,
                                   std::string_view project_id, const OptText& phase_id,
                                   const OptText& active_from, const OptText& active_until,
                                   const OptText& name, bool auto_file, std::int64_t now);
DbResult<std::int64_t> set_rule_enabled(Db& db, std::string_view id, bool enabled);
DbResult<std::int64_t> delete_rule(Db& db, std::string_view id);
DbResult<std::int64_t> count_rule_result(Db& db, std::string_view id, RuleResult result,
                                         std::int64_t at);

// Numbering and reordering.
DbResult<std::int64_t> next_rule_position(Db& db);
DbResult<std::int64_t> set_rule_position_if_unset(Db& db, std::string_view id,
                                                  std::int64_t position);
// In one transaction, gives each rule of `ids` that has no position the next number after the
// last, in the order given. The number of rules placed.
DbResult<std::int64_t> place_unplaced_rules(Db& db, const std::vector<std::string>& ids);
DbResult<std::vector<std::string>> rule_ids_in_order(Db& db);
DbResult<std::int64_t> set_rule_position(Db& db, std::string_view id, std::int64_t position);

DbResult<std::optional<RuleChange>> rule_change(Db& db, std::string_view id);
DbResult<std::vector<RuleChange>> recent_rule_changes(Db& db, std::int64_t limit);
DbResult<> insert_rule_change(Db& db, const RuleChange& change);
// Keeps the newest 500 changes by at, then id.
DbResult<std::int64_t> prune_rule_changes(Db& db);
// True when the change was there and not yet undone.
DbResult<bool> mark_rule_change_undone(Db& db, std::string_view id, std::int64_t at);

DbResult<std::map<std::string, std::string>> rule_assistant_edits(Db& db);
DbResult<> mark_rule_assistant_edit(Db& db, std::string_view rule_id, std::string_view client,
                                    std::int64_t at);
DbResult<bool> clear_rule_assistant_edit(Db& db, std::string_view rule_id);

}  // namespace rules

}  // namespace quorvel::db
