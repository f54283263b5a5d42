#pragma once
// Paths as UTF-8 text: the form of every log line, error text and setting that names a file.
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::core {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);

}  // namespace quorvel::core
