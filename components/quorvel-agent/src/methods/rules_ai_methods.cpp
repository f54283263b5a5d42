// rules.exportForAi, rules.previewImport and rules.import: rules written with any AI chat by copy
// and paste. The agent never talks to a chat itself.
#include "quorvel/agent/rules/rules_ai.hpp"
#include "quorvel/agent/rules/rules_ai_preview.hpp"

#include <set>
#include <string>
#include <vector>

#include "methods.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;
using rules_ai::ReplyRule;

namespace {

// The pasted text; anything but a JSON text counts as missing.
std::optional<std::string> reply_text(const Request& request) {
    // Only a JSON string is accepted; a number, an object or a missing key all give nullopt. An
    // empty string still counts as given and is passed on to read_reply as it is.
    const Value& text = param(request.params, "text");
    if (!text.is_string()) return std::nullopt;
    return text.get<std::string>();
}

// Copies each item into a JSON array in the same order. An empty vector gives an empty array, not
// null.
Value strings(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& item : items)
        out.push_back(item);
    return out;
}

// Loads the catalog and every stored rule under one read hold. The export is built from those
// copies, with today's local date and the auto-accept switch.
core::Res<Value> rules_export_for_ai(State& state, const Request&, const Day&) {
    std::optional<Catalog> catalog;
    std::vector<db::RuleRow> rules;
    {
        // The braces end the read hold before build_export runs, so the export is built without
        // holding the store.
        auto s = state.read();
        auto loaded = Catalog::load(s.db());
        if (!loaded) return core::propagate(loaded);
        // catalog is an optional so it can be declared outside the read scope and filled inside
        // it. The return below dereferences it only after this line has set it.
        catalog = std::move(loaded).value();
        auto rows = db::rules::all(s.db());
        if (!rows) return core::propagate(rows);
        rules = std::move(rows).value();
    }
    return rules_ai::build_export(*catalog, rules, local_date(state.now_ms()), state.auto_accept())
        .to_value();
}

// Reads the activity segments that touch today. The look-back of day::kLookBackMs before the day's
// start also finds a segment that began earlier and runs into today. load_blocks groups the
// segments within [from, to), and each group becomes one block with its classified features and
// active time.
db::DbResult<std::vector<rules_ai::TodayBlock>> today_blocks(State& state, LocalDate today) {
    const auto [from, to] = day_bounds(today);
    auto s = state.read();
    auto rows = db::activity::segments_touching(s.db(), from, to, from - day::kLookBackMs);
    if (!rows) return core::propagate(rows);
    std::vector<rules_ai::TodayBlock> out;
    for (const auto& group : load_blocks(*rows, from, to)) {
        rules_ai::TodayBlock b;
        b.context = classify::block_features(group);
        // active_ms is unsigned 64-bit, so it is clamped to the int64 maximum before the cast,
        // which keeps the cast from wrapping to a negative number. For example, 2^63 becomes 2^63
        // - 1.
        b.ms = static_cast<std::int64_t>(
            std::min<std::uint64_t>(group.active_ms, std::numeric_limits<std::int64_t>::max()));
        out.push_back(std::move(b));
    }
    return out;
}

// Has the same keys as preview_answer, with zero counts and no rules, so a client reads one shape
// whether or not the reply could be read. readable is false and error carries the reason.
Value unreadable_answer(bool auto_filing, const std::string& why) {
    return Value{
        {"autoFilingOn", auto_filing}, {"error", why}, {"existing", 0}, {"readable", false},
        {"rules", Value::array()},     {"todayMs", 0}};
}

Value covered_value(const std::vector<rules_ai::Coverage>& covered) {
    Value out = Value::array();
    for (const auto& c : covered) {
        out.push_back(
            Value{{"count", c.count}, {"label", c.label}, {"ms", c.ms}, {"yours", c.yours}});
    }
    return out;
}

// The client name comes from the matched project when there is one, and otherwise from the rule's
// own client field. Each optional field that is absent is sent as JSON null.
Value previewed_rule(const ReplyRule& rule, const rules_ai::RulePreview& p) {
    std::optional<std::string> client = rule.project ? rule.project->client : rule.client;
    Value o = Value::object();
    o["activeFrom"] = or_null(rule.from);
    o["activeUntil"] = or_null(rule.until);
    o["any"] = rule.matcher ? rule.matcher->any : false;
    o["clientName"] = or_null(client);
    o["coveredBy"] = covered_value(p.covered_by);
    o["index"] = rule.index;
    o["lands"] = p.lands ? Value(*p.lands) : Value();
    o["matchesCount"] = p.matches_count;
    o["matchesMs"] = p.matches_ms;
    o["name"] = or_null(rule.name);
    o["ok"] = rule.is_ok();
    o["problems"] = strings(rule.problems);
    o["projectName"] = rule.project ? Value(rule.project->name) : Value();
    o["stageName"] = rule.stage ? Value(rule.stage->name) : Value();
    // The summary is the matcher's own description with its first letter capitalised. It is null
    // when the rule has no matcher.
    o["summary"] = rule.matcher ? Value(rules_ai::capitalise(rule.matcher->describe())) : Value();
    o["warnings"] = strings(p.warnings);
    o["winsCount"] = p.wins_count;
    o["winsMs"] = p.wins_ms;
    return o;
}

// reply.rules[r] is paired with preview.rules[r] by position, so preview.rules must hold an entry
// for each reply rule. existing is sent as a count, not as the list.
Value preview_answer(const rules_ai::Reply& reply, const rules_ai::Preview& preview,
                     bool auto_filing) {
    Value rules = Value::array();
    for (std::size_t r = 0; r < reply.rules.size(); ++r)
        rules.push_back(previewed_rule(reply.rules[r], preview.rules[r]));
    return Value{{"autoFilingOn", auto_filing},       {"error", nullptr},
                 {"existing", reply.existing.size()}, {"readable", true},
                 {"rules", std::move(rules)},         {"todayMs", preview.today_ms}};
}

// A missing text is an invalid-argument error. A reply that cannot be read is not an error here:
// it gets a normal answer with readable set to false. Otherwise the reply is previewed against
// today's blocks and today's formatted date.
core::Res<Value> rules_preview_import(State& state, const Request& request, const Day&) {
    auto text = reply_text(request);
    if (!text)
        return core::fail(core::Error::invalid_argument("reading a reply needs the text of it"));
    const bool auto_filing = state.auto_accept();
    auto read = rules_ai::read_reply(state.store, *text, auto_filing);
    if (!read) return core::propagate(read);
    if (read->unreadable) return unreadable_answer(auto_filing, *read->unreadable);
    const LocalDate today = local_date(state.now_ms());
    auto blocks = today_blocks(state, today);
    // today_blocks returns a database result, so its error is converted with db::to_core instead
    // of being propagated as it is.
    if (!blocks) return core::fail(db::to_core(blocks.error()));
    const auto preview = rules_ai::preview(read->reply, *blocks, format_date(today));
    return preview_answer(read->reply, preview, auto_filing);
}

// The indices a person picked; none when every usable rule is wanted.
std::optional<std::set<std::uint64_t>> chosen(const Request& request) {
    // No "only" array gives nullopt, which means every usable rule. An empty array gives an empty
    // set, which means none are chosen.
    const Value& only = param(request.params, "only");
    if (!only.is_array()) return std::nullopt;
    std::set<std::uint64_t> out;
    std::size_t seen = 0;
    for (const auto& item : only) {
        // Counts every item, including the ones it skips, so at most the first 1000 entries are
        // read and the rest are ignored.
        if (++seen > 1000) break;
        // Unsigned values and non-negative signed integers are accepted. Negatives, fractions and
        // strings are dropped without an error, and a repeated index collapses in the set.
        if (item.is_number_unsigned())
            out.insert(item.get<std::uint64_t>());
        else if (item.is_number_integer() && item.get<std::int64_t>() >= 0)
            out.insert(static_cast<std::uint64_t>(item.get<std::int64_t>()));
    }
    return out;
}

// The reply is read and each chosen matcher is serialised before the store is locked. The rules
// are then checked again for duplicates and inserted together under one hold. Missing text, or a
// reply that cannot be read, is an invalid-argument error here, unlike in rules.previewImport.
core::Res<Value> rules_import(State& state, const Request& request, const Day&) {
    auto text = reply_text(request);
    if (!text)
        return core::fail(
            core::Error::invalid_argument("saving a reply's rules needs the text of it"));
    const auto only = chosen(request);
    // enabled defaults to true. Only an explicit JSON false stores the rules switched off.
    const bool enabled = !param(request.params, "enabled").is_boolean() ||
                         param(request.params, "enabled").get<bool>();
    auto read = rules_ai::read_reply(state.store, *text, state.auto_accept());
    if (!read) return core::propagate(read);
    if (read->unreadable) return core::fail(core::Error::invalid_argument(*read->unreadable));

    auto& reply = read->reply;
    // Everything but the store's own order is worked out before the store is held.
    std::vector<std::optional<std::string>> matchers(reply.rules.size());
    // A matcher that fails to serialise fails the whole import before anything is locked or
    // stored.
    for (std::size_t i = 0; i < reply.rules.size(); ++i) {
        const ReplyRule& rule = reply.rules[i];
        if (!rule.is_ok() || (only && !only->contains(rule.index))) continue;
        auto matcher_json = intelligence::Stored::to_json(*rule.matcher);
        if (!matcher_json) return core::propagate(matcher_json);
        matchers[i] = std::move(matcher_json).value();
    }

    Value refused = Value::array();
    Value saved = Value::array();
    // Counts the usable rules that "only" left out, so the client knows how many were passed over.
    std::uint64_t left = 0;
    const std::int64_t now = state.now_ms();
    // The lock is held from here through the insert and until the function returns.
    auto s = state.store.lock();
    // The reply was checked against the rules as they were when it was read; another import
    // may have saved the same rules since. Checked again against the rules as they are now,
    // in the same hold as the insert.
    rules_ai::Loaded current;
    auto stored = db::rules::all(s->db);
    if (!stored) return core::propagate(stored);
    current.stored = std::move(stored).value();
    rules_ai::mark_duplicates(reply, current);

    std::vector<db::RuleRow> rows;
    for (std::size_t i = 0; i < reply.rules.size(); ++i) {
        const ReplyRule& rule = reply.rules[i];
        // Every rule that is not usable is listed with its problems, whether or not it was chosen.
        if (!rule.is_ok()) {
            refused.push_back(Value{{"index", rule.index}, {"problems", strings(rule.problems)}});
            continue;
        }
        if (only && !only->contains(rule.index)) {
            ++left;
            continue;
        }
        db::RuleRow row;
        // Every row starts with no hits and auto_file at 0, whatever the auto-accept switch says.
        // All rows get the same created_at.
        row.id = state.new_id();
        row.matcher_json = std::move(*matchers[i]);
        row.project_id = rule.project->id;
        row.origin = "imported";
        row.enabled = enabled ? 1 : 0;
        row.hits = 0;
        if (rule.stage) row.phase_id = rule.stage->id;
        row.active_from = rule.from;
        row.active_until = rule.until;
        row.created_at = now;
        row.name = rule.name;
        row.auto_file = 0;
        // saved pairs each new id with the reply's own index, so the client can match them to the
        // rules it showed.
        saved.push_back(Value{{"id", row.id}, {"index", rule.index}});
        rows.push_back(std::move(row));
    }
    // All the rows go to the store in one call, placed after the existing rules. When nothing was
    // chosen, nothing is written.
    if (!rows.empty()) {
        if (auto put = db::rules::insert_rules_last(s->db, rows, now); !put) {
            return core::propagate(put);
        }
    }
    return Value{{"left", left}, {"refused", std::move(refused)}, {"saved", std::move(saved)}};
}

}  // namespace

// Built once and returned by reference on each call. Export and preview are marked Scans; import
// is marked Writes.
const std::vector<Method>& rules_ai_methods() {
    static const std::vector<Method> methods = {
        {"rules.exportForAi", rules_export_for_ai, Runs::Scans},
        {"rules.previewImport", rules_preview_import, Runs::Scans},
        {"rules.import", rules_import, Runs::Writes},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
