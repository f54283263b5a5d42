#pragma once
// Unicode text helpers over UTF-8 strings. Character classes follow the Unicode properties
// (Alphabetic, Numeric, White_Space); case mapping is the full mapping of the Unicode data.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core::text {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Decodes the scalar starting at byte `pos`, moving `pos` past it. Ill-formed bytes decode as
// U+FFFD one byte at a time. Returns nullopt at the end.
std::optional<char32_t> next_char(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);

bool is_white_space(char32_t c);  // the Unicode White_Space property
bool is_alphabetic(char32_t c);   // the Unicode Alphabetic property
bool is_numeric(char32_t c);      // general categories Nd, Nl and No
bool is_alphanumeric(char32_t c);
bool is_lowercase(char32_t c);  // the Unicode Lowercase property
bool is_uppercase(char32_t c);  // the Unicode Uppercase property

// Full lower-case mapping: U+0130 becomes "i̇" and a final capital sigma becomes "ς".
std::string to_lower(std::string_view s);
// Full upper-case mapping ("ß" becomes "SS").
std::string to_upper(std::string_view s);
// The first character upper-cased (full mapping), the rest unchanged.
std::string capitalize_first(std::string_view s);

// White space as defined by is_white_space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Runs of white space become one space; leading and trailing white space is dropped.
std::string collapse_spaces(std::string_view s);
// The folded form of a name typed by a person: collapse_spaces, then to_lower.
std::string fold(std::string_view s);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// The first `max_chars` scalar values of `s`.
std::string take_chars(std::string_view s, std::size_t max_chars);
// `s` when it has at most `max_chars` scalar values; otherwise its first `max_chars - 1`
// followed by U+2026, so the result has `max_chars` scalar values.
std::string cut_with_ellipsis(std::string_view s, std::size_t max_chars);

}  // namespace quorvel::core::text
