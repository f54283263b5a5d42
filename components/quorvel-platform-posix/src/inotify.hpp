#pragma once
// An inotify instance read through Asio, as the endpoint's watch and the file watch share it.
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>

namespace quorvel::platform_posix {

// A fresh instance, nonblocking, given to `to`; the system's reason when none can be had (the
// user's limit of instances reached).
inline std::error_code open_inotify(asio::posix::stream_descriptor& to) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    to.assign(fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// Reads every event waiting on the instance, handing each to `each`, without blocking; how many
// there were.
template <class Each>
std::size_t read_events(int fd, Each&& each) {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    std::size_t count = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) return count;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            each(*event);
            ++count;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

}  // namespace quorvel::platform_posix
