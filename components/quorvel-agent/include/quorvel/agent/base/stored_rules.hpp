#pragma once
// The stored rules read for matching. State numbers them at start-up with these; the suggester,
// the automation, the rule methods and the rules round file and count with them. They keep the
// namespace of the suggester (`classify`) that reads them most.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::agent::classify {

// A rule's active-from or active-until day; none when it cannot be read.
std::optional<LocalDate> parse_rule_date(std::string_view text);
// The period of a rule: from the first instant of `active_from` up to the first instant of the
// day after `active_until`. An unreadable date leaves its bound open, with a warning.
intelligence::Period rule_dates(const std::optional<std::string>& active_from,
                                const std::optional<std::string>& active_until);

// The stored rules in filing order; rules whose matcher cannot be read are skipped.
db::DbResult<std::vector<intelligence::Rule>> try_load_rules(db::Db& db);
db::DbResult<intelligence::RuleSet> load_rules(db::Db& db);

}  // namespace quorvel::agent::classify
