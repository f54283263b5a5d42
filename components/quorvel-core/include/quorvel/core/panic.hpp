#pragma once
// Broken invariants end the process at once, without unwinding, after the installed hook ran.
#include <source_location>
#include <string_view>

namespace quorvel::core {

// Receives "file:line: message"; must not return normally into the failing code.
using PanicHook = void (*)(std::string_view description);
void set_panic_hook(PanicHook hook);

[[noreturn]] void fatal(std::string_view what,
                        std::source_location where = std::source_location::current());

}  // namespace quorvel::core
