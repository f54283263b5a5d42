#pragma once
// The one error of the rule engine: a pattern that will not compile, or a stored matcher that
// cannot be read.
#include <cstddef>
#include <string>

#include "quorvel/core/result.hpp"

namespace quorvel::intelligence {

// The compiled-size bound of a `matches` pattern, in bytes.
inline constexpr std::size_t kPatternSizeLimit = 1'048'576;

struct Error {
    enum class Kind {
        Pattern,          // the regular-expression engine's syntax description
        PatternTooLarge,  // compiled size over kPatternSizeLimit
        Json,             // the stored matcher reader's description
    };
    Kind kind = Kind::Json;
    std::string detail;

    static Error pattern(std::string d) { return {Kind::Pattern, std::move(d)}; }
    static Error pattern_too_large() { return {Kind::PatternTooLarge, {}}; }
    static Error json(std::string d) { return {Kind::Json, std::move(d)}; }

    std::string text() const;
    friend bool operator==(const Error&, const Error&) = default;
};

// The component's one conversion to the general error: a rule that cannot be used is refused
// input, with the text above.
core::Error to_core(const Error& e);

}  // namespace quorvel::intelligence
