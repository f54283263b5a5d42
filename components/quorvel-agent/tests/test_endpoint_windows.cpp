#include "test_endpoint.hpp"

namespace quorvel::agent::testing {

// A pipe named after the folder, whose name is already unique.
std::string test_endpoint(const std::filesystem::path& dir, std::string_view tag) {
    return "\\\\.\\pipe\\quorvel-test-" + dir.filename().string() + "-" + std::string(tag);
}

}  // namespace quorvel::agent::testing
