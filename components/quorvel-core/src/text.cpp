/*
 * Unicode-aware helpers over UTF-8 held in string_view: decoding, classification, case mapping,
 * trimming, space collapsing and length-limited cutting. decode_at is the one decoder; an
 * ill-formed sequence counts as a single byte, reported as U+FFFD and marked invalid, so every
 * loop advances and the case mappers copy such bytes through unchanged. Character properties come
 * from sorted range tables searched by binary search. Lowercasing and uppercasing first look up
 * tables of multi-scalar mappings and otherwise use utf8proc's simple mapping, and a capital sigma
 * is lowercased by its context.
 */
#include "quorvel/core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include <utf8proc.h>

namespace quorvel::core::text {

namespace {

struct Range {
    char32_t lo, hi;
};

struct Special {
    char32_t cp;
    std::uint8_t len;
    char32_t seq[3];
};

#include "unicode_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCapitalSigma = 0x03A3;

// Ranges must be sorted and disjoint: upper_bound finds the first range starting after c, and c is
// inside only if it does not pass the end of the range before that.
bool in(std::span<const Range> table, char32_t c) {
    auto it = std::upper_bound(table.begin(), table.end(), c,
                               [](char32_t v, const Range& r) { return v < r.lo; });
    return it != table.begin() && c <= std::prev(it)->hi;
}

// Returns null when c has no entry; the table must be sorted by cp.
const Special* find_special(std::span<const Special> table, char32_t c) {
    auto it = std::lower_bound(table.begin(), table.end(), c,
                               [](const Special& s, char32_t v) { return s.cp < v; });
    return it != table.end() && it->cp == c ? &*it : nullptr;
}

// One decoded scalar and the bytes it came from; `valid` is false for an ill-formed byte.
struct Decoded {
    char32_t c;
    std::size_t len;
    bool valid;
};

Decoded decode_at(std::string_view s, std::size_t pos) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    // Consumes exactly one byte on failure, so callers always make progress.
    if (n <= 0) return {kReplacement, 1, false};
    return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), true};
}

bool is_cased(char32_t c) {
    return in(kCased, c);
}
bool is_case_ignorable(char32_t c) {
    return in(kCaseIgnorable, c);
}

// Final_Sigma: a cased letter before the sigma (case-ignorable ones skipped) and none after.
bool sigma_is_final(std::string_view s, std::size_t start, std::size_t end) {
    bool cased_before = false;
    {
        // Walk backwards over the scalars before `start`.
        std::size_t pos = start;
        while (pos > 0) {
            std::size_t begin = pos - 1;
            // A scalar is at most four bytes, so at most three continuation bytes are stepped back
            // over.
            while (begin > 0 && pos - begin < 4 &&
                   (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
                --begin;
            }
            Decoded d = decode_at(s, begin);
            // The decoded scalar must end exactly at pos; otherwise the byte found is not the lead
            // of the scalar before pos.
            if (!d.valid || begin + d.len != pos) {
                begin = pos - 1;  // a stray byte stands for itself
                d = {kReplacement, 1, false};
            }
            pos = begin;
            if (is_case_ignorable(d.c)) continue;
            cased_before = is_cased(d.c);
            break;
        }
    }
    if (!cased_before) return false;
    std::size_t pos = end;
    // Going forward, the first scalar that is not case-ignorable must be uncased; reaching the end
    // of the text also makes the sigma final.
    while (pos < s.size()) {
        Decoded d = decode_at(s, pos);
        pos += d.len;
        if (is_case_ignorable(d.c)) continue;
        return !is_cased(d.c);
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        Decoded d = decode_at(s, pos);
        if (!d.valid) return false;
        pos += d.len;
    }
    return true;
}

std::optional<char32_t> next_char(std::string_view s, std::size_t& pos) {
    if (pos >= s.size()) return std::nullopt;
    Decoded d = decode_at(s, pos);
    pos += d.len;
    return d.c;
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values beyond U+10FFFF are written as U+FFFD, so the output stays
    // well-formed.
    if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(c))) c = kReplacement;
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    // Each ill-formed byte becomes one U+FFFD.
    while (auto c = next_char(s, pos))
        out.push_back(*c);
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s)
        append_utf8(out, c);
    return out;
}

bool is_white_space(char32_t c) {
    return in(kWhiteSpace, c);
}
bool is_alphabetic(char32_t c) {
    return in(kAlphabetic, c);
}

bool is_numeric(char32_t c) {
    // utf8proc_category is only asked about values within the Unicode code space.
    if (c > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool is_alphanumeric(char32_t c) {
    return is_alphabetic(c) || is_numeric(c);
}
bool is_lowercase(char32_t c) {
    return in(kLowercase, c);
}
bool is_uppercase(char32_t c) {
    return in(kUppercase, c);
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        Decoded d = decode_at(s, pos);
        if (!d.valid) {
            out.append(s.substr(pos, d.len));  // ill-formed bytes pass through untouched
        } else if (d.c == kCapitalSigma) {
            // U+03C2 at the end of a word, U+03C3 otherwise; e.g. "ΑΣ" gives "ας" but "ΣΑ" gives
            // "σα".
            append_utf8(out, sigma_is_final(s, pos, pos + d.len) ? U'\u03C2' : U'\u03C3');
        } else if (const Special* sp = find_special(kSpecialLower, d.c)) {
            for (std::size_t i = 0; i < sp->len; ++i)
                append_utf8(out, sp->seq[i]);
        } else {
            append_utf8(
                out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.c))));
        }
        pos += d.len;
    }
    return out;
}

namespace {

void append_upper(std::string& out, char32_t c) {
    if (const Special* sp = find_special(kSpecialUpper, c)) {
        for (std::size_t i = 0; i < sp->len; ++i)
            append_utf8(out, sp->seq[i]);
    } else {
        append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    }
}

}  // namespace

std::string to_upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        Decoded d = decode_at(s, pos);
        if (d.valid) {
            append_upper(out, d.c);
        } else {
            out.append(s.substr(pos, d.len));
        }
        pos += d.len;
    }
    return out;
}

std::string capitalize_first(std::string_view s) {
    if (s.empty()) return {};
    Decoded d = decode_at(s, 0);
    if (!d.valid) return std::string(s);
    std::string out;
    // Two spare bytes for an uppercase form longer than the original scalar.
    out.reserve(s.size() + 2);
    append_upper(out, d.c);
    out.append(s.substr(d.len));
    return out;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        Decoded d = decode_at(s, pos);
        if (!d.valid || !is_white_space(d.c)) break;
        pos += d.len;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = 0;  // just past the last scalar that is not white space
    for (std::size_t pos = 0; pos < s.size();) {
        Decoded d = decode_at(s, pos);
        pos += d.len;
        // Ill-formed bytes count as content, so they are never trimmed away.
        if (!d.valid || !is_white_space(d.c)) end = pos;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

std::string collapse_spaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < s.size();) {
        Decoded d = decode_at(s, pos);
        if (d.valid && is_white_space(d.c)) {
            // A run of white space becomes one pending ASCII space, dropped at the start and the
            // end; e.g. " a \t b " gives "a b".
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(s.substr(pos, d.len));
        }
        pos += d.len;
    }
    return out;
}

std::string fold(std::string_view s) {
    return to_lower(collapse_spaces(s));
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Each ill-formed byte counts as one character.
    for (std::size_t pos = 0; pos < s.size(); ++n)
        pos += decode_at(s, pos).len;
    return n;
}

namespace {

// Byte length of the first `max_chars` scalars of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t max_chars) {
    std::size_t pos = 0;
    // Stops early at the end of s, so the result never exceeds s.size().
    for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n)
        pos += decode_at(s, pos).len;
    return pos;
}

}  // namespace

std::string take_chars(std::string_view s, std::size_t max_chars) {
    return std::string(s.substr(0, prefix_bytes(s, max_chars)));
}

std::string cut_with_ellipsis(std::string_view s, std::size_t max_chars) {
    std::size_t keep = prefix_bytes(s, max_chars);
    // Text that already fits is returned whole, with no ellipsis.
    if (keep == s.size()) return std::string(s);
    // With no room even for the ellipsis, text that does not fit becomes empty.
    if (max_chars == 0) return {};
    // One scalar less leaves room for the ellipsis, so the result has max_chars scalars; e.g.
    // "abcdef" with 4 gives "abc…".
    std::string out(s.substr(0, prefix_bytes(s, max_chars - 1)));
    out += "\u2026";
    return out;
}

namespace detail {
// The Unicode version of the generated property tables, checked against utf8proc's in tests.
const char* tables_unicode_version() {
    return kTablesUnicodeVersion;
}
}  // namespace detail

}  // namespace quorvel::core::text
