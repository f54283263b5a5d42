#pragma once
// Rules to and from any AI chat by copy and paste: the export text that teaches a chat the rule
// shape and lists the person's projects and rules, and the reader of the chat's reply. The reply
// is untrusted text; the reader finds the rule list in it, checks every rule and says in the
// person's words what is wrong, and writes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/base/locked.hpp"
#include "quorvel/agent/rules/project_catalog.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::agent {
struct StorePart;
}

namespace quorvel::agent::rules_ai {

// What one chat message may carry; the text tells the chat the per-rule limits.
inline constexpr std::size_t kExportProjects = 400;
inline constexpr std::size_t kExportRules = 300;
inline constexpr std::size_t kLinesPerRule = 20;
inline constexpr std::size_t kValuesPerLine = 50;

// What a reply may hold.
inline constexpr std::size_t kReplyBytes = 262'144;
inline constexpr std::size_t kScanAttempts = 200;
inline constexpr std::size_t kReplyRules = 200;
inline constexpr std::size_t kReplyValues = 2000;
inline constexpr std::size_t kReplyPatterns = 50;
inline constexpr std::size_t kNameChars = 80;
inline constexpr std::size_t kValueChars = 200;
inline constexpr std::size_t kPatternChars = 300;

// --- the export ---

// One non-blank line of a rule as the export writes it.
struct ExportLine {
    std::string_view field;  // "app", "website" or "title"
    intelligence::Op op = intelligence::Op::Is;
    bool case_sensitive = false;
    std::vector<std::string> values;
};

// The non-blank lines of a rule, in order.
class ExportLines {
  public:
    explicit ExportLines(std::span<const intelligence::Line> lines) : lines_(lines) {}
    std::optional<ExportLine> next();

  private:
    std::span<const intelligence::Line> lines_;
    std::size_t at_ = 0;
};

struct Export {
    std::string text;
    std::size_t projects = 0;
    std::size_t clients = 0;
    std::size_t stages = 0;
    std::size_t rules = 0;
    std::optional<std::string> left_out;

    core::json::Value to_value() const;
};

// The opening of the text, with today's date; `every_rule_files` when automatic filing is on.
std::string opening(LocalDate today, bool every_rule_files = false);
// The whole export over the catalogue and the stored rules in list order; pure.
Export build_export(const handlers::Catalog& catalog, std::span<const db::RuleRow> rules,
                    LocalDate today, bool every_rule_files = false);

// --- the reply ---

struct ResolvedProject {
    std::string id;
    std::string name;
    std::optional<std::string> client;
};

struct ResolvedStage {
    std::string id;
    std::string name;
};

// One element of the pasted list.
struct ReplyRule {
    std::size_t index = 0;
    std::optional<std::string> name;
    std::optional<std::string> client;  // as the reply wrote it
    std::optional<std::string> stage_text;
    std::optional<ResolvedProject> project;
    std::optional<ResolvedStage> stage;
    std::optional<std::string> from;
    std::optional<std::string> until;
    bool any = false;
    std::optional<intelligence::Matcher> matcher;
    std::vector<std::string> problems;
    std::vector<std::string> warnings;

    bool is_ok() const { return problems.empty() && project && matcher; }
};

// A stored rule as loaded for filing, with how the preview names it.
struct ExistingRule {
    intelligence::Rule rule;
    std::string label;
};

struct Reply {
    std::vector<ReplyRule> rules;
    std::vector<ExistingRule> existing;
};

// What was read: the reply, or one sentence saying why the text as a whole cannot be read.
struct Outcome {
    std::optional<std::string> unreadable;
    Reply reply;
};

// What the reader needs from the store, loaded in one go.
struct Loaded {
    handlers::Catalog catalog;
    std::vector<intelligence::Rule> rules;  // as loaded for filing
    std::vector<db::RuleRow> stored;        // every stored rule, in list order
    bool every_rule_files = false;          // automatic filing is switched on
};

// An object holding "lines" or "project".
bool looks_like_rule(const core::json::Value& value);
// The rule list a JSON value holds, or none.
std::optional<core::json::Value> find_rule_list(const core::json::Value& value);
std::string_view not_a_rule_list();

// The rule list of a reply, and, when the JSON around it does not read and holds more rules
// than the list, the sentence that says what is wrong, where, and how many could be read.
struct FoundList {
    core::json::Value rules;
    std::optional<std::string> slip;
};
// The whole-text checks, the search for the list and the checks on the whole list: the list,
// or the sentence that refuses the text.
core::Result<FoundList, std::string> find_reply(std::string_view text);
// find_reply without the slip.
core::Result<core::json::Value, std::string> find_reply_list(std::string_view text);

// Field readers; each adds its problem to `problems`.
std::optional<std::string> read_text(const core::json::Value& rule, std::string_view key,
                                     std::vector<std::string>& problems);
std::optional<std::string> read_date(const core::json::Value& rule, std::string_view key,
                                     std::string_view other_key,
                                     std::vector<std::string>& problems);

// The lines of the conditions that read cleanly, in order.
std::vector<intelligence::Line> check_lines(const core::json::Value& conditions,
                                            std::vector<std::string>& problems,
                                            std::vector<std::string>& warnings);

std::string quoted_list(std::span<const std::string> names);
std::string capitalise(std::string_view text);
std::string same_rule_key(const intelligence::Matcher& matcher, std::string_view project_id,
                          const std::optional<std::string>& phase_id,
                          const std::optional<std::string>& from,
                          const std::optional<std::string>& until);

// Every element of the list read against the catalogue, with the existing rules labelled;
// pure. The target checks and the duplicates follow.
Reply read_rules(const core::json::Value& list, const Loaded& loaded);
// The draft that the shared target check reads for a usable rule.
core::json::Value target_draft(const ReplyRule& rule);
// Marks rules that repeat a stored rule or an earlier rule of the reply.
void mark_duplicates(Reply& reply, const Loaded& loaded);

// The whole reading: the store is locked once to load and once for the target checks.
// `every_rule_files` when automatic filing is switched on.
core::Res<Outcome> read_reply(Locked<StorePart>& store, std::string_view text,
                              bool every_rule_files = false);

}  // namespace quorvel::agent::rules_ai
