#include "quorvel/agent/runtime/first_run.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "quorvel/agent/runtime/main.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/path.hpp"

namespace quorvel::agent::first_run {

namespace fs = std::filesystem;
namespace log = core::log;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::first_run";

bool inside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

}  // namespace

bool installed(const std::optional<fs::path>& exe, const std::optional<fs::path>& install_dir) {
    if (!exe || !install_dir) return false;
    std::error_code ec;
    const auto exe_canon = fs::canonical(*exe, ec);
    if (ec) return false;
    const auto dir_canon = fs::canonical(*install_dir, ec);
    return !ec && inside(exe_canon, dir_canon);
}

void register_at_logon(const fs::path& data_dir, const std::optional<fs::path>& exe,
                       const std::optional<fs::path>& install_dir, platform::Autostart* autostart) {
    if (!exe) {
        log::warn("quorvel_agent", "not registering at logon: cannot read current_exe",
                  {{"e", "the system did not name the running program"}});
        return;
    }
    std::error_code ec;
    const fs::path marker = data_dir / kMarker;
    if (fs::exists(marker, ec)) return;
    if (!installed(exe, install_dir)) {
        // A program run from where it was built: as meant, nothing to warn of.
        log::info(kTarget, "not registering at logon: this is not the installed executable",
                  {{"exe", core::path_to_utf8(*exe)},
                   {"install_dir", install_dir ? core::path_to_utf8(*install_dir) : "none"}});
        return;
    }
    if (autostart == nullptr) {
        log::warn(kTarget, "could not register to start at logon",
                  {{"e", "not supported on this platform"}});
        return;
    }
    if (auto done = autostart->set_enabled(true); !done) {
        log::warn(kTarget, "could not register to start at logon", {{"e", done.error().display()}});
        return;
    }
    log::info(kTarget, "registered to start at logon");
    errno = 0;
    std::ofstream out(marker, std::ios::trunc);
    if (!out) {
        // The stream keeps no reason of its own; the failed open left the system's in errno.
        const int reason = errno;
        log::warn(kTarget, "registered at logon but could not record it; this will be retried",
                  {{"e", reason != 0 ? core::os_error_text({reason, std::generic_category()})
                                     : std::string("the system gave no reason")},
                   {"path", core::path_to_utf8(marker)}});
    }
}

}  // namespace quorvel::agent::first_run
