/*
 * Gives tests one way to fill every derived Context field from a raw exe, display name, title and
 * host, so rules see the same normalised forms in each test.
 */
#pragma once
// Builds a Context the way the timeline's feature builder does.
#include <optional>
#include <string>

#include "quorvel/core/text.hpp"
#include "quorvel/intelligence/features.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::intelligence::testing {

// exe is kept as given next to a lower-case copy, and the display name is trimmed before being
// lower-cased. Title words come from the raw title, but title and title_lower from its collapsed
// form. The host is only lower-cased, so an empty string stays a present empty host. The default
// instant is a fixed millisecond value that tests can bound periods against.
inline Context make_context(std::string exe, std::string display, std::string title,
                            std::optional<std::string> host = std::nullopt,
                            std::optional<std::int64_t> instant = 1'700'000'000'000) {
    namespace text = core::text;
    Context c;
    c.instant = instant;
    c.exe_lower = text::to_lower(exe);
    c.exe = std::move(exe);
    c.display = std::string(text::trim(display));
    c.display_lower = text::to_lower(c.display);
    c.title_words = title_words(title);
    c.title = collapse_spaces(title);
    c.title_lower = text::to_lower(c.title);
    if (host) c.host = text::to_lower(*host);
    return c;
}

}  // namespace quorvel::intelligence::testing
