// The logon time of the current session, from Remote Desktop Services' session information.
#include "win.hpp"  // first: the system header below needs it

#include <wtsapi32.h>

#include <cstring>

#include "quorvel/platform/host.hpp"

namespace quorvel::platform::host {

std::optional<std::int64_t> session_logon_ms() {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                       WTSSessionInfo, &buffer, &bytes)) {
        return std::nullopt;
    }
    std::optional<std::int64_t> out;
    if (buffer != nullptr && bytes >= sizeof(WTSINFOW)) {
        WTSINFOW info;
        std::memcpy(&info, buffer, sizeof info);
        out = logon_ms_from_file_time(info.LogonTime.QuadPart);
    }
    if (buffer != nullptr) ::WTSFreeMemory(buffer);
    return out;
}

}  // namespace quorvel::platform::host
