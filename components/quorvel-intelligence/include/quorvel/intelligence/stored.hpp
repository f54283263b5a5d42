#pragma once
// The stored JSON text of a matcher: what `matcher_json` columns keep and the pipe carries as
// `matcher`. The reader also takes the legacy keys of the older matcher shape.
#include <string>
#include <string_view>

#include "quorvel/core/result.hpp"
#include "quorvel/intelligence/error.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::intelligence {

struct Stored {
    // Compact, keys in declared order; `caseSensitive` and `any` only when true.
    static core::Result<std::string, Error> to_json(const Matcher& matcher);
    // An object or a positional array; unknown keys skipped, duplicates and trailing text refused.
    static core::Result<Matcher, Error> from_json(std::string_view text);
    // One line from an already parsed JSON value (object or positional array).
    static core::Result<Line, Error> line_from_value(const core::json::Value& value);
};

}  // namespace quorvel::intelligence
