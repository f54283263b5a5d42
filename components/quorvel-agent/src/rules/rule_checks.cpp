/*
 * Checks rule parameters given as JSON and turns them into the engine's lines and matchers, and
 * into names, dates and targets. Every failure is a refusal: an invalid-argument error whose text
 * is a sentence meant for the user. compile_conditions reads each condition through compile_line,
 * which reads the field, op and case flag and cleans each value with keep_value, dropping blanks
 * and repeats. A condition left with no values is skipped, not refused, so check_rule_lines then
 * needs at least one positive line among what is left. check_rule_target reads the project, its
 * open phases and the active dates against the database, and a store error there comes back as
 * that error rather than as a refusal.
 */
#include "quorvel/agent/rules/rule_checks.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/capture/exclusion.hpp"
#include "quorvel/core/ascii.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;
using intelligence::Field;
using intelligence::Line;
using intelligence::Op;

namespace {

// The most characters, counted by char_count, that a rule's name may have. The refusal text in
// check_rule_name writes 80 out in full, so the two change together.
constexpr std::size_t kNameLimit = 80;

core::Error refusal(std::string text) {
    return core::Error::invalid_argument(std::move(text));
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

bool takes_values(Op op) {
    return op != Op::HasValue && op != Op::HasNoValue;
}

// The last line of the engine's description, without its "error: " lead.
std::string pattern_reason(const intelligence::Error& error) {
    const std::string description = error.text();
    std::string_view text = description;
    // Trailing line breaks go first so the rfind below lands on the last line that has text. For
    // example, "a\nerror: bad\n" becomes "error: bad", and then "bad".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    text = core::text::trim(text);
    // 7 is the length of "error: ".
    if (text.starts_with("error: ")) text.remove_prefix(7);
    return std::string(text);
}

// One value of a line as it is kept, or the refusal of it; an empty text is skipped.
core::Res<std::string> keep_value(const Line& line, const std::string& raw) {
    // Runs of spaces are collapsed before any check. A value that is empty after that is returned
    // empty, and the caller skips it.
    std::string value = core::text::collapse_spaces(raw);
    if (value.empty()) return value;
    if (line.op == Op::Matches) {
        // A pattern is kept as collapsed and is only checked for whether it compiles. The engine's
        // reason for a failure goes into the refusal.
        auto compiled = intelligence::rules::compile_pattern(value, false);
        if (!compiled) {
            return core::fail(refusal(
                in_quotes(value) + " is not a valid pattern: " + pattern_reason(compiled.error())));
        }
        return value;
    }
    if (line.field == Field::Site) {
        // A site compared whole is replaced by the host that normalize_site gives, and is refused
        // when it gives none. Other site comparisons only lower-case the value.
        if (line.op == Op::Is || line.op == Op::IsNot) {
            auto host = capture::exclusion::normalize_site(value);
            if (!host) {
                return core::fail(refusal(in_quotes(value) +
                                          " does not look like a website. Try something like "
                                          "youtube.com."));
            }
            return std::move(*host);
        }
        return core::text::to_lower(value);
    }
    // Case-sensitive values keep their case; every other value is lower-cased.
    if (line.case_sensitive) return value;
    return core::text::to_lower(value);
}

core::Res<std::optional<Line>> compile_line(const Value& item) {
    Line line;
    const Value& field = param(item, "field");
    if (!field.is_string()) return core::fail(refusal("a rule cannot look at nothing"));
    const auto& field_text = field.get_ref<const std::string&>();
    auto f = intelligence::rules::field_from_name(field_text);
    if (!f) return core::fail(refusal("a rule cannot look at " + field_text));
    line.field = *f;

    const Value& op = param(item, "op");
    if (!op.is_string()) return core::fail(refusal("a rule cannot compare by nothing"));
    const auto& op_text = op.get_ref<const std::string&>();
    auto o = intelligence::rules::op_from_name(op_text);
    if (!o) return core::fail(refusal("a rule cannot compare by " + op_text));
    line.op = *o;

    const Value& sensitive = param(item, "caseSensitive");
    // A site condition is never case-sensitive. Anything other than a JSON true counts as false.
    line.case_sensitive =
        line.field != Field::Site && sensitive.is_boolean() && sensitive.get<bool>();

    // has_value and has_no_value need no values, so their line is kept with an empty values list.
    if (!takes_values(line.op)) return std::optional<Line>(std::move(line));
    // Repeats are judged exactly for patterns and case-sensitive lines, and ignoring ASCII case
    // otherwise. For example, "Foo" after "foo" is dropped unless the line is exact.
    const bool exact = line.op == Op::Matches || line.case_sensitive;
    const Value& values = param(item, "values");
    if (values.is_array()) {
        for (const Value& v : values) {
            // Values that are not text are skipped silently, not refused.
            if (!v.is_string()) continue;
            auto kept = keep_value(line, v.get_ref<const std::string&>());
            if (!kept) return core::propagate(kept);
            if (kept->empty()) continue;
            const bool repeat =
                std::any_of(line.values.begin(), line.values.end(), [&](const std::string& had) {
                    return exact ? had == *kept : core::ascii::iequals(had, *kept);
                });
            if (!repeat) line.values.push_back(std::move(*kept));
        }
    }
    // A condition with no values left gives no line, so compile_conditions leaves it out rather
    // than refusing it.
    if (line.values.empty()) return std::optional<Line>();
    return std::optional<Line>(std::move(line));
}

}  // namespace

core::Res<std::vector<Line>> compile_conditions(const Value& params, std::string_view key) {
    std::vector<Line> lines;
    const Value& items = param(params, key);
    // A missing or non-array key gives no lines at all. The first refused condition ends the whole
    // list.
    if (!items.is_array()) return lines;
    for (const Value& item : items) {
        auto line = compile_line(item);
        if (!line) return core::propagate(line);
        if (*line) lines.push_back(std::move(**line));
    }
    return lines;
}

core::Res<intelligence::Matcher> check_rule_lines(const Value& params) {
    auto lines = compile_conditions(params, "lines");
    if (!lines) return core::propagate(lines);
    if (!intelligence::rules::has_positive_line(*lines)) {
        return core::fail(
            refusal("a rule needs at least one of: an app, a website, or words in the title"));
    }
    const Value& any = param(params, "any");
    // any is false unless params hold a JSON true.
    return intelligence::Matcher{std::move(*lines), any.is_boolean() && any.get<bool>()};
}

core::Res<std::optional<std::string>> check_rule_name(const Value& params) {
    auto given = text_param(params, "name");
    // A missing name, or one blank after collapsing spaces, is no name rather than a refusal.
    if (!given) return std::optional<std::string>();
    std::string name = core::text::collapse_spaces(*given);
    if (name.empty()) return std::optional<std::string>();
    if (core::text::char_count(name) > kNameLimit) {
        return core::fail(refusal("a rule's name can be at most 80 characters"));
    }
    return std::optional<std::string>(std::move(name));
}

core::Res<std::optional<std::string>> rule_date_param(const Value& params, std::string_view key) {
    auto given = text_param(params, key);
    if (!given) return std::optional<std::string>();
    const std::string_view trimmed = core::text::trim(*given);
    if (trimmed.empty()) return std::optional<std::string>();
    auto day = parse_day(trimmed);
    if (!day) return core::fail(refusal(in_quotes(trimmed) + " is not a date"));
    // The day is given back in format_date's form, so every form parse_day accepts is stored the
    // same way.
    return std::optional<std::string>(format_date(*day));
}

core::Res<RuleTarget> check_rule_target(db::Db& db, const Value& params) {
    const auto refuse = [](std::string sentence) {
        return core::fail(refusal(std::move(sentence)));
    };
    RuleTarget target;
    // A projectId that is missing or only spaces is refused.
    target.project_id = std::string(core::text::trim(text_param(params, "projectId").value_or("")));
    if (target.project_id.empty()) return refuse("a rule needs a project to file time against");

    // The project has to be among the rows all(db, true) returns; otherwise it is refused as gone.
    auto projects = db::projects::all(db, true);
    if (!projects) return core::propagate(projects);
    auto project = std::find_if(projects->begin(), projects->end(),
                                [&](const db::ProjectRow& p) { return p.id == target.project_id; });
    if (project == projects->end()) return refuse("that project no longer exists");

    std::string phase(core::text::trim(text_param(params, "phaseId").value_or("")));
    std::vector<std::string> open_phases;
    // Only phases of the project's phase project whose archived flag is zero count as open. A
    // project with no phase project id has none.
    if (project->vorna_project_id) {
        auto phases = db::vorna::vorna_phases(db);
        if (!phases) return core::propagate(phases);
        for (const auto& p : *phases) {
            if (p.vorna_project_id == *project->vorna_project_id && p.archived == 0) {
                open_phases.push_back(p.id);
            }
        }
    }
    // A named phase must be one of the open ones, so a project without open phases refuses any
    // phase. With no phase named, one is demanded only when the project requires it and has open
    // phases.
    if (!phase.empty()) {
        if (std::find(open_phases.begin(), open_phases.end(), phase) == open_phases.end()) {
            return refuse("that stage is not one of this project's stages in Vorna");
        }
        target.phase_id = std::move(phase);
    } else if (project->vorna_phase_required != 0 && !open_phases.empty()) {
        return refuse(project->name +
                      " is organised into stages in Vorna, and Vorna will not take time for it "
                      "without one. Pick the stage this rule should file to.");
    }

    auto from = rule_date_param(params, "activeFrom");
    // The text of a refused date is carried into a fresh refusal.
    if (!from) return refuse(std::move(from).error().message);
    auto until = rule_date_param(params, "activeUntil");
    if (!until) return refuse(std::move(until).error().message);
    // The two dates are compared as the strings format_date produced; equal dates pass.
    if (*from && *until && **from > **until) return refuse("the rule ends before it starts");
    target.active_from = std::move(*from);
    target.active_until = std::move(*until);
    return target;
}

// auto is on only for a JSON true.
bool param_auto(const Value& params) {
    const Value& v = param(params, "auto");
    return v.is_boolean() && v.get<bool>();
}

}  // namespace quorvel::agent::handlers
