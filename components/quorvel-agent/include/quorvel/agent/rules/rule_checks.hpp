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

// Why a rule's target was refused: a sentence for the person, or the store failing under the
// check. Callers that tell the two apart (a refusal is an answer, a store failure an error) ask
// `store_error`.
class RuleCheckError {
  public:
    static RuleCheckError refused(std::string sentence);
    static RuleCheckError store(db::DbError error);

    // The store's failure; null for a refusal.
    const db::DbError* store_error() const { return store_ ? &*store_ : nullptr; }
    // The sentence, or the store's error text.
    std::string text() const;
    core::Error to_error() const { return core::Error(text()); }

  private:
    std::string sentence_;
    std::optional<db::DbError> store_;
};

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
// The caller holds the store.
core::Result<RuleTarget, RuleCheckError> check_rule_target(db::Db& db,
                                                           const core::json::Value& params);

// `auto`: true only for JSON true.
bool param_auto(const core::json::Value& params);

}  // namespace quorvel::agent::handlers
