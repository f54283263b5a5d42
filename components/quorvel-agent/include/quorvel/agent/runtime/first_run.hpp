#pragma once
// Registration to start at logon, once per installation.
#include <filesystem>
#include <optional>

#include "quorvel/platform/services.hpp"

namespace quorvel::agent::first_run {

inline constexpr const char* kMarker = "autostart-initialised";

// Whether the program lies inside the install folder, both made canonical; false without either.
// Only the installed program starts at logon: a copy elsewhere, a build folder's, may be gone or
// changed by the next logon.
bool installed(const std::optional<std::filesystem::path>& exe,
               const std::optional<std::filesystem::path>& install_dir);

// Registers the installed program once: skipped when the marker is in the data directory or
// the program does not lie inside the install folder; the marker is written after success.
void register_at_logon(const std::filesystem::path& data_dir,
                       const std::optional<std::filesystem::path>& exe,
                       const std::optional<std::filesystem::path>& install_dir,
                       platform::Autostart* autostart);

}  // namespace quorvel::agent::first_run
