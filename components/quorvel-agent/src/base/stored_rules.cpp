/*
 * Turns stored rule rows into intelligence rules. Each row's matcher JSON is parsed, its active
 * dates become millisecond bounds of local days, and its origin text becomes an enum.
 * try_load_rules returns the rules as a vector, and load_rules wraps that vector in a RuleSet.
 * Rows with an unparseable matcher are logged and dropped rather than failing the load.
 */
#include "quorvel/agent/base/stored_rules.hpp"

#include "quorvel/core/log.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::classify {

namespace log = core::log;

namespace {
constexpr std::string_view kTarget = "quorvel_agent::classify";

intelligence::RuleOrigin origin_of(std::string_view text) {
    // Any other text, including empty or unknown text, counts as User.
    if (text == "imported") return intelligence::RuleOrigin::Imported;
    if (text == "induced") return intelligence::RuleOrigin::Induced;
    return intelligence::RuleOrigin::User;
}

// A from date maps to the start of its day, and an until date (next_day) to the end of its day,
// through day_bounds. So a rule active until a given day covers all of that day.
std::optional<std::int64_t> bound(const std::optional<std::string>& text, bool next_day,
                                  std::string_view rule_id) {
    if (!text) return std::nullopt;
    auto date = parse_rule_date(*text);
    // An unreadable date is logged and treated as open, which leaves the rule unbounded on that
    // side instead of dropping it.
    if (!date) {
        log::warn(kTarget, "a rule's date could not be read; treated as open",
                  {{"id", rule_id}, {"date", *text}});
        return std::nullopt;
    }
    auto [start, end] = day_bounds(*date);
    return next_day ? end : start;
}
}  // namespace

std::optional<LocalDate> parse_rule_date(std::string_view text) {
    return parse_day(text);
}

intelligence::Period rule_dates(const std::optional<std::string>& active_from,
                                const std::optional<std::string>& active_until) {
    // No row id is known here, so a bad date is logged with an empty id.
    return intelligence::Period{bound(active_from, false, ""), bound(active_until, true, "")};
}

db::DbResult<std::vector<intelligence::Rule>> try_load_rules(db::Db& db) {
    auto rows = db::rules::all(db);
    if (!rows) return core::propagate(rows);
    std::vector<intelligence::Rule> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
        auto matcher = intelligence::Stored::from_json(row.matcher_json);
        if (!matcher) {
            log::warn(kTarget, "skipping a rule with an unparseable matcher",
                      {{"id", row.id}, {"e", matcher.error().text()}});
            continue;
        }
        intelligence::Rule rule;
        rule.period = intelligence::Period{bound(row.active_from, false, row.id),
                                           bound(row.active_until, true, row.id)};
        rule.id = row.id;
        rule.matcher = std::move(matcher).value();
        rule.project_id = row.project_id;
        rule.phase_id = row.phase_id;
        // Negative hit counts become 0 before the unsigned cast, which would otherwise turn them
        // into huge values.
        rule.hits = row.hits < 0 ? 0 : static_cast<std::uint64_t>(row.hits);
        rule.enabled = row.enabled != 0;
        rule.origin = origin_of(row.origin);
        out.push_back(std::move(rule));
    }
    return out;
}

db::DbResult<intelligence::RuleSet> load_rules(db::Db& db) {
    auto rules = try_load_rules(db);
    if (!rules) return core::propagate(rules);
    return intelligence::RuleSet(std::move(rules).value());
}

}  // namespace quorvel::agent::classify
