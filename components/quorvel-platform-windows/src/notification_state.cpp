#include "win.hpp"  // first: the system headers below need it

#include <shellapi.h>

#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform_windows {

std::optional<int> WinNotificationState::current() {
    QUERY_USER_NOTIFICATION_STATE state{};
    if (FAILED(::SHQueryUserNotificationState(&state))) return std::nullopt;
    return static_cast<int>(state);
}

}  // namespace quorvel::platform_windows
