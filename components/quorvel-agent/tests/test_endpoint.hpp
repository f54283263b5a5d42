#pragma once
// An endpoint name of this user that no other test uses, made from a test's own folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::agent::testing {

std::string test_endpoint(const std::filesystem::path& dir, std::string_view tag);

}  // namespace quorvel::agent::testing
