#include "quorvel/platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace quorvel::platform::private_files {

namespace {

// The system's reason alone: the caller names the path.
core::Failure<PlatformError> failed(int error) {
    const std::error_code ec(error, std::generic_category());
    return core::fail(PlatformError::failed(core::os_error_text(ec)));
}

// A path this user must not write through.
core::Failure<PlatformError> refused(std::string why) {
    return core::fail(PlatformError::failed(std::move(why)));
}

// Whoever owns a folder or file decides who may read what is written there: only the user's own
// is used, a link is never followed, and the group and others lose their access.
PResult<> restrict(const std::filesystem::path& path, bool folder, mode_t mode) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(path.c_str(), folder ? flags | O_DIRECTORY : flags);
    const int error = errno;
    struct stat st {};
    if (fd >= 0) {
        if (::fstat(fd, &st) != 0) {
            const int e = errno;
            ::close(fd);
            return failed(e);
        }
    } else if (::lstat(path.c_str(), &st) != 0) {
        return failed(error);
    } else if (!S_ISLNK(st.st_mode) && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
               error != EACCES) {
        return failed(error);
    }
    // Without read access (a mode of the user's own making) the checks go by the path.
    auto done = [fd](PResult<> r) {
        if (fd >= 0) ::close(fd);
        return r;
    };
    if (S_ISLNK(st.st_mode)) return done(refused("is a symbolic link; refusing to use it"));
    if (folder && !S_ISDIR(st.st_mode)) return done(refused("is not a folder"));
    if (!folder && !S_ISREG(st.st_mode)) return done(refused("is not a regular file"));
    if (st.st_uid != ::geteuid()) {
        return done(refused("belongs to another user (uid " + std::to_string(st.st_uid) +
                            "); refusing to use it"));
    }
    // A folder its owner made read-only is the owner's word that nothing is to be written there.
    if (folder && (st.st_mode & S_IWUSR) == 0) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return done(refused(std::string("is read-only (mode ") + octal +
                            "); make it writable for its owner (chmod u+w) or use another folder"));
    }
    if ((st.st_mode & 07777) == mode) return done({});
    const int changed = fd >= 0 ? ::fchmod(fd, mode) : ::chmod(path.c_str(), mode);
    if (changed == 0) return done({});
    const std::error_code ec(errno, std::generic_category());
    return done(refused("could not be made private to its owner (" + core::os_error_text(ec) +
                        "); an immutable folder (lsattr -d) keeps its mode: use another folder"));
}

}  // namespace

PResult<> make_folder_private(const std::filesystem::path& dir) {
    return restrict(dir, true, 0700);
}

PResult<> make_file_private(const std::filesystem::path& file, Missing missing) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) return restrict(file, false, 0600);
    if (errno != ENOENT) return failed(errno);
    if (missing == Missing::Skip) return {};
    // O_EXCL: a file that appears meanwhile is not taken over with another's mode.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return restrict(file, false, 0600);
        return failed(errno);
    }
    ::close(fd);
    return {};
}

PResult<std::optional<FileIdentity>> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT) return std::optional<FileIdentity>();
        return failed(error);
    }
    return std::optional<FileIdentity>(
        FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

}  // namespace quorvel::platform::private_files
