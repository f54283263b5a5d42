#include "quorvel/core/json.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include <algorithm>
#include <deque>
#include <iterator>
#include <type_traits>
#include <vector>

namespace quorvel::core::json {

std::string ParseError::text() const {
    return message + " at byte " + std::to_string(offset);
}

namespace {

// Walks the input for nlohmann's lexer and remembers how far it has read, so a value that ends
// before the input does can report its length.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, const char* base, std::size_t* furthest)
        : p_(p), base_(base), furthest_(furthest) {}

    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        *furthest_ = std::max(*furthest_, static_cast<std::size_t>(p_ - base_));
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

  private:
    const char* p_;
    const char* base_;
    std::size_t* furthest_;
};

// nlohmann's texts start with "[json.exception.parse_error.101] parse error at line 1, column 2: ";
// the position is reported separately, so only the reason is kept.
std::string short_reason(const char* what) {
    std::string_view s(what);
    if (auto at = s.find("column "); at != std::string_view::npos) {
        if (auto colon = s.find(": ", at); colon != std::string_view::npos) {
            return std::string(s.substr(colon + 2));
        }
    }
    if (auto bracket = s.find("] "); bracket != std::string_view::npos)
        s.remove_prefix(bracket + 2);
    return std::string(s);
}

template <class J>
class Builder {
  public:
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    Builder(J& root, const std::size_t* furthest, std::size_t max_depth,
            std::vector<RepeatedKey>* repeated)
        : root_(root), furthest_(furthest), max_depth_(max_depth), repeated_(repeated) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(typename J::number_integer_t v) {
        top_was_number_ = stack_.empty();
        return value(v);
    }
    bool number_unsigned(typename J::number_unsigned_t v) {
        top_was_number_ = stack_.empty();
        return value(v);
    }
    bool number_float(typename J::number_float_t v, const string_t&) {
        top_was_number_ = stack_.empty();
        return value(v);
    }
    bool string(string_t& v) { return value(std::move(v)); }
    bool binary(binary_t& v) { return value(std::move(v)); }

    bool start_object(std::size_t) { return open(J::value_t::object); }
    bool start_array(std::size_t) { return open(J::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        J& object = *stack_.back();
        if (repeated_) key_ = k;
        if (object.contains(k)) {
            if (repeated_) {
                repeated_->push_back(RepeatedKey{pointer_to_key(), *furthest_});
                // The repeat's value is read into a place of its own and dropped.
                slot_ = &discarded_.emplace_back();
                return true;
            }
            // The key itself is valid JSON text, so it can be shown as such.
            return fail("duplicate key " + J(k).dump(-1, ' ', false, J::error_handler_t::replace));
        }
        slot_ = &object[k];
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) {
        if (!error_) error_ = ParseError{short_reason(e.what()), position};
        return false;
    }

    std::optional<ParseError>& error() { return error_; }
    bool top_was_number() const { return top_was_number_; }
    // Bytes read when the first value was complete (see CountingIterator).
    std::optional<std::size_t> end_of_value() const { return end_of_value_; }

  private:
    template <class V>
    bool value(V&& v) {
        if (stack_.empty()) {
            root_ = J(std::forward<V>(v));
            end_of_value_ = *furthest_;
        } else if (stack_.back()->is_array()) {
            stack_.back()->emplace_back(std::forward<V>(v));
        } else {
            *slot_ = J(std::forward<V>(v));
        }
        return true;
    }

    bool open(typename J::value_t type) {
        if (stack_.size() >= max_depth_) {
            return fail("nesting deeper than " + std::to_string(max_depth_));
        }
        J* made = nullptr;
        if (stack_.empty()) {
            root_ = J(type);
            made = &root_;
        } else if (stack_.back()->is_array()) {
            if (repeated_) path_.push_back(std::to_string(stack_.back()->size()));
            stack_.back()->emplace_back(J(type));
            made = &stack_.back()->back();
        } else {
            if (repeated_) path_.push_back(key_);
            *slot_ = J(type);
            made = slot_;
        }
        stack_.push_back(made);
        return true;
    }

    bool close() {
        stack_.pop_back();
        if (repeated_ && !path_.empty()) path_.pop_back();
        if (stack_.empty()) end_of_value_ = *furthest_;
        return true;
    }

    // The JSON pointer of the member whose key was just read.
    std::string pointer_to_key() const {
        std::string out;
        auto append = [&out](const std::string& segment) {
            out += '/';
            for (char c : segment) {
                if (c == '~') {
                    out += "~0";
                } else if (c == '/') {
                    out += "~1";
                } else {
                    out += c;
                }
            }
        };
        for (const auto& segment : path_)
            append(segment);
        append(key_);
        return out;
    }

    bool fail(std::string message) {
        error_ = ParseError{std::move(message), *furthest_};
        return false;
    }

    J& root_;
    const std::size_t* furthest_;
    std::size_t max_depth_;
    std::vector<J*> stack_;
    J* slot_ = nullptr;
    std::optional<ParseError> error_;
    std::optional<std::size_t> end_of_value_;
    bool top_was_number_ = false;
    // Kept only while repeats are collected: where the open containers sit, the last key, and
    // the values of repeats (a deque, so their places stay put while they are filled).
    std::vector<RepeatedKey>* repeated_;
    std::vector<std::string> path_;
    std::string key_;
    std::deque<J> discarded_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Where a number that the parser accepted ends; the lexer reads one byte past a number, so its
// own count cannot be used.
std::size_t end_of_number(std::string_view text) {
    std::size_t i = 0;
    if (text.starts_with(kByteOrderMark)) i = 3;  // the lexer skips a leading byte-order mark
    while (i < text.size() && is_json_space(text[i]))
        ++i;
    if (i < text.size() && text[i] == '-') ++i;
    while (i < text.size() && is_digit(text[i]))
        ++i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
    }
    return i;
}

template <class J>
Result<J, ParseError> parse_impl(std::string_view text, ParseOptions options, bool strict,
                                 std::size_t* consumed) {
    if (!options.allow_byte_order_mark && text.starts_with(kByteOrderMark)) {
        return fail(ParseError{"a byte-order mark is not JSON", 0});
    }
    J root;
    std::size_t furthest = 0;
    Builder<J> builder(root, &furthest, options.max_depth, options.repeated_keys);
    const char* base = text.data();
    CountingIterator first(base, base, &furthest);
    CountingIterator last(base + text.size(), base, &furthest);
    bool ok = false;
    try {
        ok = J::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, strict);
    } catch (const std::exception& e) {
        return fail(ParseError{short_reason(e.what()), furthest});
    }
    if (!ok || !builder.end_of_value()) {
        if (auto& e = builder.error()) return fail(std::move(*e));
        return fail(ParseError{"incomplete JSON value", furthest});
    }
    const std::size_t end =
        builder.top_was_number() ? end_of_number(text) : *builder.end_of_value();
    if (strict) {
        // The lexer takes a NUL byte for the end of the input: only white space may follow.
        for (std::size_t i = end; i < text.size(); ++i) {
            if (!is_json_space(text[i])) {
                return fail(
                    ParseError{"unexpected byte after the value; expected end of input", i});
            }
        }
    }
    if (consumed) *consumed = end;
    return root;
}

template <class J>
std::string dump_impl(const J& v, int indent) {
    try {
        return v.dump(indent, ' ', false, J::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return "null";  // unreachable with the replace handler; kept so dumping cannot throw
    }
}

}  // namespace

Result<Value, ParseError> parse(std::string_view text, ParseOptions options) {
    return parse_impl<Value>(text, options, true, nullptr);
}

Result<Ordered, ParseError> parse_ordered(std::string_view text, ParseOptions options) {
    return parse_impl<Ordered>(text, options, true, nullptr);
}

Result<Prefix, ParseError> parse_prefix(std::string_view text, ParseOptions options) {
    std::size_t consumed = 0;
    auto parsed = parse_impl<Value>(text, options, false, &consumed);
    if (!parsed) return propagate(parsed);
    return Prefix{std::move(parsed).value(), consumed};
}

std::string dump(const Value& v) {
    return dump_impl(v, -1);
}
std::string dump(const Ordered& v) {
    return dump_impl(v, -1);
}
namespace {

void dump_value_to(std::string& out, const Value& v) {
    const std::size_t at = out.size();
    try {
        nlohmann::detail::serializer<Value> writer(
            nlohmann::detail::output_adapter<char, std::string>(out), ' ',
            Value::error_handler_t::replace);
        writer.dump(v, false, false, 0);
    } catch (const nlohmann::json::exception&) {
        // Unreachable with the replace handler, as in dump.
        out.resize(at);
        out += "null";
    }
}

// From this length on a string is written in runs (dump_long_string): an export's text of a
// year is a megabyte or more, which the library escapes byte by byte.
constexpr std::size_t kLongString = 4096;

bool is_long_string(const Value& v) {
    return v.is_string() && v.get_ref<const std::string&>().size() >= kLongString;
}

// The bytes the library writes as they are: printable ASCII but the quote and the backslash.
constexpr bool written_as_is(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// How many bytes from `at` on, up to `n`, are written as they are: sixteen compared side by
// side at a time while sixteen are left.
std::size_t as_is_run(const unsigned char* at, std::size_t n) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Bytes b;
        std::memcpy(&b, at + i, sizeof b);
        const auto other = (b < 0x20) | (b >= 0x7F) | (b == '"') | (b == '\\');
        std::uint64_t half[2];
        std::memcpy(half, &other, sizeof half);
        // Each byte of the halves is all ones where the byte is not written as it is; the first
        // in memory is the lowest (every target here is little-endian).
        if (half[0] != 0) return i + static_cast<std::size_t>(std::countr_zero(half[0])) / 8;
        if (half[1] != 0) return i + 8 + static_cast<std::size_t>(std::countr_zero(half[1])) / 8;
    }
    while (i < n && written_as_is(at[i]))
        ++i;
    return i;
}

// How many bytes from `at` on, up to `n`, are ASCII: sixteen looked at side by side at a time.
std::size_t ascii_run(const unsigned char* at, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        std::uint64_t half[2];
        std::memcpy(half, at + i, sizeof half);
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        if ((half[0] & kHigh) != 0)
            return i + static_cast<std::size_t>(std::countr_zero(half[0] & kHigh)) / 8;
        if ((half[1] & kHigh) != 0)
            return i + 8 + static_cast<std::size_t>(std::countr_zero(half[1] & kHigh)) / 8;
    }
    while (i < n && at[i] < 0x80)
        ++i;
    return i;
}

// What the library writes for an ASCII byte it does not write as it is: its short escapes, and
// \u00xx in lower-case hexadecimal for the other control bytes; DEL as it is.
void append_ascii_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\b':
            out.append("\\b", 2);
            return;
        case '\t':
            out.append("\\t", 2);
            return;
        case '\n':
            out.append("\\n", 2);
            return;
        case '\f':
            out.append("\\f", 2);
            return;
        case '\r':
            out.append("\\r", 2);
            return;
        case '"':
            out.append("\\\"", 2);
            return;
        case '\\':
            out.append("\\\\", 2);
            return;
        default:
            if (c >= 0x20) {
                out += static_cast<char>(c);
                return;
            }
            constexpr std::string_view kHex = "0123456789abcdef";
            const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(text, sizeof text);
    }
}

// `text` between quotes as the library writes it. The ASCII bytes are written here: runs of those
// it writes as they are copied, the others escaped as it escapes them. For each run of the other
// bytes (UTF-8, whole or broken) the text up to the next space of `wide` is written, where the
// library's escaping of those runs is (dump_long_string). Without `wide`, false at the first
// such run, with part of the text written.
bool write_string(std::string& out, std::string_view text, std::string_view* wide) {
    const std::size_t n = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    out += '"';
    std::size_t i = 0;
    while (i < n) {
        const std::size_t as_is = as_is_run(bytes + i, n - i);
        out.append(text.data() + i, as_is);
        i += as_is;
        if (i == n) break;
        if (bytes[i] < 0x80) {
            append_ascii_escape(out, bytes[i++]);
            continue;
        }
        if (wide == nullptr) return false;
        while (i < n && bytes[i] >= 0x80)
            ++i;
        const std::size_t space = std::min(wide->find(' '), wide->size());
        out.append(wide->data(), space);
        wide->remove_prefix(std::min(space + 1, wide->size()));
    }
    out += '"';
    return true;
}

// A long string as the library writes it (write_string), nearly always ASCII alone and written in
// one pass. Otherwise its runs of bytes from 0x80 on go through the library's escaping in one
// string, joined by single spaces: an ASCII byte ends an unfinished sequence the same way
// whichever it is, and no byte the library writes for those runs is a space, so the escaped runs
// split at the spaces are what it writes for each in place.
void dump_long_string(std::string& out, const std::string& text) {
    const std::size_t at = out.size();
    const std::size_t n = text.size();
    // Room for a line's escape every 32 bytes; more grows the text once.
    out.reserve(at + n + n / 32 + 2);
    if (write_string(out, text, nullptr)) return;
    out.resize(at);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string others;
    for (std::size_t i = ascii_run(bytes, n); i < n; i += ascii_run(bytes + i, n - i)) {
        if (!others.empty()) others += ' ';
        const std::size_t start = i;
        while (i < n && bytes[i] >= 0x80)
            ++i;
        others.append(text, start, i - start);
    }
    std::string escaped;
    dump_value_to(escaped, Value(std::move(others)));
    // Between its quotes.
    std::string_view wide = std::string_view(escaped).substr(1, escaped.size() - 2);
    write_string(out, text, &wide);
}

}  // namespace

void dump_to(std::string& out, const Value& v) {
    if (is_long_string(v)) {
        dump_long_string(out, v.get_ref<const std::string&>());
        return;
    }
    if (!v.is_object() || std::none_of(v.begin(), v.end(), is_long_string)) {
        dump_value_to(out, v);
        return;
    }
    // An answer with a long text: its members one by one, as the library writes an object.
    out += '{';
    bool first = true;
    for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        dump_value_to(out, Value(key));
        out += ':';
        if (is_long_string(member)) {
            dump_long_string(out, member.get_ref<const std::string&>());
        } else {
            dump_value_to(out, member);
        }
    }
    out += '}';
}
std::string dump_pretty(const Value& v) {
    return dump_impl(v, 2);
}
std::string dump_pretty(const Ordered& v) {
    return dump_impl(v, 2);
}

std::optional<std::int64_t> to_int64(const Value& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace quorvel::core::json
