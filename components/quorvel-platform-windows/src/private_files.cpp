#include "quorvel/platform/private_files.hpp"

namespace quorvel::platform::private_files {

// The data folder lies under the user's profile and is made with the default security of
// CreateDirectoryW, as are the store (SQLite's CreateFileW) and the logs: each inherits the
// profile's access list, which admits the user, SYSTEM and the administrators and nobody else.
PResult<> make_folder_private(const std::filesystem::path&) {
    return {};
}

PResult<> make_file_private(const std::filesystem::path&, Missing) {
    return {};
}

// SQLite opens the store's files without letting them be deleted or renamed over while open.
PResult<std::optional<FileIdentity>> file_identity(const std::filesystem::path&) {
    return core::fail(PlatformError::unsupported());
}

}  // namespace quorvel::platform::private_files
