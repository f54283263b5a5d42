#pragma once
// Strict JSON reading and deterministic writing on nlohmann/json.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvel/core/result.hpp"

namespace quorvel::core::json {

// Objects keep their keys in ascending byte order.
using Value = nlohmann::json;
// Objects keep their keys in the order they were added (records with a fixed field list).
using Ordered = nlohmann::ordered_json;

struct ParseError {
    std::string message;       // e.g. "duplicate key \"a\"", "nesting deeper than 128"
    std::size_t offset = 0;    // byte offset where reading stopped
    std::string text() const;  // message followed by " at byte N"
};

// Text that is not the JSON asked for: refused input, with the text above.
inline Error to_core(const ParseError& e) {
    return Error::invalid_argument(e.text());
}

// A key given a second time in one object: the member's JSON pointer ("/params/arguments/name")
// and the byte offset where the repeat was read.
struct RepeatedKey {
    std::string pointer;
    std::size_t offset = 0;
};

struct ParseOptions {
    std::size_t max_depth = 128;  // arrays and objects nested deeper are refused
    // A UTF-8 byte-order mark before the value is skipped; where the text must be JSON and
    // nothing else (a pipe frame, an MCP line) it is refused.
    bool allow_byte_order_mark = true;
    // When given, a repeated key is not an error: the first value is kept, and the repeat is
    // added here in the order read.
    std::vector<RepeatedKey>* repeated_keys = nullptr;
};

// One JSON value and nothing after it but white space. Duplicate object keys are refused;
// integers stay integers (signed or unsigned), numbers with a fraction or exponent are floats.
Result<Value, ParseError> parse(std::string_view text, ParseOptions options = {});
Result<Ordered, ParseError> parse_ordered(std::string_view text, ParseOptions options = {});

// One JSON value at the start of `text`; `consumed` is the number of bytes it took (leading
// white space included, nothing after the value).
struct Prefix {
    Value value;
    std::size_t consumed = 0;
};
Result<Prefix, ParseError> parse_prefix(std::string_view text, ParseOptions options = {});

// A JSON integer as a signed 64-bit value; none for other values and for unsigned values
// above the signed range.
std::optional<std::int64_t> to_int64(const Value& v);

// Compact text. Invalid UTF-8 inside strings is replaced by U+FFFD; never throws.
std::string dump(const Value& v);
std::string dump(const Ordered& v);
// The same text appended to `out`, with no copy of its own.
void dump_to(std::string& out, const Value& v);
// Indented by two spaces.
std::string dump_pretty(const Value& v);
std::string dump_pretty(const Ordered& v);

}  // namespace quorvel::core::json
