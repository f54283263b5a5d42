#include "same_processor.hpp"

namespace quorvel::agent::testing {

// The Windows test run leaves scheduling to the system.
void share_processor(std::thread&, bool) {}

}  // namespace quorvel::agent::testing
