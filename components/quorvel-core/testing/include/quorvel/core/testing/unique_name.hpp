#pragma once
// Names for things a test makes outside its own process: folders, pipes.
#include <string>
#include <string_view>

namespace quorvel::core::testing {

// `prefix` followed by eight random hex digits: a name that another test program running at
// the same time is unlikely to pick. Whoever creates the thing still checks that it is new.
std::string unique_name(std::string_view prefix);

}  // namespace quorvel::core::testing
