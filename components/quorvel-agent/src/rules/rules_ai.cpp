// The reader of an AI chat's reply: the search for the rule list in pasted text, the reading of
// each rule against the person's projects and stages, and the duplicate check.
#include "quorvel/agent/rules/rules_ai.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/rules/rule_checks.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::rules_ai {

namespace json = core::json;
namespace text = core::text;
using intelligence::Field;
using intelligence::Line;
using intelligence::Matcher;
using intelligence::Op;
using json::Value;

namespace {

// These op names are shown to the user in problem sentences; what is actually accepted is whatever
// op_from_name knows.
constexpr std::string_view kOpList =
    "is, is_not, contains, not_contains, starts_with, ends_with, matches, has_value, has_no_value";

std::string in_quotes(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

std::string lower_trimmed(std::string_view s) {
    return text::to_lower(text::trim(s));
}

// Gives null for a non-object or a missing key, so a caller can test any value for a member with
// one check.
const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// --- conditions ---

std::optional<Field> field_word(std::string_view word) {
    // Only app, website, site and title are known. Callers pass the word already trimmed and
    // lower-cased.
    if (word == "app") return Field::App;
    if (word == "website" || word == "site") return Field::Site;
    if (word == "title") return Field::Title;
    return std::nullopt;
}

// Builds the sentence for a field that is missing or unknown. The hints cover common names:
// domain, host and hostname point to website, and a word holding a part of a page address is told
// that pages are not kept.
std::string field_problem(const std::string& n, const Value* field) {
    if (!field || !field->is_string()) {
        return "Condition " + n +
               " does not say what it looks at (\"field\": app, website or title).";
    }
    const std::string& written = field->get_ref<const std::string&>();
    // The test is on the trimmed, lower-cased word, but the sentence quotes the field as it was
    // written.
    const std::string word = lower_trimmed(written);
    if (word == "domain" || word == "host" || word == "hostname") {
        return "Condition " + n + " looks at " + in_quotes(written) +
               ". Quorvel calls that \"website\".";
    }
    // These are substring tests, so "urls" or "webpage" also end up here.
    for (std::string_view part : {"url", "path", "link", "page", "address"}) {
        if (word.find(part) != std::string::npos) {
            return "Condition " + n + " looks at " + in_quotes(written) +
                   ". Quorvel never keeps the address of a page, only the website itself, so a "
                   "rule cannot look at it. Use \"website\" for the site, or \"title\".";
        }
    }
    return "Condition " + n + " looks at " + in_quotes(written) +
           ", which Quorvel does not have. A rule can look at \"app\", \"website\" or \"title\" "
           "(an email's subject and a meeting's name arrive as the title).";
}

bool takes_values(Op op) {
    return op != Op::HasValue && op != Op::HasNoValue;
}

// A site value with a path, query or fragment after the host.
bool has_page_address(std::string_view value) {
    std::string_view v = text::trim(value);
    if (auto scheme = v.find("://"); scheme != std::string_view::npos) v = v.substr(scheme + 3);
    const auto at = v.find_first_of("/?#");
    if (at == std::string_view::npos) return false;
    std::string_view rest = v.substr(at);
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    return !rest.empty();
}

// How a condition compares; none with its problem when it does not say, or says it unknown.
std::optional<Op> read_op(const Value* op_value, const std::string& n,
                          std::optional<std::string>& problem) {
    // A missing or non-string op gives a problem that lists the known ops.
    if (!op_value || !op_value->is_string()) {
        problem = "Condition " + n +
                  " does not say how it compares (\"op\"). It can use: " + std::string(kOpList) +
                  ".";
        return std::nullopt;
    }
    // The op name is trimmed and lower-cased before lookup, so " Contains " is accepted.
    auto op =
        intelligence::rules::op_from_name(lower_trimmed(op_value->get_ref<const std::string&>()));
    // An unknown op is quoted as written, and the empty result of op_from_name is passed back.
    if (!op) {
        problem = "Condition " + n + " compares by " +
                  in_quotes(op_value->get_ref<const std::string&>()) +
                  ", which Quorvel does not know. It can use: " + std::string(kOpList) + ".";
    }
    return op;
}

struct FieldOp {
    Field field = Field::App;
    Op op = Op::Is;
};

// What a condition looks at and how it compares; both problems when either is missing.
std::optional<FieldOp> read_field_op(const Value& condition, const std::string& n,
                                     std::vector<std::string>& problems) {
    // The field and the op are both read before either failure returns, so one pass reports both
    // problems of a condition, with the field problem first.
    const Value* field_value = member(condition, "field");
    std::optional<Field> field;
    if (field_value && field_value->is_string()) {
        field = field_word(lower_trimmed(field_value->get_ref<const std::string&>()));
    }
    std::optional<std::string> op_problem;
    const std::optional<Op> op = read_op(member(condition, "op"), n, op_problem);
    if (!field || !op) {
        if (!field) problems.push_back(field_problem(n, field_value));
        if (op_problem) problems.push_back(*op_problem);
        return std::nullopt;
    }
    return FieldOp{*field, *op};
}

// False, true, or none with its problem when it is neither (null counts as false).
std::optional<bool> read_case_sensitive(const Value& condition, const std::string& n,
                                        std::vector<std::string>& problems) {
    const Value* c = member(condition, "caseSensitive");
    // A missing caseSensitive and a JSON null both mean false; only a value that is not a boolean
    // is a problem.
    if (!c || c->is_null()) return false;
    if (!c->is_boolean()) {
        problems.push_back("Condition " + n + ": \"caseSensitive\" has to be true or false.");
        return std::nullopt;
    }
    return c->get<bool>();
}

// One value of the list: text within the limit. A site compared whole that holds a page
// address is kept, with a warning.
bool check_value(const Value& value, const std::string& n, FieldOp how,
                 std::vector<std::string>& problems, std::vector<std::string>& warnings) {
    const bool pattern = how.op == Op::Matches;
    // Patterns and plain values have separate length limits, both counted in characters by
    // char_count.
    const std::size_t limit = pattern ? kPatternChars : kValueChars;
    // The first value that is not text stops the condition with a problem, and the values after it
    // are not checked.
    if (!value.is_string()) {
        problems.push_back("Condition " + n + ": every value has to be text, in quotes.");
        return false;
    }
    const std::string& v = value.get_ref<const std::string&>();
    if (text::char_count(v) > limit) {
        problems.push_back("Condition " + n + " has a " + (pattern ? "pattern" : "value") +
                           " that is longer than " + std::to_string(limit) + " characters.");
        return false;
    }
    const bool site_equality =
        how.field == Field::Site && (how.op == Op::Is || how.op == Op::IsNot);
    // A page address in a site compared whole only adds a warning. The value is kept as written
    // here and goes on to the screens' check in checked_line.
    if (site_equality && has_page_address(v)) {
        warnings.push_back("Condition " + n + ": " + in_quotes(text::trim(v)) +
                           " has a page address in it. Quorvel only knows the website, never the "
                           "page, so only the site part is used.");
    }
    return true;
}

// The non-blank values of a comparison that takes values; none with the problem.
std::optional<std::vector<std::string>> read_values(const Value& condition, const std::string& n,
                                                    FieldOp how, std::vector<std::string>& problems,
                                                    std::vector<std::string>& warnings) {
    std::vector<std::string> kept;
    // has_value and has_no_value need no values, so an empty list is returned and any values
    // member is ignored.
    if (!takes_values(how.op)) return kept;
    const Value* values = member(condition, "values");
    if (!values || !values->is_array()) {
        problems.push_back("Condition " + n +
                           " needs \"values\": a list of the things to look for, in quotes.");
        return std::nullopt;
    }
    // A list longer than kValuesPerLine makes the condition a problem, and nothing is read from
    // it.
    if (values->size() > kValuesPerLine) {
        problems.push_back("Condition " + n + " has " + std::to_string(values->size()) +
                           " values; at most " + std::to_string(kValuesPerLine) + " are read.");
        return std::nullopt;
    }
    for (const auto& value : *values) {
        if (!check_value(value, n, how, problems, warnings)) return std::nullopt;
        const std::string& v = value.get_ref<const std::string&>();
        // Blank values are dropped here, but kept values stay untrimmed; compile_line collapses
        // their spaces later.
        if (!text::trim(v).empty()) kept.push_back(v);
    }
    // A list of only blank values is a problem here, whereas compile_line would skip such a
    // condition silently.
    if (kept.empty()) {
        problems.push_back("Condition " + n + " has no values to look for.");
        return std::nullopt;
    }
    return kept;
}

// The line through the rule screens' own check.
std::optional<Line> checked_line(FieldOp how, std::vector<std::string> values, bool case_sensitive,
                                 const std::string& n, std::vector<std::string>& problems) {
    // The condition is rebuilt in the shape compile_conditions reads, with field and op under
    // their canonical names. Rules from a reply thus get the same value cleaning, site normalising
    // and pattern compiling as rules made in the screens.
    Value line = Value::object();
    line["field"] = std::string(intelligence::rules::field_name(how.field));
    line["op"] = std::string(intelligence::rules::op_name(how.op));
    line["values"] = std::move(values);
    line["caseSensitive"] = case_sensitive;
    Value params = Value::object();
    params["lines"] = Value::array({std::move(line)});
    auto compiled = handlers::compile_conditions(params);
    if (!compiled) {
        // The refusal text from compile_conditions becomes this condition's problem.
        problems.push_back("Condition " + n + ": " + compiled.error().text());
        return std::nullopt;
    }
    // An empty result means compile_conditions kept no line, which happens when none of the values
    // survived its cleaning.
    if (compiled->empty()) {
        problems.push_back("Condition " + n + " has nothing to look for.");
        return std::nullopt;
    }
    // Only one line was sent, so the first one is the whole result.
    return std::move(compiled->front());
}

// One condition as a line, or its problems.
std::optional<Line> check_line(const Value& condition, std::size_t number,
                               std::vector<std::string>& problems,
                               std::vector<std::string>& warnings) {
    // number counts from 1, as check_lines passes it, and appears as text in every problem.
    const std::string n = std::to_string(number);
    if (!condition.is_object()) {
        problems.push_back("Condition " + n +
                           " is not a condition (it should be an object with field, op and "
                           "values).");
        return std::nullopt;
    }
    // Each step returns at its first failure, so a condition reports the problems found up to that
    // step. Only read_field_op can add two problems.
    const auto how = read_field_op(condition, n, problems);
    if (!how) return std::nullopt;
    const auto case_sensitive = read_case_sensitive(condition, n, problems);
    if (!case_sensitive) return std::nullopt;
    auto values = read_values(condition, n, *how, problems, warnings);
    if (!values) return std::nullopt;
    return checked_line(*how, std::move(*values), *case_sensitive, n, problems);
}

// --- the whole text ---

// Counts the values of every condition, and those of `matches` conditions.
struct ValueCount {
    std::size_t all = 0;
    std::size_t patterns = 0;
};

// Counts the raw values before any rule is read, so the limits in check_list apply to the reply as
// pasted. Rules without a lines array, and conditions without a values array, add nothing.
ValueCount count_values(const Value& list) {
    ValueCount count;
    for (const auto& rule : list) {
        const Value* lines = member(rule, "lines");
        if (!lines || !lines->is_array()) continue;
        for (const auto& condition : *lines) {
            const Value* values = member(condition, "values");
            if (!values || !values->is_array()) continue;
            count.all += values->size();
            const Value* op = member(condition, "op");
            // An op counts as a pattern after trimming and lower-casing, the way read_op reads it.
            if (op && op->is_string() &&
                lower_trimmed(op->get_ref<const std::string&>()) == "matches") {
                count.patterns += values->size();
            }
        }
    }
    return count;
}

// Refuses an empty list, then a list with more than kReplyRules rules, kReplyValues values or
// kReplyPatterns patterns, in that order. This happens before any rule is read, and each failure
// is a sentence for the user.
core::Result<Value, std::string> check_list(Value list) {
    if (list.empty()) return core::fail(std::string("The reply has no rules in it."));
    if (list.size() > kReplyRules) {
        return core::fail("The reply has " + std::to_string(list.size()) +
                          " rules; Quorvel reads at most " + std::to_string(kReplyRules) +
                          " at a time. Ask the AI for fewer.");
    }
    const ValueCount count = count_values(list);
    if (count.all > kReplyValues) {
        return core::fail("The reply has " + std::to_string(count.all) +
                          " values to look for in all; Quorvel reads at most " +
                          std::to_string(kReplyValues) + " at a time. Ask the AI for fewer rules.");
    }
    if (count.patterns > kReplyPatterns) {
        return core::fail("The reply has " + std::to_string(count.patterns) +
                          " regular expressions; Quorvel reads at most " +
                          std::to_string(kReplyPatterns) +
                          " at a time. Ask the AI for plainer rules.");
    }
    return list;
}

std::string_view drop_leading_boms(std::string_view s) {
    // Any number of UTF-8 byte order marks at the front are removed.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (s.starts_with(kBom))
        s.remove_prefix(kBom.size());
    return s;
}

bool is_continuation(char c) {
    // True for a UTF-8 continuation byte, so the scan in find_reply never starts in the middle of
    // a character.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How far the JSON value that starts at `at` reaches, and how many rules its rule list holds
// (the elements begun in its "rules" list or in the list it is, or one for a bare rule), read
// by brackets alone: strings are skipped and nothing else is checked, so a value that the
// strict reader refuses still shows its shape. A value left open reaches the end of the text.
struct Shape {
    std::size_t end = 0;
    std::size_t rules = 0;
};

// For example, with the text `{"rules": [{...}, {...}` and no closing brackets, rules is 2 and end
// is the text's size. A string left unclosed also stops the scan with end at the text's size.
Shape shape_of(std::string_view t, std::size_t at) {
    Shape out{t.size(), 0};
    std::vector<char> open;
    std::string_view last_string;  // the last text read as a member of the outer object
    std::string_view key;          // the outer object's key whose value comes next
    bool after_string = false;
    bool rule_key = false;  // the outer object has "lines" or "project"
    std::size_t list = 0;   // the depth inside the rule list while it is open
    bool had_list = false;
    for (std::size_t i = at; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            const std::size_t start = i + 1;
            for (++i; i < t.size() && t[i] != '"'; ++i) {
                if (t[i] == '\\') ++i;
            }
            if (i >= t.size()) break;
            // after_string is true only for a string directly inside the outer object, so only
            // that object's keys are remembered.
            after_string = open.size() == 1 && open.front() == '{';
            if (after_string) last_string = t.substr(start, i - start);
            continue;
        }
        if (is_json_space(c)) continue;
        if (c == ':' && after_string) {
            key = last_string;
            // A "lines" or "project" key in the outer object marks the object as a possible bare
            // rule.
            rule_key = rule_key || key == "lines" || key == "project";
        }
        after_string = false;
        if (c == '{' || c == '[') {
            // Each '{' directly inside the open rule list begins one more rule.
            if (list != 0 && open.size() == list && c == '{') ++out.rules;
            open.push_back(c);
            const bool root_list = open.size() == 1 && c == '[';
            const bool rules_list =
                open.size() == 2 && open.front() == '{' && c == '[' && key == "rules" && !had_list;
            if (root_list || rules_list) {
                list = open.size();
                had_list = true;
            }
        } else if (c == '}' || c == ']') {
            if (open.size() == list) list = 0;
            open.pop_back();
            // The value ends where its outer bracket closes, and end is one past that bracket.
            if (open.empty()) {
                out.end = i + 1;
                break;
            }
        }
    }
    // Without a rule list, an outer object that holds a rule key counts as one rule.
    if (!had_list && rule_key) out.rules = 1;
    return out;
}

// A value the strict reader refused that holds rules: where it starts and ends in the text
// scanned, and what the reader said.
struct Broken {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t rules = 0;
    json::ParseError error;
};

// What is wrong with a refused value, where (the line of the pasted text), and how many of
// its rules could be read all the same.
std::string slip_sentence(std::string_view pasted, std::string_view body, const Broken& broken,
                          std::size_t read) {
    const std::string_view value = body.substr(broken.start);
    // The offending byte is the last one the reader took.
    const std::size_t offset = std::min(broken.error.offset, value.size());
    const std::size_t in_value = offset == 0 ? 0 : offset - 1;
    // The position is moved from the value into the pasted text, through where body starts in
    // pasted and where the value starts in body. The line count is then that of what the user
    // pasted, with trimmed spaces and byte order marks included.
    const std::size_t in_pasted =
        static_cast<std::size_t>(body.data() - pasted.data()) + broken.start + in_value;
    const std::string_view up_to = pasted.substr(0, in_pasted);
    // Lines count from 1: the line breaks before the byte, plus one.
    const auto line = 1 + std::count(up_to.begin(), up_to.end(), '\n');
    const std::string where = " on line " + std::to_string(line);

    std::string what;
    std::vector<json::RepeatedKey> repeats;
    (void)json::parse_prefix(value, {.repeated_keys = &repeats});
    // A repeated key is blamed only when the first one reported is exactly where the strict read
    // stopped.
    if (!repeats.empty() && repeats.front().offset == broken.error.offset) {
        const std::string& pointer = repeats.front().pointer;
        // The key is the last part of the reported pointer, with the JSON pointer escapes "~1" and
        // "~0" turned back into "/" and "~". For example, "/rules/0/a~1b" names "a/b".
        std::string name = pointer.substr(pointer.rfind('/') + 1);
        for (auto at = name.find("~1"); at != std::string::npos; at = name.find("~1", at + 1))
            name.replace(at, 2, "/");
        for (auto at = name.find("~0"); at != std::string::npos; at = name.find("~0", at + 1))
            name.replace(at, 2, "~");
        what = "The JSON has " + in_quotes(name) + " twice in one object" + where;
    } else if (broken.error.offset > value.size()) {
        // The reader went past the last byte: the text ended inside the value.
        what = "The JSON breaks off" + where + " before it is complete";
    } else {
        // Otherwise, the byte before the stop, skipping spaces, tells a trailing comma apart from
        // other bad text. For example, `[1, 2, ]` stops at ']' with ',' before it.
        std::size_t before = in_value;
        while (before > 0 && is_json_space(value[before - 1]))
            --before;
        const char at = value[in_value];
        if ((at == ']' || at == '}') && before > 0 && value[before - 1] == ',') {
            what = "The JSON has a comma right before " + in_quotes(std::string(1, at)) + where;
        } else {
            what = "The JSON has something that is not JSON" + where;
        }
    }
    // For example, read 3 with broken.rules 5 gives "only 3 of the 5 rules".
    return what + ", so Quorvel could read only " + std::to_string(read) + " of the " +
           std::to_string(broken.rules) +
           " rules in it. Ask the AI to send the rules again, as correct JSON.";
}

// --- one rule ---

struct Candidate {
    const db::ProjectRow* row;
    std::optional<std::string> client;
};

// Stages are the project's open phases from phases_of_b. A named stage is matched by folded name:
// one match resolves it, and several is a problem. With no match, the archived phases from
// phases_of are checked so the problem can say the stage is closed; otherwise the problem lists
// the open stages or says there are none.
void resolve_stage(ReplyRule& rule, const handlers::Catalog& catalog, const db::ProjectRow& row) {
    const auto& stages = catalog.phases_of_b(row);
    std::vector<std::string> names;
    for (const auto& s : stages)
        names.push_back(s.name);
    if (!rule.stage_text) {
        // With no stage named, there is a problem only when the project requires a stage and has
        // open ones.
        if (row.vorna_phase_required != 0 && !stages.empty()) {
            rule.problems.push_back(row.name +
                                    " is organised into stages in Vorna, and Vorna will not take "
                                    "time for it without one. Name the stage: " +
                                    quoted_list(names) + ".");
        }
        return;
    }
    const std::string& wanted = *rule.stage_text;
    const std::string folded = text::fold(wanted);
    std::vector<const ProjectPhase*> found;
    for (const auto& s : stages) {
        if (text::fold(s.name) == folded) found.push_back(&s);
    }
    if (found.size() == 1) {
        rule.stage = ResolvedStage{found.front()->id, found.front()->name};
        return;
    }
    if (found.size() > 1) {
        rule.problems.push_back(row.name + " has more than one stage called " + in_quotes(wanted) +
                                ", so Quorvel cannot tell which you mean.");
        return;
    }
    const auto& closed = catalog.phases_of(row);
    if (std::any_of(closed.begin(), closed.end(),
                    [&](const ProjectPhase& s) { return text::fold(s.name) == folded; })) {
        rule.problems.push_back("The stage " + in_quotes(wanted) + " of " + row.name +
                                " is closed in Vorna, so nothing can be filed to it.");
    } else if (!stages.empty()) {
        rule.problems.push_back(in_quotes(wanted) + " is not a stage of " + row.name +
                                ". Its stages are: " + quoted_list(names) + ".");
    } else {
        rule.problems.push_back(row.name + " has no stages, so a rule cannot name one (" +
                                in_quotes(wanted) + ").");
    }
}

void resolve_project(ReplyRule& rule, const std::string& wanted, const handlers::Catalog& catalog) {
    // Projects are matched by folded name, and no match is a problem.
    const std::string folded = text::fold(wanted);
    std::vector<Candidate> all;
    for (const auto& row : catalog.projects) {
        if (text::fold(row.name) == folded) all.push_back({&row, catalog.name_of(row)});
    }
    if (all.empty()) {
        rule.problems.push_back("There is no project called " + in_quotes(wanted) +
                                ". Use a name exactly as it is in your project list; Quorvel "
                                "does not guess.");
        return;
    }
    std::vector<Candidate> pool;
    for (const auto& c : all) {
        if (!c.row->archived_at) pool.push_back(c);
    }
    // Archived matches are set aside when any unarchived one exists. When every match is archived
    // they stay, so the problem below can say the project is archived rather than that it does not
    // exist.
    if (pool.empty()) pool = all;
    // A client, when given, narrows the pool by folded client name. Projects without a client
    // never match it.
    if (rule.client) {
        const std::string client = text::fold(*rule.client);
        std::erase_if(
            pool, [&](const Candidate& c) { return !c.client || text::fold(*c.client) != client; });
        if (pool.empty()) {
            rule.problems.push_back("No project called " + in_quotes(wanted) +
                                    " belongs to the client " + in_quotes(*rule.client) + ".");
            return;
        }
    }
    // Several left is a problem that names each one's client, or "no client".
    if (pool.size() > 1) {
        std::string clients;
        for (const auto& c : pool) {
            if (!clients.empty()) clients += ", ";
            clients += c.client.value_or("no client");
        }
        rule.problems.push_back("More than one of your projects is called " + in_quotes(wanted) +
                                " (" + clients + "). Add a \"client\" to say which.");
        return;
    }
    const auto& chosen = pool.front();
    if (chosen.row->archived_at) {
        rule.problems.push_back(in_quotes(chosen.row->name) +
                                " is archived, so nothing would be filed to it.");
        return;
    }
    // Only a single unarchived match resolves, and only then is its stage read.
    rule.project = ResolvedProject{chosen.row->id, chosen.row->name, chosen.client};
    resolve_stage(rule, catalog, *chosen.row);
}

// Shown when has_positive_line finds no positive line among the conditions.
constexpr std::string_view kAllNegative =
    "Every condition says what must NOT be true (is_not / not_contains), so this rule would match "
    "nearly everything. Add a condition that says what to look for: an app, a website or words "
    "in the title.";

// A reply that asks a rule to file by itself is told what happens instead.
void warn_auto(ReplyRule& rule, const Value& value, bool every_rule_files) {
    // Any of four spellings set to a JSON true adds a single warning and stops. This function only
    // adds a warning; how the rule is read does not change.
    for (std::string_view key : {"auto", "autoFile", "auto_file", "autoAccept"}) {
        const Value* flag = member(value, key);
        if (flag && flag->is_boolean() && flag->get<bool>()) {
            rule.warnings.push_back(
                every_rule_files
                    ? "The reply asked for this rule to file by itself. Rules added this way do "
                      "not on their own, but automatic filing is switched on in Quorvel, so this "
                      "one will, like every rule."
                    : "The reply asked for this rule to file by itself. Rules added this way "
                      "never do; they appear as suggestions on the Day screen.");
            return;
        }
    }
}

// The name, and the project, client and stage it files to.
void read_name_and_target(ReplyRule& rule, const Value& value, const handlers::Catalog& catalog) {
    rule.name = read_text(value, "name", rule.problems);
    // A name that is too long is both a problem and dropped.
    if (rule.name && text::char_count(*rule.name) > kNameChars) {
        rule.problems.push_back("The name is longer than " + std::to_string(kNameChars) +
                                " characters.");
        rule.name.reset();
    }
    const auto project = read_text(value, "project", rule.problems);
    // client and stage are read before the project, so resolve_project and resolve_stage can use
    // them.
    rule.client = read_text(value, "client", rule.problems);
    rule.stage_text = read_text(value, "stage", rule.problems);
    // Without a project, neither the project nor the stage is resolved, and the stage text is
    // never checked.
    if (!project) {
        rule.problems.push_back("It does not say which project it files to (\"project\").");
    } else {
        resolve_project(rule, *project, catalog);
    }
}

void read_dates(ReplyRule& rule, const Value& value) {
    rule.from = read_date(value, "from", "activeFrom", rule.problems);
    rule.until = read_date(value, "until", "activeUntil", rule.problems);
    // The dates are compared as read_date formatted them; equal dates pass.
    if (rule.from && rule.until && *rule.until < *rule.from) {
        rule.problems.push_back("It ends (" + *rule.until + ") before it starts (" + *rule.from +
                                ").");
    }
}

// `any`, then the conditions; the matcher only when every condition reads and one is positive.
void read_matcher(ReplyRule& rule, const Value& value) {
    // A null any is treated like a missing one, and rule.any keeps the value ReplyRule starts
    // with.
    if (const Value* any = member(value, "any"); any && !any->is_null()) {
        if (any->is_boolean()) {
            rule.any = any->get<bool>();
        } else {
            rule.problems.push_back("\"any\" has to be true or false.");
        }
    }
    const Value* lines = member(value, "lines");
    // A missing list and an empty one give the same problem.
    if (!lines || (lines->is_array() && lines->empty())) {
        rule.problems.push_back("It has no conditions (\"lines\").");
        return;
    }
    if (!lines->is_array()) {
        rule.problems.push_back("\"lines\" has to be a list of conditions.");
        return;
    }
    if (lines->size() > kLinesPerRule) {
        rule.problems.push_back("It has " + std::to_string(lines->size()) +
                                " conditions; at most " + std::to_string(kLinesPerRule) +
                                " are read.");
        return;
    }
    auto read = check_lines(*lines, rule.problems, rule.warnings);
    // check_lines returns only the lines that read. Fewer lines than conditions means some
    // condition has a problem, and no matcher is made from the rest.
    if (read.size() != lines->size()) return;
    if (!intelligence::rules::has_positive_line(read)) {
        rule.problems.emplace_back(kAllNegative);
    } else {
        rule.matcher = Matcher{std::move(read), rule.any};
    }
}

ReplyRule read_rule(const Value& value, std::size_t index, const handlers::Catalog& catalog,
                    bool every_rule_files) {
    // index is the rule's place in the reply, counting from 0. The steps below run in order, and
    // each adds to the same problems and warnings, so one rule can report many problems at once.
    ReplyRule rule;
    rule.index = index;
    if (!value.is_object()) {
        rule.problems.push_back(
            "This is not a rule (it should be an object with a project and lines).");
        return rule;
    }
    warn_auto(rule, value, every_rule_files);
    read_name_and_target(rule, value, catalog);
    read_dates(rule, value);
    read_matcher(rule, value);
    return rule;
}

std::optional<std::string> nonempty(const std::optional<std::string>& s) {
    // An empty string counts as no name.
    if (s && !s->empty()) return s;
    return std::nullopt;
}

// The key of a stored rule in its canonical form; none when its matcher cannot be read.
std::optional<std::string> stored_key(const db::RuleRow& row) {
    auto matcher = intelligence::Stored::from_json(row.matcher_json);
    if (!matcher) return std::nullopt;
    // Stored rules go through same_rule_key just as reply rules do, so both sides compare by the
    // same key.
    return same_rule_key(*matcher, row.project_id, row.phase_id, row.active_from, row.active_until);
}

}  // namespace

// --- the list ---

bool looks_like_rule(const Value& value) {
    // An object with "lines" or "project" is taken as a rule, whatever else it holds.
    return value.is_object() && (value.contains("lines") || value.contains("project"));
}

std::optional<Value> find_rule_list(const Value& value) {
    // Three shapes are accepted. The first is a non-empty array whose every item looks like a
    // rule. The second is an object with a "rules" array, even an empty one, which check_list then
    // refuses. The third is a single rule object, wrapped in a one-item array. An object whose
    // "rules" is not an array gives no list, even if it looks like a rule.
    if (value.is_array()) {
        if (value.empty()) return std::nullopt;
        for (const auto& item : value) {
            if (!looks_like_rule(item)) return std::nullopt;
        }
        return value;
    }
    if (!value.is_object()) return std::nullopt;
    if (auto rules = value.find("rules"); rules != value.end()) {
        if (rules->is_array()) return *rules;
        return std::nullopt;
    }
    if (looks_like_rule(value)) return Value::array({value});
    return std::nullopt;
}

std::string_view not_a_rule_list() {
    return "That is JSON, but not a list of rules. It should look like {\"rules\": [ ... ]}.";
}

core::Result<FoundList, std::string> find_reply(std::string_view pasted) {
    if (text::trim(pasted).empty()) return core::fail(std::string("Paste the AI's reply first."));
    // The size is shown in whole KB, rounded down. For example, 300000 bytes reads as 292 KB.
    if (pasted.size() > kReplyBytes) {
        return core::fail("That is too much to read: " + std::to_string(pasted.size() / 1024) +
                          " KB. Quorvel reads up to " + std::to_string(kReplyBytes / 1024) +
                          " KB, which is hundreds of rules.");
    }
    // Both section headings together mark the prompt text pasted back rather than the AI's reply.
    if (pasted.find("=== HOW A RULE WORKS ===") != std::string_view::npos &&
        pasted.find("=== MY PROJECTS ===") != std::string_view::npos) {
        return core::fail(std::string(
            "That is the text Quorvel gave you to send to the AI, not the AI's answer. Paste it "
            "into the AI, say what rules you want, and copy its reply."));
    }
    // The text is trimmed, its byte order marks are dropped, and it is trimmed again, so spaces
    // after a mark also go. body stays a view into pasted, and slip_sentence depends on that to
    // count lines.
    const std::string_view body = text::trim(drop_leading_boms(text::trim(pasted)));

    // When the whole text is valid JSON without a rule list, the call fails at once and the scan
    // is not tried.
    if (auto whole = json::parse(body); whole) {
        if (auto list = find_rule_list(*whole)) {
            auto checked = check_list(std::move(*list));
            if (!checked) return core::propagate(checked);
            return FoundList{std::move(checked).value(), std::nullopt};
        }
        return core::fail(std::string(not_a_rule_list()));
    }

    bool saw_json = false;
    // The outermost value so far that holds rules and does not read: a list found inside it
    // may be only part of what the reply meant to give.
    std::optional<Broken> broken;
    std::size_t at = 0;
    // The scan reads a JSON value with parse_prefix at each '{' or '[' in turn, up to
    // kScanAttempts starts. The first value that holds a rule list is the answer.
    for (std::size_t attempt = 0; attempt < kScanAttempts; ++attempt) {
        at = body.find_first_of("{[", at);
        if (at == std::string_view::npos) break;
        if (auto prefix = json::parse_prefix(body.substr(at)); prefix) {
            if (auto list = find_rule_list(prefix->value)) {
                auto checked = check_list(std::move(*list));
                if (!checked) return core::propagate(checked);
                std::optional<std::string> slip;
                // A slip is noted only when the list found starts inside the broken value and
                // holds fewer rules than that value's shape. For example, a broken value of 5
                // rules with a readable list of 3 inside it gives "only 3 of the 5".
                if (broken && at < broken->end && checked->size() < broken->rules)
                    slip = slip_sentence(pasted, body, *broken, checked->size());
                return FoundList{std::move(checked).value(), std::move(slip)};
            }
            saw_json = true;
            // A readable value without rules is skipped whole. A consumed count of 0 still moves
            // the scan on by one.
            at += std::max<std::size_t>(prefix->consumed, 1);
        } else {
            // Only a refused value that starts after the remembered one is shaped, so broken stays
            // the outermost. Values inside it are not shaped again.
            if (!broken || at >= broken->end) {
                const Shape shape = shape_of(body, at);
                // A refused value whose shape holds no rules is not remembered.
                if (shape.rules > 0)
                    broken = Broken{at, shape.end, shape.rules, std::move(prefix).error()};
            }
            at += 1;
        }
        // This keeps every start position off continuation bytes.
        while (at < body.size() && is_continuation(body[at]))
            ++at;
    }
    // Failing here means JSON was read but none of it held rules; the fallback below means no JSON
    // could be read at all.
    if (saw_json) return core::fail(std::string(not_a_rule_list()));
    return core::fail(std::string(
        "I could not find any JSON in what you pasted. Ask the AI to reply with the rules as JSON "
        "in a code block, then copy that."));
}

core::Result<Value, std::string> find_reply_list(std::string_view pasted) {
    // Gives the rules alone, and any slip sentence is dropped.
    auto found = find_reply(pasted);
    if (!found) return core::propagate(found);
    return std::move(found->rules);
}

// --- fields ---

std::optional<std::string> read_text(const Value& rule, std::string_view key,
                                     std::vector<std::string>& problems) {
    const Value* v = member(rule, key);
    // Missing, null, and empty after collapsing spaces all mean none. A value that is not a string
    // is a problem.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
        problems.push_back(in_quotes(key) + " has to be text, in quotes.");
        return std::nullopt;
    }
    std::string collapsed = text::collapse_spaces(v->get_ref<const std::string&>());
    if (collapsed.empty()) return std::nullopt;
    return collapsed;
}

std::optional<std::string> read_date(const Value& rule, std::string_view key,
                                     std::string_view other_key,
                                     std::vector<std::string>& problems) {
    const Value* v = member(rule, key);
    // other_key is read only when key is absent; a null under key stops there. The problem
    // sentences name key even when the value came from other_key.
    if (!v) v = member(rule, other_key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
        problems.push_back(in_quotes(key) + " has to be a date written YYYY-MM-DD, in quotes.");
        return std::nullopt;
    }
    const std::string_view trimmed = text::trim(v->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    if (auto day = parse_day(trimmed)) return format_date(*day);
    problems.push_back(in_quotes(trimmed) + " is not a date. Dates are written YYYY-MM-DD.");
    return std::nullopt;
}

std::vector<Line> check_lines(const Value& conditions, std::vector<std::string>& problems,
                              std::vector<std::string>& warnings) {
    std::vector<Line> out;
    // Conditions are numbered from 1, and only those that read are kept. A non-array gives no
    // lines and no problem.
    if (!conditions.is_array()) return out;
    std::size_t number = 0;
    for (const auto& condition : conditions) {
        if (auto line = check_line(condition, ++number, problems, warnings)) {
            out.push_back(std::move(*line));
        }
    }
    return out;
}

std::string quoted_list(std::span<const std::string> names) {
    // The names are quoted and joined by ", "; an empty list gives an empty string.
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += in_quotes(name);
    }
    return out;
}

std::string capitalise(std::string_view s) {
    return text::capitalize_first(s);
}

std::string same_rule_key(const Matcher& matcher, std::string_view project_id,
                          const std::optional<std::string>& phase_id,
                          const std::optional<std::string>& from,
                          const std::optional<std::string>& until) {
    // The key is the matcher's stored JSON, followed by the project, phase, from and until, each
    // after a "|" and left empty when absent. For example, matcher M, project p, no phase, from d
    // and no until give "M|p||d|". A matcher that cannot be stored gives an empty first part.
    auto stored = intelligence::Stored::to_json(matcher);
    std::string key = stored ? std::move(stored).value() : std::string();
    key.append("|").append(project_id);
    for (const auto* part : {&phase_id, &from, &until}) {
        key += '|';
        if (*part) key += **part;
    }
    return key;
}

// --- the rules ---

Reply read_rules(const Value& list, const Loaded& loaded) {
    Reply reply;
    std::map<std::string, const db::RuleRow*, std::less<>> rows;
    // Existing rules are labelled with their stored name. When the stored row is missing or its
    // name is empty, the label is the matcher's description with its first letter capitalised.
    for (const auto& row : loaded.stored)
        rows.emplace(row.id, &row);
    for (const auto& rule : loaded.rules) {
        std::optional<std::string> name;
        if (auto row = rows.find(rule.id); row != rows.end()) name = nonempty(row->second->name);
        reply.existing.push_back({rule, name ? *name : capitalise(rule.matcher.describe())});
    }
    std::size_t index = 0;
    // Every item is read, including items that are not objects, and index follows each item's
    // place in the list.
    for (const auto& item : list)
        reply.rules.push_back(read_rule(item, index++, loaded.catalog, loaded.every_rule_files));
    return reply;
}

Value target_draft(const ReplyRule& rule) {
    // Builds the params that check_rule_target reads, with null for anything unresolved, so each
    // reply rule gets the same target check as a rule made in the screens.
    Value draft = Value::object();
    draft["projectId"] = rule.project ? Value(rule.project->id) : Value();
    draft["phaseId"] = rule.stage ? Value(rule.stage->id) : Value();
    draft["activeFrom"] = rule.from ? Value(*rule.from) : Value();
    draft["activeUntil"] = rule.until ? Value(*rule.until) : Value();
    return draft;
}

void mark_duplicates(Reply& reply, const Loaded& loaded) {
    std::map<std::string, std::string, std::less<>> labels;
    // Stored rules are keyed first, and the first row wins a repeated key. Each reply rule that
    // is_ok accepts is then checked against them and against rules earlier in the reply. Of two
    // equal reply rules the first stays, and the later one gets the problem.
    for (const auto& row : loaded.stored) {
        auto key = stored_key(row);
        if (!key || labels.contains(*key)) continue;
        std::string label;
        if (auto name = nonempty(row.name)) {
            label = "your rule " + in_quotes(*name);
        } else {
            auto matcher = intelligence::Stored::from_json(row.matcher_json);
            // This row's matcher already read in stored_key above, and it is read again here for
            // its description.
            label = "a rule you already have (" + matcher->describe() + ")";
        }
        labels.emplace(std::move(*key), std::move(label));
    }
    for (auto& rule : reply.rules) {
        // Rules that is_ok rejects are neither checked nor remembered as earlier rules.
        if (!rule.is_ok()) continue;
        const std::string key =
            same_rule_key(*rule.matcher, rule.project->id,
                          rule.stage ? std::optional<std::string>(rule.stage->id) : std::nullopt,
                          rule.from, rule.until);
        if (auto found = labels.find(key); found != labels.end()) {
            rule.problems.push_back("This is the same as " + found->second + ".");
            continue;
        }
        labels.emplace(
            key, rule.name ? in_quotes(*rule.name) + " earlier in this reply"
                           : "rule " + std::to_string(rule.index + 1) + " earlier in this reply");
    }
}

core::Res<Outcome> read_reply(Locked<StorePart>& store, std::string_view pasted,
                              bool every_rule_files) {
    // An unreadable reply is an ordinary outcome rather than an error. The store is locked twice:
    // once to load the catalog, rules and stored rows, and once to check the targets. The rules
    // are read in between, with no lock held.
    Outcome out;
    auto found = find_reply(pasted);
    if (!found) {
        out.unreadable = std::move(found).error();
        return out;
    }

    Loaded loaded;
    loaded.every_rule_files = every_rule_files;
    {
        auto s = store.lock();
        auto catalog = handlers::Catalog::load(s->db);
        if (!catalog) return core::fail(db::to_core(catalog.error()));
        loaded.catalog = std::move(catalog).value();
        auto rules = classify::try_load_rules(s->db);
        if (!rules) return core::fail(db::to_core(rules.error()));
        loaded.rules = std::move(rules).value();
        auto stored = db::rules::all(s->db);
        if (!stored) return core::fail(db::to_core(stored.error()));
        loaded.stored = std::move(stored).value();
    }

    out.reply = read_rules(found->rules, loaded);
    // Rules of the reply could not be read: none of those that could is saved on its own.
    if (found->slip) {
        for (auto& rule : out.reply.rules)
            rule.problems.insert(rule.problems.begin(), *found->slip);
    }

    {
        auto s = store.lock();
        for (auto& rule : out.reply.rules) {
            // Only rules with no problems and with a matcher get the target check, so a rule that
            // already failed never reaches the database.
            if (!rule.problems.empty() || !rule.matcher) continue;
            auto checked = handlers::check_rule_target(s->db, target_draft(rule));
            if (!checked) {
                // A store error ends the whole call; any other refusal becomes the rule's problem,
                // capitalised.
                if (checked.error().code == core::Error::Code::Store)
                    return core::propagate(checked);
                rule.problems.push_back(capitalise(checked.error().text()));
            }
        }
    }

    // Duplicates are marked last, so a rule already refused by the target check is not marked as
    // well.
    mark_duplicates(out.reply, loaded);
    return out;
}

}  // namespace quorvel::agent::rules_ai
