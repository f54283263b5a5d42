/*
 * A tray with no display. The tooltip and status are only stored, under one mutex, so that another
 * thread can read them back. Notifications go to the info log.
 */
#include "quorvel/platform_posix/tray.hpp"

#include "quorvel/core/log.hpp"

namespace quorvel::platform_posix {

void HeadlessTray::set_tooltip(std::string_view text) {
    std::lock_guard lock(lock_);
    tooltip_ = std::string(text);
}

void HeadlessTray::set_state(platform::TrayStatus status) {
    std::lock_guard lock(lock_);
    state_ = status;
}

// Nothing is shown: the title and the body become fields of one info record under the tray's log
// target.
void HeadlessTray::notify(std::string_view title, std::string_view body) {
    core::log::info("quorvel_platform_posix::tray", "notification",
                    {{"title", title}, {"body", body}});
}

std::string HeadlessTray::tooltip() {
    std::lock_guard lock(lock_);
    return tooltip_;
}

platform::TrayStatus HeadlessTray::state() {
    std::lock_guard lock(lock_);
    return state_;
}

}  // namespace quorvel::platform_posix
