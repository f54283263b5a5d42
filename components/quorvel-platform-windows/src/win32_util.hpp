#pragma once
// Small Windows helpers of the whole component, the pipe client included: UTF-16 conversions,
// error texts, owned handles and the user's SID.
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "win.hpp"

#include "quorvel/platform/error.hpp"

namespace quorvel::platform_windows {

using platform::PResult;

// NUL-terminated UTF-16.
std::wstring to_wide(std::string_view text);
// Invalid UTF-16 becomes U+FFFD.
std::string from_wide(const wchar_t* units, std::size_t count);
std::string from_wide(std::wstring_view units);
// One argument as it goes on a command line, so the C runtime's parser reads it back whole:
// quoted when it holds a blank or a quote, with the backslashes before a quote doubled.
std::wstring command_line_argument(std::wstring_view arg);

// The system message followed by the HRESULT: "Access is denied. (0x80070005)".
std::string hresult_text(HRESULT hr);
// A Win32 error code as its HRESULT text.
std::string system_error_text(DWORD code);
// The system message followed by " (os error N)".
std::string io_error_text(DWORD code);
std::string io_error_text(const std::error_code& ec);

// A kernel handle closed on destruction.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return h_; }
    HANDLE release() noexcept { return std::exchange(h_, nullptr); }
    explicit operator bool() const noexcept { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = nullptr) noexcept {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

// Memory from LocalAlloc (SIDs in text form, security descriptors), freed with LocalFree.
template <class T>
class LocalPtr {
  public:
    LocalPtr() = default;
    LocalPtr(const LocalPtr&) = delete;
    LocalPtr& operator=(const LocalPtr&) = delete;
    ~LocalPtr() {
        if (p_ != nullptr) ::LocalFree(p_);
    }
    T* get() const noexcept { return p_; }
    T** out() noexcept { return &p_; }

  private:
    T* p_ = nullptr;
};

// The string SID of the user that a process token belongs to.
PResult<std::string> token_user_sid(HANDLE token);
// The string SID of the user a process runs as.
PResult<std::string> process_user_sid(DWORD pid);

// The running program's path.
PResult<std::wstring> current_exe_path();

// Maps the pipe's "the other end is gone" codes onto what the frame reader expects.
struct NormalizePipeErrors {
    std::error_code operator()(std::error_code ec) const;
};

// Whether the client of a connected pipe instance has closed it; unread data left in the pipe
// counts as not closed.
bool pipe_closed(HANDLE pipe);

// A pipe write takes one buffer; a pipe tells when its other end has closed.
struct PipePeer {
    static constexpr bool gathers = false;
    template <class Handle>
    static bool closed(Handle& pipe) {
        return pipe_closed(pipe.native_handle());
    }
};

}  // namespace quorvel::platform_windows
