#include "quorvel/platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvel::platform::private_files {

namespace {

// The system's reason alone: the caller names the path.
core::Failure<PlatformError> failed() {
    const std::error_code ec(errno, std::generic_category());
    return core::fail(PlatformError::failed(core::os_error_text(ec)));
}

// Removes what the group and others may do with a path of this user's; another user's path
// stays as it is.
PResult<> restrict(const std::filesystem::path& path, const struct stat& st, mode_t mode) {
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == mode) return {};
    if (::chmod(path.c_str(), mode) != 0) return failed();
    return {};
}

}  // namespace

PResult<> make_folder_private(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failed();
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return failed();
    }
    return restrict(dir, st, 0700);
}

PResult<> make_file_private(const std::filesystem::path& file, Missing missing) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return restrict(file, st, 0600);
    if (errno != ENOENT) return failed();
    if (missing == Missing::Skip) return {};
    // O_EXCL: a file that appears meanwhile is not taken over with another's mode.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return make_file_private(file, Missing::Skip);
        return failed();
    }
    ::close(fd);
    return {};
}

}  // namespace quorvel::platform::private_files
