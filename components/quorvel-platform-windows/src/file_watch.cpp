// The file watch on ReadDirectoryChangesW: one read always pending on the folder, completed
// through the io context's completion port, so nothing wakes while nothing changes there. The
// system tells writes by name only, so a write into a file whose writes do not count still
// completes a read (no more often than that file is written), and is then left aside.
#include "win.hpp"  // first: the system headers below need it

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include "quorvel/core/path.hpp"
#include "quorvel/platform/file_watch.hpp"
#include "win32_util.hpp"

namespace quorvel::platform_windows {

namespace {

using platform::PlatformError;

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// What the pending read and the waiter share, on the executor's thread.
struct Watched {
    Watched(const asio::any_io_executor& executor, platform::WatchedFiles f)
        : files(std::move(f)), folder(executor), wake(executor) {}
    platform::WatchedFiles files;
    asio::windows::stream_handle folder;
    // Expires never: cancelled when a change comes or the watch ends.
    asio::steady_timer wake;
    bool pending = false;
    bool ended = false;
    alignas(DWORD) std::array<unsigned char, 16 * 1024> buffer{};

    void told(bool end) {
        pending = pending || !end;
        ended = ended || end;
        wake.cancel();
    }

    static bool listed(const std::vector<std::string>& names, const std::string& name) {
        for (const auto& n : names) {
            if (n == name) return true;
        }
        return false;
    }

    // Whether what the read gave is about a watched file.
    bool concerns(std::size_t bytes) const {
        for (std::size_t at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer.data() + at);
            const std::string name =
                from_wide(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (info->Action == FILE_ACTION_MODIFIED ? listed(files.written, name)
                                                     : listed(files.names, name)) {
                return true;
            }
            if (info->NextEntryOffset == 0) break;
            at += info->NextEntryOffset;
        }
        return false;
    }
};

// Posts the next read. The first is posted as the watch is made, so a change made before the
// io thread runs is told: the system records changes only from a folder's first read on.
void read_changes(const std::shared_ptr<Watched>& w) {
    asio::windows::overlapped_ptr overlapped(
        w->folder.get_executor(), [w](const std::error_code& ec, std::size_t bytes) {
            if (ec.value() == ERROR_NOTIFY_ENUM_DIR) {
                // More changes than the buffer held: which, no one knows.
                w->told(false);
                return read_changes(w);
            }
            if (ec || !w->folder.is_open()) return w->told(true);
            if (bytes == 0 || w->concerns(bytes)) w->told(false);
            // The folder itself deleted or moved away: the system may not say so, while its
            // files going is told, and nothing more is.
            if (::GetFileAttributesW(w->files.folder.wstring().c_str()) ==
                INVALID_FILE_ATTRIBUTES) {
                return w->told(true);
            }
            read_changes(w);
        });
    const BOOL ok = ::ReadDirectoryChangesW(w->folder.native_handle(), w->buffer.data(),
                                            static_cast<DWORD>(w->buffer.size()), FALSE, kFilter,
                                            nullptr, overlapped.get(), nullptr);
    if (ok) {
        overlapped.release();
        return;
    }
    overlapped.complete(std::error_code(static_cast<int>(::GetLastError()), std::system_category()),
                        0);
}

class DirectoryWatch final : public platform::FileWatch {
  public:
    explicit DirectoryWatch(std::shared_ptr<Watched> w) : w_(std::move(w)) { read_changes(w_); }
    ~DirectoryWatch() override { close(); }

    asio::awaitable<PResult<>> changed() override {
        for (;;) {
            if (changed_since()) co_return PResult<>{};
            if (w_->ended) {
                co_return core::fail(
                    PlatformError::failed("the watch on " + w_->files.folder.string() + " ended"));
            }
            std::error_code ec;
            w_->wake.expires_at(asio::steady_timer::time_point::max());
            co_await w_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    bool changed_since() override { return std::exchange(w_->pending, false); }

    void close() override {
        std::error_code ec;
        w_->folder.close(ec);
        w_->told(true);
    }

  private:
    std::shared_ptr<Watched> w_;
};

}  // namespace

}  // namespace quorvel::platform_windows

namespace quorvel::platform {

PResult<std::unique_ptr<FileWatch>> watch_files(asio::any_io_executor executor,
                                                WatchedFiles files) {
    namespace win = platform_windows;
    const std::string folder = core::path_to_utf8(files.folder);
    HANDLE handle =
        ::CreateFileW(files.folder.wstring().c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return core::fail(PlatformError::failed("cannot watch " + folder + ": " +
                                                win::io_error_text(::GetLastError())));
    }
    auto w = std::make_shared<win::Watched>(executor, std::move(files));
    std::error_code ec;
    w->folder.assign(handle, ec);
    if (ec) {
        ::CloseHandle(handle);
        return core::fail(
            PlatformError::failed("cannot watch " + folder + ": " + win::io_error_text(ec)));
    }
    return std::unique_ptr<FileWatch>(std::make_unique<win::DirectoryWatch>(std::move(w)));
}

}  // namespace quorvel::platform
