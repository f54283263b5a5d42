/*
 * Reads environment variables and the running executable's path, and quotes text for a POSIX
 * shell. Each reader gives nullopt when there is nothing usable.
 */
#include <cstdlib>

#include "quorvel/core/text.hpp"
#include "quorvel/platform/environment.hpp"

namespace quorvel::platform::environment {

std::optional<std::string> read_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    // A value that is not valid UTF-8 counts as unset.
    if (!core::text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

// Linux has no shell known-folder service.
std::optional<std::filesystem::path> local_app_data_dir() {
    return std::nullopt;
}

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::string shell_argument(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quote, adds an escaped quote and reopens, so it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace quorvel::platform::environment
