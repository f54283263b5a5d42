/*
 * Converts between UTF-8 text and filesystem paths through char8_t strings, so the bytes are read
 * as UTF-8 whatever the platform's narrow encoding is.
 */
#include "quorvel/core/path.hpp"

namespace quorvel::core {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace quorvel::core
