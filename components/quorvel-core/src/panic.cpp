/*
 * Reports an unrecoverable error as "file:line: message" to the installed hook, or to stderr when
 * none is set, then aborts even if the hook returns.
 */
#include "quorvel/core/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::core {

namespace {
// Atomic, so fatal on any thread sees the latest hook set on any other.
std::atomic<PanicHook> g_hook{nullptr};
}

void set_panic_hook(PanicHook hook) {
    g_hook.store(hook);
}

void fatal(std::string_view what, std::source_location where) {
    std::string description = std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                              ": " + std::string(what);
    if (PanicHook hook = g_hook.load()) {
        hook(description);
    } else {
        std::fprintf(stderr, "fatal: %s\n", description.c_str());
    }
    std::abort();
}

}  // namespace quorvel::core
