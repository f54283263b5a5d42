#pragma once
// Program names as the watcher and AppInfo report them.
#include <string>
#include <string_view>

namespace quorvel::platform::process {

// The text after the last "\" or "/", or the whole path when it has neither.
std::string file_name(std::string_view path);
// The display name of an executable: the fixed table (ASCII case ignored), else the name
// without a lower-case ".exe" and with its first character upper-cased.
std::string display_name(std::string_view exe_name);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace quorvel::platform::process
