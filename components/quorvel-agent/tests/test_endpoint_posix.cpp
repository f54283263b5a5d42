#include "test_endpoint.hpp"

namespace quorvel::agent::testing {

// A socket in the folder itself.
std::string test_endpoint(const std::filesystem::path& dir, std::string_view tag) {
    return (dir / (std::string(tag) + ".sock")).string();
}

}  // namespace quorvel::agent::testing
