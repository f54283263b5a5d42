// The file watch on inotify: one watch on the folder for what is made, deleted, moved or has its
// attributes changed there, and one on each file whose writes count, which follows that file
// (not its path) and is put again on whatever stands at the path after a change. A writer's log
// left out of those is written at every commit without a wake.
#include <sys/inotify.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "inotify.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/file_watch.hpp"

namespace quorvel::platform_posix {

namespace {

using platform::PlatformError;
using platform::PResult;

constexpr std::uint32_t kFolder = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kWritten = IN_MODIFY | IN_DONT_FOLLOW;

class InotifyWatch final : public platform::FileWatch {
  public:
    InotifyWatch(asio::any_io_executor executor, platform::WatchedFiles files)
        : files_(std::move(files)), stream_(std::move(executor)) {}

    // The instance and the folder's watch; the system's reason when either cannot be had.
    std::error_code start() {
        if (auto ec = open_inotify(stream_)) return ec;
        folder_ = ::inotify_add_watch(stream_.native_handle(), files_.folder.c_str(), kFolder);
        if (folder_ < 0) return {errno, std::generic_category()};
        watch_written();
        return {};
    }

    asio::awaitable<PResult<>> changed() override {
        for (;;) {
            if (take()) co_return PResult<>{};
            if (ended_ || !stream_.is_open()) {
                co_return core::fail(
                    PlatformError::failed("the watch on " + files_.folder.string() + " ended"));
            }
            std::error_code ec;
            co_await stream_.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
            if (ec) ended_ = true;
        }
    }

    bool changed_since() override { return take(); }

    void close() override {
        ended_ = true;
        std::error_code ec;
        stream_.close(ec);
    }

  private:
    // What waits on the instance, read; whether any of it was about a watched file. The folder
    // gone or moved away ends the watch, after this one change.
    bool take() {
        if (!stream_.is_open()) return false;
        bool any = false;
        read_events(stream_.native_handle(), [&](const inotify_event& e) {
            if (e.mask & IN_Q_OVERFLOW) {
                any = true;
            } else if (e.wd == folder_) {
                if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                    ended_ = true;
                    any = true;
                } else if (e.len > 0) {
                    const std::string name(e.name);
                    any = any || std::find(files_.names.begin(), files_.names.end(), name) !=
                                     files_.names.end();
                }
            } else {
                // A written file's own watch: written, cut, or gone (IN_IGNORED).
                any = true;
            }
        });
        if (any) watch_written();
        return any;
    }

    // The written files as they are at their paths now: the watch of one the path still names
    // stays as it is; one missing has none until it is made.
    void watch_written() {
        for (const std::string& name : files_.written) {
            (void)::inotify_add_watch(stream_.native_handle(), (files_.folder / name).c_str(),
                                      kWritten);
        }
    }

    platform::WatchedFiles files_;
    asio::posix::stream_descriptor stream_;
    int folder_ = -1;
    bool ended_ = false;
};

}  // namespace

}  // namespace quorvel::platform_posix

namespace quorvel::platform {

PResult<std::unique_ptr<FileWatch>> watch_files(asio::any_io_executor executor,
                                                WatchedFiles files) {
    const std::string folder = files.folder.string();
    auto watch =
        std::make_unique<platform_posix::InotifyWatch>(std::move(executor), std::move(files));
    if (auto ec = watch->start()) {
        return core::fail(
            PlatformError::failed("cannot watch " + folder + ": " + core::os_error_text(ec)));
    }
    return std::unique_ptr<FileWatch>(std::move(watch));
}

}  // namespace quorvel::platform
