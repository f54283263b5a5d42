#pragma once
// The Linux stand-in of the platform layer: a Unix-domain socket endpoint, start at logon by an
// XDG autostart entry, the time zone from TZ or /etc/localtime, and null capture sources.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/platform/services.hpp"
#include "quorvel/platform/session.hpp"

namespace quorvel::platform_posix {

using platform::PResult;

// The longest socket path that can be bound: the address holds 108 bytes with the final NUL.
inline constexpr std::size_t kMaxSocketPath = 107;
// "the socket path is longer than 107 bytes"
std::string socket_path_too_long();

// Reads an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The agent's socket path for a user: $XDG_RUNTIME_DIR/quorvel/agent.sock when that is an
// absolute path, else run/agent.sock in the data directory (QUORVEL_DATA_DIR,
// LOCALAPPDATA/Keswyn/Quorvel, XDG_DATA_HOME/quorvel, HOME/.local/share/quorvel; empty values
// count as unset). A path too long to bind gives way to $HOME/.quorvel/<name>.sock, a folder no
// other user can make first, where the name is the first 16 hex digits of the SHA-256 of the long
// path (made absolute, links resolved as far as it exists); when that is too long as well, the
// long path stays and binding it fails with the reason.
PResult<std::string> endpoint_path(const EnvLookup& env);

// Whether XDG_RUNTIME_DIR, when it decides the endpoint (set to an absolute path), is a folder of
// this user's: a refusal naming it when it is missing, not a folder or another user's. Nothing is
// made in its place, whatever the length of the socket's path.
PResult<> usable_runtime_folder(const EnvLookup& env);

// Start at logon: a ".desktop" entry in the XDG autostart folder. With a data directory, the
// entry starts the program with QUORVEL_DATA_DIR set to it, so the agent started at logon opens
// the same store as the one that registered it.
class XdgAutostart final : public platform::Autostart {
  public:
    XdgAutostart(std::filesystem::path folder, std::string program,
                 std::optional<std::string> data_dir = std::nullopt);
    // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), the running program and the data
    // directory made absolute.
    static PResult<std::unique_ptr<XdgAutostart>> for_current_user(
        const std::filesystem::path& data_dir);

    PResult<bool> is_enabled() override;
    PResult<> set_enabled(bool on) override;
    std::filesystem::path entry_path() const { return folder_ / "quorvel.desktop"; }

  private:
    std::filesystem::path folder_;
    std::string program_;
    std::optional<std::string> data_dir_;
};

// The desktop-entry form of a program path: quoted, with the reserved characters escaped.
std::string desktop_exec_quote(std::string_view path);

// The IANA name from a TZ value (":Europe/Berlin", a zoneinfo path) or else from the target
// of the /etc/localtime link.
std::optional<std::string> time_zone_from(std::optional<std::string_view> tz,
                                          const std::filesystem::path& localtime);

// Removes the endpoint's socket this process bound, while its path still names that very socket:
// a stop leaves no socket behind, and never takes away one that another agent made since.
void remove_endpoint();

// SIGTERM, SIGINT and SIGHUP begin the session's end (the agent's stop begins), raise session
// event 6 through the end-of-session handshake, then run the session's end (the agent's stop)
// and remove the endpoint's socket; `stopped` runs afterwards (by default the signal's own
// action ends the process).
void install_stop_signals(platform::Sender<platform::WatchEvent> events,
                          std::shared_ptr<platform::EndSession> end_session,
                          std::function<void(int signal)> stopped = nullptr);

}  // namespace quorvel::platform_posix
