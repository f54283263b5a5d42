#pragma once
// Files and folders that only the user may read: the data folder, the store and the logs hold
// window titles and sites. Implemented by the native component (link `quorvel-platform-native`).
#include <filesystem>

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

}  // namespace quorvel::platform::private_files
