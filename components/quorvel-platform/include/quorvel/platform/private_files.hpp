#pragma once
// Files and folders that only the user may read: the data folder, the store and the logs hold
// window titles and sites. Implemented by the native component (link `quorvel-platform-native`).
#include <cstdint>
#include <filesystem>
#include <optional>

#include "quorvel/platform/error.hpp"

namespace quorvel::platform::private_files {

// A failure carries the reason alone; the caller names the path: the system's message, or for a
// path that must not be used (a symbolic link, another user's, not of the kind asked for) a
// sentence such as "belongs to another user (uid 1001); refusing to use it".

// Brings a folder the user owns to owner-only access (0700 on POSIX). On Windows a folder under
// the user's profile inherits the profile's access list, which already keeps other users out:
// nothing to do.
PResult<> make_folder_private(const std::filesystem::path& dir);

enum class Missing { Create, Skip };

// Brings a file the user owns to owner-only access (0600 on POSIX); a missing file is created
// empty with that access, never through a link, or left missing. Created first, the store's file
// gives its mode to the "-wal" and "-shm" files SQLite makes beside it. Nothing to do on
// Windows, as above.
PResult<> make_file_private(const std::filesystem::path& file, Missing missing);

// Which file a path names now, as the system tells files apart: a device and a number there. None
// when nothing is at the path; an error when it cannot be looked at. Windows never lets an open
// file of the store be deleted or replaced, and there it is unsupported.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
PResult<std::optional<FileIdentity>> file_identity(const std::filesystem::path& path);

}  // namespace quorvel::platform::private_files
