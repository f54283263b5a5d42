/*
 * Writes and removes a desktop entry that starts the program at logon, and reads an IANA time zone
 * name from a TZ value or from the target of the localtime link. set_enabled builds the Exec line
 * with desktop_exec_quote, puts an env assignment of the data directory in front when there is
 * one, writes the entry to a temporary file in the autostart folder and renames it over the entry,
 * so the entry is replaced in one step. time_zone_from tries the TZ value first and falls back to
 * the link; both go through after_zoneinfo and iana_like.
 */
#include <cstdlib>
#include <fstream>

#include "quorvel/platform_posix/posix.hpp"

namespace quorvel::platform_posix {

using platform::PlatformError;

std::string desktop_exec_quote(std::string_view path) {
    // Inside a quoted Exec argument these take a backslash, and the backslash itself is then
    // escaped again by the string rules of the file; "%" would start a field code.
    std::string out = "\"";
    for (char c : path) {
        switch (c) {
            case '"':
            case '`':
            case '$':
                // A quote becomes two backslashes and the quote in the file: a"b is written as
                // "a\\"b", which the string rules read as a\"b and the quoting rules as a"b.
                out += "\\\\";
                out += c;
                break;
            case '\\':
                // One backslash is written as four: the string rules leave two, and unquoting
                // leaves one.
                out += "\\\\\\\\";
                break;
            case '%':
                // Doubling gives a literal percent sign in place of a field code.
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

XdgAutostart::XdgAutostart(std::filesystem::path folder, std::string program,
                           std::optional<std::string> data_dir)
    : folder_(std::move(folder)), program_(std::move(program)), data_dir_(std::move(data_dir)) {}

PResult<std::unique_ptr<XdgAutostart>> XdgAutostart::for_current_user(
    const std::filesystem::path& data_dir) {
    std::filesystem::path config;
    // Only an absolute XDG_CONFIG_HOME is taken; a relative or empty one falls back to
    // HOME/.config.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
        config = x;
    } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
        config = std::filesystem::path(h) / ".config";
    } else {
        return core::fail(
            PlatformError::failed("no autostart folder: set XDG_CONFIG_HOME or HOME"));
    }
    std::error_code ec;
    // On Linux this link names the running binary, so the entry gets an absolute path even when
    // the program was started through a relative one.
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail(PlatformError::failed("current_exe: " + ec.message()));
    // A logon session starts in another folder: a relative data directory would move.
    auto dir = std::filesystem::absolute(data_dir, ec);
    if (ec) return core::fail(PlatformError::failed("data directory: " + ec.message()));
    return std::make_unique<XdgAutostart>(config / "autostart", program.string(), dir.string());
}

PResult<bool> XdgAutostart::is_enabled() {
    std::error_code ec;
    // A missing entry or folder gives false without an error; only a failure to look, such as a
    // denied permission, is refused.
    const bool present = std::filesystem::exists(entry_path(), ec);
    if (ec) return core::fail(PlatformError::refused("open autostart entry: " + ec.message()));
    // Any entry under our name counts as on, whatever it holds.
    return present;
}

PResult<> XdgAutostart::set_enabled(bool on) {
    std::error_code ec;
    if (!on) {
        // Removing an entry that is not there is not an error, so turning it off twice succeeds.
        std::filesystem::remove(entry_path(), ec);
        if (ec) return core::fail(PlatformError::failed("delete autostart entry: " + ec.message()));
        return {};
    }
    // A line break would end the Exec key early and let the rest read as another key, so such a
    // path is refused rather than escaped.
    if (program_.find_first_of("\r\n") != std::string::npos) {
        return core::fail(PlatformError::failed("current_exe: the path holds a line break"));
    }
    std::string exec = desktop_exec_quote(program_);
    if (data_dir_) {
        if (data_dir_->find_first_of("\r\n") != std::string::npos) {
            return core::fail(PlatformError::failed("data directory: the path holds a line break"));
        }
        // For a data directory /d and program /p this gives Exec=env "QUORVEL_DATA_DIR=/d" "/p",
        // which keeps a directory with spaces as a single argument.
        exec = "env " + desktop_exec_quote("QUORVEL_DATA_DIR=" + *data_dir_) + " " + exec;
    }
    std::filesystem::create_directories(folder_, ec);
    if (ec) return core::fail(PlatformError::refused("create autostart folder: " + ec.message()));
    const auto temp = folder_ / ".quorvel.desktop.tmp";
    {
        // Truncating clears a temporary file left behind by an earlier failed write.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=" << exec
            << "\nX-GNOME-Autostart-enabled=true\n";
        out.close();
        // After close, the stream's state covers failures to open, to write and to flush.
        if (!out) {
            std::filesystem::remove(temp, ec);
            return core::fail(
                PlatformError::failed("set autostart entry: could not write " + temp.string()));
        }
    }
    // Renaming within the same folder replaces the entry in one step, so no half-written entry is
    // ever at its path.
    std::filesystem::rename(temp, entry_path(), ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return core::fail(PlatformError::failed("set autostart entry: " + ec.message()));
    }
    return {};
}

namespace {
// Requires a leading letter, only name characters, and no ".." so the name cannot climb out of a
// zoneinfo tree: "Europe/Berlin" passes, "A/../b" fails.
bool iana_like(std::string_view name) {
    if (name.empty()) return false;
    const char first = name.front();
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return name.find("..") == std::string_view::npos;
}

std::optional<std::string> after_zoneinfo(std::string_view path) {
    constexpr std::string_view marker = "zoneinfo/";
    // The last marker counts: /usr/share/zoneinfo/posix/Europe/Berlin gives posix/Europe/Berlin,
    // and the prefix is then stripped to Europe/Berlin.
    const auto at = path.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto name = path.substr(at + marker.size());
    // The "posix/" and "right/" trees hold the same zones under the same names.
    for (std::string_view tree : {"posix/", "right/"}) {
        if (name.starts_with(tree)) name.remove_prefix(tree.size());
    }
    if (!iana_like(name)) return std::nullopt;
    return std::string(name);
}
}  // namespace

std::optional<std::string> time_zone_from(std::optional<std::string_view> tz,
                                          const std::filesystem::path& localtime) {
    if (tz && !tz->empty()) {
        std::string_view value = *tz;
        // ":Europe/Berlin" becomes "Europe/Berlin" before either test.
        if (value.front() == ':') value.remove_prefix(1);
        if (auto name = after_zoneinfo(value)) return name;
        // A bare name is taken only when it is not an absolute path; an absolute path without
        // zoneinfo/ in it falls through to the link.
        if (!value.empty() && value.front() != '/' && iana_like(value)) return std::string(value);
    }
    std::error_code ec;
    // A localtime that is a copy rather than a link fails here and gives none.
    const auto target = std::filesystem::read_symlink(localtime, ec);
    if (ec) return std::nullopt;
    return after_zoneinfo(target.string());
}

}  // namespace quorvel::platform_posix
