/*
 * Reads and writes the stored JSON form of a Matcher. from_json parses the text, read_raw gathers
 * the recognised keys into Raw, either by name from an object or by position from an array, and
 * to_matcher turns the legacy keys exe, host and the three token lists into extra Lines placed
 * after the stored ones. Each Line is read by Stored::line_from_value, which uses read_name for
 * its field and op names. to_json writes only lines and the any flag, so legacy keys never come
 * back out. Every reader returns a Result and stops at the first error, whose text comes from
 * invalid_type, invalid_length or the parser.
 */
#include "quorvel/intelligence/stored.hpp"

#include <array>
#include <exception>
#include <optional>

#include "quorvel/core/text.hpp"

namespace quorvel::intelligence {

namespace json = core::json;
using json::Value;

namespace {

// Read<T> holds either the decoded value or a json Error; every reader below returns one, and
// callers pass errors up with core::propagate.
template <class T>
using Read = core::Result<T, Error>;

// Names a JSON value's kind for error text and quotes scalars: true gives "boolean `true`", 3
// gives "integer `3`", and a string is dumped with its quotes, while arrays and objects give only
// "sequence" or "map".
std::string kind_of(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "integer `" + json::dump(v) + "`";
        case Value::value_t::number_float:
            return "floating point `" + json::dump(v) + "`";
        case Value::value_t::string:
            return "string " + json::dump(v);
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        default:
            break;
    }
    return "value";
}

// Produces messages such as "invalid type: map, expected a boolean".
Error invalid_type(const Value& v, std::string_view expected) {
    return Error::json("invalid type: " + kind_of(v) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t n, std::string_view expected) {
    return Error::json("invalid length " + std::to_string(n) + ", expected " +
                       std::string(expected));
}

// Accepts an enum name either as a plain string or as a map with exactly one key whose value is
// null, so "Is" and {"Is": null} read the same.
template <class E, std::size_t N>
Read<E> read_name(const Value& v, std::string_view (*name_of)(E),
                  std::optional<E> (*from_name)(std::string_view)) {
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {
        // {"a": null, "b": null} fails here with "invalid length 2, expected map with a single
        // key".
        if (v.size() != 1) return core::fail(invalid_length(v.size(), "map with a single key"));
        auto it = v.begin();
        // {"Is": 1} fails with "invalid type: integer `1`, expected unit".
        if (!it.value().is_null()) return core::fail(invalid_type(it.value(), "unit"));
        name = &it.key();
    } else {
        return core::fail(invalid_type(v, "string or map"));
    }
    if (auto e = from_name(*name)) return *e;
    // An unknown name gets a message listing every known name, built by casting 0 to N-1 to E, so
    // N must equal the number of enumerators and they must run from zero with no gaps.
    std::string known;
    for (std::size_t i = 0; i < N; ++i) {
        if (!known.empty()) known += ", ";
        known.append(1, '`').append(name_of(static_cast<E>(i))).append(1, '`');
    }
    return core::fail(Error::json("unknown variant `" + *name + "`, expected one of " + known));
}

// Only arrays of strings are accepted; the first non-string element fails the whole read, and an
// empty array gives an empty vector.
Read<std::vector<std::string>> read_strings(const Value& v) {
    if (!v.is_array()) return core::fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return core::fail(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Read<bool> read_bool(const Value& v) {
    if (!v.is_boolean()) return core::fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

// null reads as an absent string, so {"exe": null} behaves like a missing exe key.
Read<std::optional<std::string>> read_optional_string(const Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return core::fail(invalid_type(v, "a string"));
    return std::optional<std::string>{v.get<std::string>()};
}

// Each element goes through Stored::line_from_value; the first bad line stops the read and its
// error is passed up unchanged.
Read<std::vector<Line>> read_lines(const Value& v) {
    if (!v.is_array()) return core::fail(invalid_type(v, "a sequence"));
    std::vector<Line> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto line = Stored::line_from_value(item);
        if (!line) return core::propagate(line);
        out.push_back(std::move(line).value());
    }
    return out;
}

// The raw fields of a stored matcher, before legacy keys become lines.
struct Raw {
    // Fields start empty, false or absent, which is what any key left out of the stored value
    // reads as.
    std::vector<Line> lines;
    bool any = false;
    std::optional<std::string> exe;
    std::optional<std::string> host;
    std::vector<std::string> all_tokens;
    std::vector<std::string> any_tokens;
    std::vector<std::string> none_tokens;
};

// Slot order for read_slot and for the array form of read_raw: the key at index i fills the field
// handled by case i, so this list, Raw and the switch must stay in step.
constexpr std::array<std::string_view, 7> kStoredKeys = {
    "lines", "any", "exe", "host", "all_tokens", "any_tokens", "none_tokens"};

// Decodes v into the Raw field for slot and leaves that field untouched on failure; slot 6 falls
// into the default case, none_tokens.
core::Result<void, Error> read_slot(Raw& raw, std::size_t slot, const Value& v) {
    auto assign = [](auto& target, auto r) -> core::Result<void, Error> {
        if (!r) return core::propagate(r);
        target = std::move(r).value();
        return {};
    };
    switch (slot) {
        case 0:
            return assign(raw.lines, read_lines(v));
        case 1:
            return assign(raw.any, read_bool(v));
        case 2:
            return assign(raw.exe, read_optional_string(v));
        case 3:
            return assign(raw.host, read_optional_string(v));
        case 4:
            return assign(raw.all_tokens, read_strings(v));
        case 5:
            return assign(raw.any_tokens, read_strings(v));
        default:
            return assign(raw.none_tokens, read_strings(v));
    }
}

// In object form keys are matched by name, unknown keys are ignored and absent keys keep Raw
// defaults. In array form elements fill slots by position, so [[], true] sets only lines and any,
// and more than seven elements fail.
Read<Raw> read_raw(const Value& v) {
    Raw raw;
    if (v.is_object()) {
        // Duplicate keys were already refused by the parser.
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t slot = 0; slot < kStoredKeys.size(); ++slot) {
                if (it.key() != kStoredKeys[slot]) continue;
                if (auto r = read_slot(raw, slot, it.value()); !r) {
                    return core::propagate(r);
                }
            }
        }
        return raw;
    }
    if (v.is_array()) {
        if (v.size() > kStoredKeys.size()) {
            return core::fail(invalid_length(v.size(), "fewer elements in array"));
        }
        for (std::size_t slot = 0; slot < v.size(); ++slot) {
            if (auto r = read_slot(raw, slot, v[slot]); !r) return core::propagate(r);
        }
        return raw;
    }
    return core::fail(invalid_type(v, "struct Stored"));
}

// Lines stored under "lines" come first, then lines built from legacy keys in a fixed order: exe,
// host, each all_tokens word, any_tokens, none_tokens. For example
// {"exe":"excel","all_tokens":["a","b"]} yields App Is excel, Title Contains a, Title Contains b.
Matcher to_matcher(Raw raw) {
    Matcher m{std::move(raw.lines), raw.any};
    // Drops exe or host when absent or whitespace-only, but a kept value goes into the line
    // untrimmed.
    auto blank = [](const std::optional<std::string>& s) {
        return !s || core::text::trim(*s).empty();
    };
    if (!blank(raw.exe)) m.lines.push_back(Line::with_value(Field::App, Op::Is, *raw.exe));
    if (!blank(raw.host)) m.lines.push_back(Line::with_value(Field::Site, Op::Is, *raw.host));
    // Each all_tokens word becomes its own Contains line, so every word must be present; these
    // words are not checked for blanks.
    for (auto& word : raw.all_tokens) {
        m.lines.push_back(Line::with_value(Field::Title, Op::Contains, std::move(word)));
    }
    // any_tokens and none_tokens each collapse into one line holding all their words, and add
    // nothing when empty.
    if (!raw.any_tokens.empty()) {
        m.lines.emplace_back(Field::Title, Op::Contains, std::move(raw.any_tokens));
    }
    if (!raw.none_tokens.empty()) {
        m.lines.emplace_back(Field::Title, Op::NotContains, std::move(raw.none_tokens));
    }
    return m;
}

// caseSensitive is written only when true, so false and absent read back the same through
// line_from_value.
json::Ordered line_object(const Line& line) {
    json::Ordered o = json::Ordered::object();
    o["field"] = std::string(rules::field_name(line.field));
    o["op"] = std::string(rules::op_name(line.op));
    o["values"] = line.values;
    if (line.case_sensitive) o["caseSensitive"] = true;
    return o;
}

}  // namespace

Read<Line> Stored::line_from_value(const Value& v) {
    std::optional<Field> field;
    std::optional<Op> op;
    Line line;
    auto read_field = [&](const Value& x) -> core::Result<void, Error> {
        auto r = read_name<Field, 3>(x, rules::field_name, rules::field_from_name);
        if (!r) return core::propagate(r);
        field = *r;
        return {};
    };
    auto read_op = [&](const Value& x) -> core::Result<void, Error> {
        auto r = read_name<Op, 9>(x, rules::op_name, rules::op_from_name);
        if (!r) return core::propagate(r);
        op = *r;
        return {};
    };
    auto read_values = [&](const Value& x) -> core::Result<void, Error> {
        auto r = read_strings(x);
        if (!r) return core::propagate(r);
        line.values = std::move(r).value();
        return {};
    };
    auto read_case = [&](const Value& x) -> core::Result<void, Error> {
        auto r = read_bool(x);
        if (!r) return core::propagate(r);
        line.case_sensitive = *r;
        return {};
    };

    // Keys may come in any order and unknown ones are skipped; values and caseSensitive keep the
    // Line defaults when absent, but field and op are required.
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            core::Result<void, Error> r;
            if (it.key() == "field") {
                r = read_field(it.value());
            } else if (it.key() == "op") {
                r = read_op(it.value());
            } else if (it.key() == "values") {
                r = read_values(it.value());
            } else if (it.key() == "caseSensitive") {
                r = read_case(it.value());
            }
            if (!r) return core::propagate(r);
        }
        if (!field) return core::fail(Error::json("missing field `field`"));
        if (!op) return core::fail(Error::json("missing field `op`"));
    } else if (v.is_array()) {
        // The array form is positional, [field, op, values, caseSensitive], with two to four
        // elements, so ["App", "Is"] gives a line with default values.
        if (v.size() < 2)
            return core::fail(invalid_length(v.size(), "struct Line with 4 elements"));
        if (v.size() > 4) return core::fail(invalid_length(v.size(), "fewer elements in array"));
        core::Result<void, Error> r = read_field(v[0]);
        // Each step runs only after the previous one succeeded, so the first error is the one
        // reported.
        if (r) r = read_op(v[1]);
        if (r && v.size() > 2) r = read_values(v[2]);
        if (r && v.size() > 3) r = read_case(v[3]);
        if (!r) return core::propagate(r);
    } else {
        return core::fail(invalid_type(v, "struct Line"));
    }
    // Both successful branches have set field and op by this point.
    line.field = *field;
    line.op = *op;
    return line;
}

// Writes {"lines": [...]} plus "any": true only when set, so from_json adds no legacy lines when
// reading the result back; any exception thrown while building or dumping becomes a json Error.
Read<std::string> Stored::to_json(const Matcher& matcher) {
    try {
        json::Ordered o = json::Ordered::object();
        json::Ordered lines = json::Ordered::array();
        for (const auto& line : matcher.lines)
            lines.push_back(line_object(line));
        o["lines"] = std::move(lines);
        if (matcher.any) o["any"] = true;
        return json::dump(o);
    } catch (const std::exception& e) {
        return core::fail(Error::json(e.what()));
    }
}

Read<Matcher> Stored::from_json(std::string_view text) {
    try {
        auto parsed = json::parse(text);
        if (!parsed) {
            // Name the common case plainly: a whole value followed by something else.
            if (auto prefix = json::parse_prefix(text); prefix.ok()) {
                return core::fail(
                    Error::json("trailing characters at byte " + std::to_string(prefix->consumed)));
            }
            // Otherwise the parser's own error text is passed on.
            return core::fail(Error::json(parsed.error().text()));
        }
        auto raw = read_raw(*parsed);
        if (!raw) return core::propagate(raw);
        return to_matcher(std::move(raw).value());
    } catch (const std::exception& e) {
        return core::fail(Error::json(e.what()));
    }
}

// Same keys as line_object, built on the plain Value type; the tests dump this form to identify
// failing rows.
Value Line::to_value(const Line& line) {
    Value o = Value::object();
    o["field"] = std::string(rules::field_name(line.field));
    o["op"] = std::string(rules::op_name(line.op));
    o["values"] = line.values;
    if (line.case_sensitive) o["caseSensitive"] = true;
    return o;
}

// Converts each line in order into the object form above and collects them in one JSON array.
Value Line::to_value(std::span<const Line> lines) {
    Value a = Value::array();
    for (const auto& line : lines)
        a.push_back(to_value(line));
    return a;
}

}  // namespace quorvel::intelligence
