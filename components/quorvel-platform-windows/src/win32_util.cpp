#include "win.hpp"  // first: the system headers below need it

#include <sddl.h>

#include <cstdio>
#include <vector>

#include <asio/error.hpp>

#include "quorvel/core/text.hpp"
#include "quorvel/platform/ipc.hpp"
#include "win32_util.hpp"

namespace quorvel::platform_windows {

using platform::PlatformError;

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string from_wide(const wchar_t* units, std::size_t count) {
    // Decoded by hand so that lone surrogates become U+FFFD on every Windows version.
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto u = static_cast<char32_t>(units[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            const auto low = static_cast<char32_t>(units[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                core::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        core::text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : u);
    }
    return out;
}

std::string from_wide(std::wstring_view units) {
    return from_wide(units.data(), units.size());
}

namespace {
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) text = from_wide(buffer, n);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}
}  // namespace

std::string hresult_text(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    auto message = system_message(static_cast<DWORD>(hr));
    if (message.empty() && HRESULT_FACILITY(hr) == FACILITY_WIN32) {
        message = system_message(static_cast<DWORD>(HRESULT_CODE(hr)));
    }
    if (message.empty()) return std::string("(") + code + ")";
    return message + " (" + code + ")";
}

std::wstring command_line_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(arg);
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::string system_error_text(DWORD code) {
    return hresult_text(static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu)));
}

std::string io_error_text(DWORD code) {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category())
        return io_error_text(static_cast<DWORD>(ec.value()));
    return core::os_error_text(ec);
}

PResult<std::string> token_user_sid(HANDLE token) {
    DWORD needed = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed == 0 ? sizeof(TOKEN_USER) : needed);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &needed)) {
        return core::fail(
            PlatformError::refused("GetTokenInformation: " + system_error_text(::GetLastError())));
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LocalPtr<wchar_t> text;
    if (!::ConvertSidToStringSidW(user->User.Sid, text.out())) {
        return core::fail(PlatformError::failed("ConvertSidToStringSidW: " +
                                                system_error_text(::GetLastError())));
    }
    return from_wide(std::wstring_view(text.get()));
}

PResult<std::string> process_user_sid(DWORD pid) {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return core::fail(PlatformError::refused("OpenProcess(" + std::to_string(pid) +
                                                 "): " + system_error_text(::GetLastError())));
    }
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
        return core::fail(
            PlatformError::refused("OpenProcessToken: " + system_error_text(::GetLastError())));
    }
    UniqueHandle token(raw);
    return token_user_sid(token.get());
}

PResult<std::wstring> current_exe_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return core::fail(
                PlatformError::failed("current_exe: " + io_error_text(::GetLastError())));
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        // No Windows path is longer than 32,767 units.
        if (buffer.size() > 32'768) {
            return core::fail(PlatformError::failed("current_exe: the path does not fit"));
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool pipe_closed(HANDLE pipe) {
    DWORD available = 0;
    if (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_NO_DATA;
}

std::error_code NormalizePipeErrors::operator()(std::error_code ec) const {
    if (ec.category() == std::system_category() &&
        (ec.value() == ERROR_NO_DATA || ec.value() == ERROR_PIPE_NOT_CONNECTED)) {
        return make_error_code(asio::error::broken_pipe);
    }
    return ec;
}

}  // namespace quorvel::platform_windows

namespace quorvel::platform::ipc {

PResult<std::string> current_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return core::fail(PlatformError::refused(
            "OpenProcessToken: " + platform_windows::system_error_text(::GetLastError())));
    }
    platform_windows::UniqueHandle token(raw);
    return platform_windows::token_user_sid(token.get());
}

PResult<std::string> default_endpoint() {
    auto sid = current_user_sid();
    if (!sid) return core::propagate(sid);
    return pipe_name(sid.value());
}

std::string_view how_to_start_agent() {
    return "open Quorvel from the Start menu (it starts tracking again when it opens)";
}

// The pipe's name follows from the user alone.
std::vector<std::pair<std::string, std::string>> endpoint_environment() {
    return {};
}

}  // namespace quorvel::platform::ipc
