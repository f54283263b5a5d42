#include "quorvel/platform/console.hpp"

#include <csignal>

namespace quorvel::platform::console {

void use_binary_stdio() {
    // The streams are binary already. A reader that went away must show up as a write error
    // (EPIPE), not as SIGPIPE ending the process without a word.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quorvel::platform::console
