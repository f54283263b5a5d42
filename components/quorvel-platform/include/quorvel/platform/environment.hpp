#pragma once
// What the process learns from its surroundings: environment variables, the user's folders and
// its own path. Implemented by the native component (link `quorvel-platform-native`).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform::environment {

// An environment variable as UTF-8 text: none when unset or not valid Unicode; an empty value
// is returned as empty.
std::optional<std::string> read_env(const char* name);

// The current user's local application-data folder from the shell; none where the system has
// no such service.
std::optional<std::filesystem::path> local_app_data_dir();

// The running program's own path; none when the system will not tell.
std::optional<std::filesystem::path> current_exe();

// The text as one argument of a command line typed into the user's usual shell: between double
// quotes on Windows, between single quotes on POSIX (where double quotes still expand `$`).
std::string shell_argument(std::string_view text);

}  // namespace quorvel::platform::environment
