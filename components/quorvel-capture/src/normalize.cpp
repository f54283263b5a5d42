#include "quorvel/capture/normalize.hpp"

#include <quorvel/core/text.hpp>

namespace quorvel::capture {
namespace {

// Characters that render as nothing but would keep two titles from comparing equal.
bool is_invisible_format(char32_t c) {
    return c == 0x00AD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string normalize(std::string_view text) {
    std::string visible;
    visible.reserve(text.size());
    std::size_t pos = 0;
    while (auto c = core::text::next_char(text, pos)) {
        if (!is_invisible_format(*c)) core::text::append_utf8(visible, *c);
    }
    return core::text::collapse_spaces(visible);
}

}  // namespace quorvel::capture
