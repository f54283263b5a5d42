#pragma once
// The checks a rule passes before it is stored. The rule methods run them on the person's own
// edits, and the change path runs them on what assistants and the portal send, so both refuse
// with the same sentences.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::agent::handlers {

// Where a rule files its time, and when it applies.
struct RuleTarget {
    std::string project_id;
    std::optional<std::string> phase_id;
    std::optional<std::string> active_from;  // "YYYY-MM-DD"
    std::optional<std::string> active_until;
    friend bool operator==(const RuleTarget&, const RuleTarget&) = default;
};

// The condition objects under `key` as lines: values tidied, patterns checked, websites reduced
// to their host, letter case folded where the line ignores it and repeats dropped. A value that
// is not a list gives no lines. The error is the refusal of the first bad condition.
core::Res<std::vector<intelligence::Line>> compile_conditions(const core::json::Value& params,
                                                              std::string_view key = "lines");

// The matcher of `lines` and `any`; refused when no line looks for something.
core::Res<intelligence::Matcher> check_rule_lines(const core::json::Value& params);

// `name` with its white space collapsed; none when missing, not text or blank. Refused over
// 80 characters.
core::Res<std::optional<std::string>> check_rule_name(const core::json::Value& params);

// The date under `key` written "YYYY-MM-DD"; none when missing, not text or blank.
core::Res<std::optional<std::string>> rule_date_param(const core::json::Value& params,
                                                      std::string_view key);

// The project (archived ones included), the stage among its open Vorna stages, and the period.
// The caller holds the store. A refusal is InvalidArgument; a store that fails under the check
// is Store, which callers that abort on it (a refusal is an answer) tell apart by the code.
core::Res<RuleTarget> check_rule_target(db::Db& db, const core::json::Value& params);

// `auto`: true only for JSON true.
bool param_auto(const core::json::Value& params);

}  // namespace quorvel::agent::handlers
