#pragma once
// Rules edited from outside the rule screens: the one gate every change from the portal, an
// assistant or an undo passes, its log, the assistants' argument reader, the rules document and
// the status of the rules round.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/rules/rules_online_snapshot.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::agent::rules_online {

// --- changes ---

enum class ChangeSource : std::uint8_t { App = 0, Portal = 1, Assistant = 2 };
enum class ChangeAction : std::uint8_t { Create = 0, Update = 1, Delete = 2, Undo = 3 };

std::string_view as_str(ChangeSource source);  // "app", "portal", "assistant"
std::string_view as_str(ChangeAction action);  // "create", "update", "delete", "undo"
std::optional<ChangeAction> action_from_str(std::string_view text);

// Filled by the callers, who hold the lengths: id 1 to 64, client at most 60 and summary at
// most 300 characters.
struct ChangeRequest {
    std::string id;
    std::optional<std::string> client;
    std::optional<std::string> rule_id;
    std::optional<std::string> summary;
    // A draft for create and update (an assistant's tool arguments from an assistant); for undo
    // {"changeId": ...}.
    core::json::Value body = core::json::Value::object();
    ChangeSource source = ChangeSource::App;
    ChangeAction action = ChangeAction::Create;
};

struct ChangeResult {
    std::string summary;
    std::optional<std::string> rule_id;
    std::optional<std::string> reason;  // the refusal; none when applied
    bool applied = false;

    static ChangeResult from_logged(const db::RuleChange& row);
    friend bool operator==(const ChangeResult&, const ChangeResult&) = default;
};

// Writes what belongs with a change (an assistant's log row) in the change's own transaction,
// after its change-log row; an error rolls the change back with it.
using AlongWithChange = std::function<core::Res<>(db::Db& db, const ChangeResult& result)>;

// The gate: applies the change with the rule screens' checks or refuses it with a sentence,
// logs it either way and answers the outcome. A change id already logged answers the logged
// outcome and changes nothing. An error only when the store failed: then nothing of the change
// stands and nothing is logged. `along` runs before the commit, also for a logged outcome.
core::Res<ChangeResult> apply_change(State& state, const ChangeRequest& change,
                                     const AlongWithChange& along = {});

// The request's rule id, else the body's "ruleId"; 1 to 64 bytes, else the refusal text.
core::Result<std::string, std::string> rule_id_arg(const ChangeRequest& change);

// The subject words of a summary: “{subject}”, filing to {project}.
db::DbResult<std::string> describe_change(db::Db& db, const Snapshot& rule);

// True only when the stored text is exactly "true"; a missing key or a failed read is false.
bool setting_is_true(db::Db& db, std::string_view key);
// The setting `rules.assistants`.
bool assistants_may_change(db::Db& db);

// Who an assistant is: the client, or "an AI assistant".
std::string assistant_name(const std::optional<std::string>& client);

// The change list of `rules.changes` and of the rules document, one object per row in the
// order given.
core::json::Value to_json_list(std::span<const db::RuleChange> rows);

// --- assistants' arguments ---

// Said beside any word of a rule only suggesting time while automatic filing is switched on.
inline constexpr std::string_view kEveryRuleFiles =
    "Automatic filing is switched on in Quorvel at the moment, so every rule files the time it "
    "matches by itself, whatever auto_file says.";

// An assistant's add_rule / change_rule arguments as a rule body holding only the draft keys
// given, or the refusal sentence (a store failure's text included). The caller holds the store;
// `current` is the rule as stored for a change, none for a new rule; `every_rule_files` when
// automatic filing is switched on.
core::Result<core::json::Value, std::string> parse_rule_args(db::Db& db,
                                                             const core::json::Value& args,
                                                             const std::optional<Snapshot>& current,
                                                             bool every_rule_files = false);

// The text items of a JSON list in order, items that are not texts skipped (`rules.reorder`).
class RuleIds {
  public:
    explicit RuleIds(const core::json::Value& list) : list_(list) {}
    std::optional<std::string> next();

  private:
    const core::json::Value& list_;
    std::size_t index_ = 0;
};

// --- the rules document ---

// Every rule, project, the two switches and the newest 50 changes; the first store error's
// text on failure.
core::Res<core::json::Value> rules_document(State& state);
// The document's fingerprint: SipHash-1-3 of its compact text and 0xFF, 16 hex digits.
std::string document_hash(const core::json::Value& document);

// The names of the open stages of a Vorna project, in the store's order.
std::vector<std::string> stage_names(std::span<const db::VornaPhaseRow> phases,
                                     std::string_view vorna_project_id);

// The document's projects by id (pointers into the document).
using ProjectLookup = std::map<std::string, const core::json::Value*, std::less<>>;
ProjectLookup project_lookup(const core::json::Value& document);

// The assistant view of the next document rule from `cursor` on (an index into `rules`) whose
// project word, folded, equals `filter` when one is given; none at the end. Moves `cursor`
// past the rule returned.
std::optional<core::json::Value> rule_for_assistant(const core::json::Value& rules,
                                                    std::size_t& cursor,
                                                    const ProjectLookup& projects,
                                                    const std::optional<std::string>& filter);

// --- the round's status ---

// The next tick of the rules round runs a round at once.
void nudge(State& state);
// Takes rules offline: `online.rules` "false", `online.rulesHash` empty, the status cleared.
// The store's error text when a write fails (the status is then left as it was).
core::Res<> switch_off(State& state);
// Its two settings, on the store the caller holds, in the caller's transaction; and the status
// cleared, once they are stored.
db::DbResult<> put_switched_off(db::Db& db);
void forget_status(State& state);

}  // namespace quorvel::agent::rules_online
