#include "quorvel/boot/boot.hpp"

#include "quorvel/core/log.hpp"
#include "quorvel/core/panic.hpp"

namespace quorvel::boot {

platform::host::Services start_capture() {
    core::log::info("quorvel_boot", "starting Windows capture");
    auto services = platform::host::start_services();
    // The error already names the thread: "failed to start the WinEvent thread: ...".
    if (!services) core::fatal(services.error().display());
    return std::move(services).value();
}

}  // namespace quorvel::boot
