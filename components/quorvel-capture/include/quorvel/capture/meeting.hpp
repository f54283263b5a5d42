#pragma once
// Whether a window belongs to a video-meeting program or a meeting website.
#include <array>
#include <optional>
#include <string_view>

namespace quorvel::capture::meeting {

// Compared with the ASCII-lower-cased exe name.
inline constexpr std::array<std::string_view, 11> kPrograms = {
    "ms-teams.exe",        "teams.exe", "zoom.exe",     "cpthost.exe", "webex.exe",
    "ciscowebexstart.exe", "atmgr.exe", "webexmta.exe", "skype.exe",   "lync.exe",
    "gotomeeting.exe",
};

// Google Meet, Microsoft Teams (business and personal), Zoom, Webex, Whereby and Jitsi Meet.
inline constexpr std::array<std::string_view, 7> kHosts = {
    "meet.google.com", "teams.microsoft.com", "teams.live.com", "zoom.us",
    "webex.com",       "whereby.com",         "meet.jit.si",
};

// True when `host` is `domain` or a subdomain of it.
bool host_matches(std::string_view host, std::string_view domain);

// A meeting program by exe name, or a browser on a meeting host.
bool is_meeting(std::string_view exe_name, const std::optional<std::string_view>& host);

}  // namespace quorvel::capture::meeting
