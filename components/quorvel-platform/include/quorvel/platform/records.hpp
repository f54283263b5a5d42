#pragma once
// The plain records that cross from the platform layer to the rest of the agent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

// A window handle carried as a pointer-sized integer; never dereferenced outside the layer.
using WindowHandle = std::uintptr_t;

// What a segment is about: executable name, display name and an optional web host.
struct AppIdentity {
    std::string exe_name;
    std::string display_name;
    std::optional<std::string> host;

    friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

// One observed foreground or title change. The first three fields form the AppIdentity.
struct ForegroundChange {
    std::string exe_name;
    std::string display_name;
    std::optional<std::string> host;
    std::string title;
    std::optional<std::string> url;
    std::int64_t at = 0;
    WindowHandle hwnd = 0;
    std::uint8_t title_from = 0;

    AppIdentity app() const { return AppIdentity{exe_name, display_name, host}; }
    friend bool operator==(const ForegroundChange&, const ForegroundChange&) = default;
};

enum class ProbeKind : std::uint8_t {
    AddressBar = 0,
    Document = 1,
    ShellWindow = 2,
    OutlookSelection = 3,
};

struct ScreenLine {
    std::string text;
    std::uint32_t top = 0;
    std::uint32_t height = 0;

    friend bool operator==(const ScreenLine&, const ScreenLine&) = default;
};

// Lines recognised on screen, top to bottom; an empty list means the image had no text.
using ScreenText = std::vector<ScreenLine>;

// Session event codes queued for the capture loop. 4 and 5 share the code space but the
// platform never produces them.
namespace session_event {
inline constexpr std::uint8_t Lock = 0;
inline constexpr std::uint8_t Unlock = 1;
inline constexpr std::uint8_t Suspend = 2;
inline constexpr std::uint8_t Resume = 3;
inline constexpr std::uint8_t SessionEnd = 6;
}  // namespace session_event

// Tray menu commands (0 open, 1 the state item, 2 quit) and the tray status byte
// (0 recording, 1 paused, 2 manual mode, 3 not signed in).
using TrayCommand = std::uint8_t;
using TrayStatus = std::uint8_t;

}  // namespace quorvel::platform
