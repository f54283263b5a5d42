// rules.exportForAi, rules.previewImport and rules.import: rules written with any AI chat by copy
// and paste. The agent never talks to a chat itself.
#include "quorvel/agent/rules_ai.hpp"

#include <set>
#include <string>
#include <vector>

#include "methods.hpp"
#include "quorvel/agent/classify.hpp"
#include "quorvel/agent/day.hpp"
#include "quorvel/agent/params.hpp"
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
    const Value& text = param(request.params, "text");
    if (!text.is_string()) return std::nullopt;
    return text.get<std::string>();
}

// Copies a list of texts into a JSON array in order; used for problems and warnings.
Value strings(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& item : items)
        out.push_back(item);
    return out;
}

// The hold covers only the catalog and rule loads. The export is built from those copies after it
// is released, with today's local date and the current auto-accept setting.
core::Res<Value> rules_export_for_ai(State& state, const Request&, const Day&) {
    std::optional<Catalog> catalog;
    std::vector<db::RuleRow> rules;
    {
        auto s = state.store.lock();
        auto loaded = Catalog::load(s->db);
        if (!loaded) return core::propagate(loaded);
        catalog = std::move(loaded).value();
        auto rows = db::rules::all(s->db);
        if (!rows) return core::propagate(rows);
        rules = std::move(rows).value();
    }
    return rules_ai::build_export(*catalog, rules, local_date(state.now_ms()), state.auto_accept())
        .to_value();
}

// One stretch of today's activity, as the rules see it.
struct TodayBlock {
    // context is what matchers test; its instant decides whether a rule's dates cover the block.
    intelligence::Context context;
    std::int64_t ms = 0;
    std::optional<std::size_t> existing_winner;  // index into the existing rules
    std::optional<std::size_t> reply_winner;     // index into the reply's rules
};

// One entry per distinct label and owner pair: yours is true for an existing rule and false for an
// earlier rule in the same reply. count and ms total the blocks it took first.
struct Coverage {
    std::string label;
    bool yours = false;
    std::uint32_t count = 0;
    std::int64_t ms = 0;
};

db::DbResult<std::vector<TodayBlock>> today_blocks(State& state, LocalDate today) {
    const auto [from, to] = day_bounds(today);
    auto s = state.store.lock();
    // The extra argument reaches day::kLookBackMs before the day starts, so segments begun earlier
    // are read too; load_blocks then builds the day's blocks from them within from and to.
    auto rows = db::activity::segments_touching(s->db, from, to, from - day::kLookBackMs);
    if (!rows) return core::propagate(rows);
    std::vector<TodayBlock> out;
    for (const auto& group : load_blocks(*rows, from, to)) {
        TodayBlock b;
        b.context = classify::block_features(group);
        // active_ms is unsigned and is clamped to the int64 maximum before the cast, so a huge
        // value cannot turn negative.
        b.ms = static_cast<std::int64_t>(
            std::min<std::uint64_t>(group.active_ms, std::numeric_limits<std::int64_t>::max()));
        out.push_back(std::move(b));
    }
    return out;
}

// index is zero-based, so an unnamed rule at index 0 reads "rule 1 earlier in this reply".
std::string reply_label(const ReplyRule& rule) {
    if (rule.name) return "\"" + *rule.name + "\" earlier in this reply";
    return "rule " + std::to_string(rule.index + 1) + " earlier in this reply";
}

core::Res<Value> rules_preview_import(State& state, const Request& request, const Day&) {
    auto text = reply_text(request);
    if (!text)
        return core::fail(core::Error::invalid_argument("reading a reply needs the text of it"));
    // The auto-filing setting is read once and used both to read the reply and in the answer.
    const bool auto_filing = state.auto_accept();
    auto read = rules_ai::read_reply(state.store, *text, auto_filing);
    if (!read) return core::propagate(read);
    if (read->unreadable) {
        // An unreadable reply is still a successful answer, with readable false, the reason in
        // error and zero totals.
        return Value{{"autoFilingOn", auto_filing}, {"error", *read->unreadable}, {"existing", 0},
                     {"readable", false},           {"rules", Value::array()},    {"todayMs", 0}};
    }
    const auto& reply = read->reply;
    const LocalDate today = local_date(state.now_ms());
    const std::string today_text = format_date(today);
    auto loaded = today_blocks(state, today);
    if (!loaded) return core::propagate(loaded);
    auto& blocks = *loaded;

    std::int64_t today_ms = 0;
    // First pass: each block's existing_winner is the first existing rule, in the reply's existing
    // order, that is enabled, dated to cover the block and matches it. today_ms sums every block,
    // saturating instead of overflowing.
    for (auto& block : blocks) {
        today_ms = core::sat_add(today_ms, block.ms);
        for (std::size_t i = 0; i < reply.existing.size(); ++i) {
            const auto& rule = reply.existing[i].rule;
            if (!rule.enabled ||
                !intelligence::Rule::is_active_on(rule.period, block.context.instant))
                continue;
            if (rule.matcher.matches(block.context)) {
                block.existing_winner = i;
                break;
            }
        }
    }

    Value rules = Value::array();
    // placed starts after the existing rules, so lands numbers each usable reply rule by where it
    // would sit after them. With 3 existing rules, the first ok reply rule lands at 4 and the next
    // at 5; rules that are not ok get null and use no number.
    std::size_t placed = reply.existing.size();
    for (std::size_t r = 0; r < reply.rules.size(); ++r) {
        const ReplyRule& rule = reply.rules[r];
        const bool ok = rule.is_ok();
        std::uint32_t matches_count = 0;
        std::int64_t matches_ms = 0;
        std::uint32_t wins_count = 0;
        std::int64_t wins_ms = 0;
        std::vector<Coverage> covered;
        // Merges a block into the entry with the same label and owner, or adds a new one; the
        // linear scan keeps first-seen order.
        auto cover = [&](std::string label, bool yours, std::int64_t ms) {
            for (auto& c : covered) {
                if (c.label == label && c.yours == yours) {
                    ++c.count;
                    c.ms = core::sat_add(c.ms, ms);
                    return;
                }
            }
            covered.push_back({std::move(label), yours, 1, ms});
        };
        if (rule.matcher) {
            const auto period = classify::rule_dates(rule.from, rule.until);
            for (auto& block : blocks) {
                if (!intelligence::Rule::is_active_on(period, block.context.instant)) continue;
                if (!rule.matcher->matches(block.context)) continue;
                ++matches_count;
                matches_ms = core::sat_add(matches_ms, block.ms);
                // A rule with problems still counts its matches, but never claims a block or
                // records who covers it.
                if (!ok) continue;
                // An existing rule outranks every reply rule. Among reply rules, the earliest ok
                // one to match a block claims it, and later rules see the block as covered by it.
                if (block.existing_winner) {
                    cover(reply.existing[*block.existing_winner].label, true, block.ms);
                } else if (block.reply_winner) {
                    cover(reply_label(reply.rules[*block.reply_winner]), false, block.ms);
                } else {
                    ++wins_count;
                    wins_ms = core::sat_add(wins_ms, block.ms);
                    block.reply_winner = r;
                }
            }
        }

        std::vector<std::string> warnings = rule.warnings;
        if (ok) {
            // Dates are compared as text against today's formatted date; the warning shows only
            // when the rule matched nothing today.
            const bool outside =
                (rule.from && today_text < *rule.from) || (rule.until && today_text > *rule.until);
            if (matches_count == 0 && outside) {
                warnings.emplace_back(
                    "Its dates do not include today, so today's numbers show nothing for it.");
            }
            // Warns when at least 1,800,000 ms (30 minutes) were captured and the rule matches at
            // least half of it, compared by cross-multiplying. Example: today_ms 3,600,000 and
            // matches_ms 2,000,000 give 200,000,000 against 180,000,000. So it warns with
            // 2,000,000 × 100 / 3,600,000 = 55%, rounded down.
            if (today_ms >= 1'800'000 &&
                core::sat_mul(matches_ms, 100) >= core::sat_mul(today_ms, 50)) {
                warnings.push_back("This matches " +
                                   std::to_string(core::sat_mul(matches_ms, 100) / today_ms) +
                                   "% of everything captured today. Check it is not too broad "
                                   "before saving.");
            }
        }

        Value covered_by = Value::array();
        for (const auto& c : covered) {
            covered_by.push_back(
                Value{{"count", c.count}, {"label", c.label}, {"ms", c.ms}, {"yours", c.yours}});
        }
        // A resolved project's client wins over the client text the rule gave.
        std::optional<std::string> client = rule.project ? rule.project->client : rule.client;
        Value o = Value::object();
        o["activeFrom"] = or_null(rule.from);
        o["activeUntil"] = or_null(rule.until);
        o["any"] = rule.matcher ? rule.matcher->any : false;
        o["clientName"] = or_null(client);
        o["coveredBy"] = std::move(covered_by);
        o["index"] = rule.index;
        o["lands"] = ok ? Value(++placed) : Value();
        o["matchesCount"] = matches_count;
        o["matchesMs"] = matches_ms;
        o["name"] = or_null(rule.name);
        o["ok"] = ok;
        o["problems"] = strings(rule.problems);
        o["projectName"] = rule.project ? Value(rule.project->name) : Value();
        o["stageName"] = rule.stage ? Value(rule.stage->name) : Value();
        o["summary"] =
            rule.matcher ? Value(rules_ai::capitalise(rule.matcher->describe())) : Value();
        o["warnings"] = strings(warnings);
        o["winsCount"] = wins_count;
        o["winsMs"] = wins_ms;
        rules.push_back(std::move(o));
    }
    // existing tells the client how many rules come before the first lands number.
    return Value{{"autoFilingOn", auto_filing},       {"error", nullptr},
                 {"existing", reply.existing.size()}, {"readable", true},
                 {"rules", std::move(rules)},         {"todayMs", today_ms}};
}

// The indices a person picked; none when every usable rule is wanted.
std::optional<std::set<std::uint64_t>> chosen(const Request& request) {
    // An absent or non-array only means every usable rule; an array, even an empty one, is an
    // exact choice, so [] saves none. At most 1000 items are looked at. Negative numbers and
    // non-integers are dropped, and repeats collapse in the set.
    const Value& only = param(request.params, "only");
    if (!only.is_array()) return std::nullopt;
    std::set<std::uint64_t> out;
    std::size_t seen = 0;
    for (const auto& item : only) {
        if (++seen > 1000) break;
        if (item.is_number_unsigned())
            out.insert(item.get<std::uint64_t>());
        else if (item.is_number_integer() && item.get<std::int64_t>() >= 0)
            out.insert(static_cast<std::uint64_t>(item.get<std::int64_t>()));
    }
    return out;
}

core::Res<Value> rules_import(State& state, const Request& request, const Day&) {
    auto text = reply_text(request);
    if (!text)
        return core::fail(
            core::Error::invalid_argument("saving a reply's rules needs the text of it"));
    const auto only = chosen(request);
    // enabled defaults to true; only a JSON false saves the rules switched off.
    const bool enabled = !param(request.params, "enabled").is_boolean() ||
                         param(request.params, "enabled").get<bool>();
    auto read = rules_ai::read_reply(state.store, *text, state.auto_accept());
    if (!read) return core::propagate(read);
    if (read->unreadable) return core::fail(core::Error::invalid_argument(*read->unreadable));

    auto& reply = read->reply;
    // Everything but the store's own order is worked out before the store is held.
    std::vector<std::optional<std::string>> matchers(reply.rules.size());
    for (std::size_t i = 0; i < reply.rules.size(); ++i) {
        const ReplyRule& rule = reply.rules[i];
        if (!rule.is_ok() || (only && !only->contains(rule.index))) continue;
        auto matcher_json = intelligence::Stored::to_json(*rule.matcher);
        if (!matcher_json) return core::propagate(matcher_json);
        matchers[i] = std::move(matcher_json).value();
    }

    Value refused = Value::array();
    Value saved = Value::array();
    std::uint64_t left = 0;
    const std::int64_t now = state.now_ms();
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
    // Each rule ends in one place: refused if not ok, counted in left if usable but not chosen,
    // otherwise saved.
    for (std::size_t i = 0; i < reply.rules.size(); ++i) {
        const ReplyRule& rule = reply.rules[i];
        // is_ok is asked again here, after mark_duplicates has run against the rules as they are
        // now.
        if (!rule.is_ok()) {
            refused.push_back(Value{{"index", rule.index}, {"problems", strings(rule.problems)}});
            continue;
        }
        if (only && !only->contains(rule.index)) {
            ++left;
            continue;
        }
        db::RuleRow row;
        row.id = state.new_id();
        row.matcher_json = std::move(*matchers[i]);
        row.project_id = rule.project->id;
        row.origin = "imported";
        row.enabled = enabled ? 1 : 0;
        // Imported rules start with no hits and auto_file off.
        row.hits = 0;
        if (rule.stage) row.phase_id = rule.stage->id;
        row.active_from = rule.from;
        row.active_until = rule.until;
        row.created_at = now;
        row.name = rule.name;
        row.auto_file = 0;
        saved.push_back(Value{{"id", row.id}, {"index", rule.index}});
        rows.push_back(std::move(row));
    }
    if (!rows.empty()) {
        // All chosen rows go in through one insert_rules_last call; with none chosen, nothing is
        // written.
        if (auto put = db::rules::insert_rules_last(s->db, rows, now); !put) {
            return core::propagate(put);
        }
    }
    return Value{{"left", left}, {"refused", std::move(refused)}, {"saved", std::move(saved)}};
}

}  // namespace

// Built once on first call; unlike rule_methods, these entries give no Runs kind.
const std::vector<Method>& rules_ai_methods() {
    static const std::vector<Method> methods = {
        {"rules.exportForAi", rules_export_for_ai},
        {"rules.previewImport", rules_preview_import},
        {"rules.import", rules_import},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
