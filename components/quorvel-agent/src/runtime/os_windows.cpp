#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
// windows.h first: the other Windows headers need its macros (EXTERN_C).
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <stdlib.h>

#include "quorvel/agent/main.hpp"

namespace quorvel::agent {

std::optional<std::string> read_env(const char* name) {
    std::wstring wname;
    for (const char* p = name; *p; ++p)
        wname.push_back(static_cast<wchar_t>(*p));
    const wchar_t* v = _wgetenv(wname.c_str());
    if (!v) return std::nullopt;
    if (!*v) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, v, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;  // unpaired surrogates: not Unicode
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, v, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::optional<std::filesystem::path> local_app_data_dir() {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && raw) out = std::filesystem::path(raw);
    CoTaskMemFree(raw);
    return out;
}

std::optional<std::filesystem::path> current_exe() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() > 32'768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

const char* capture_platform_text() {
    return "windows: real capture";
}

}  // namespace quorvel::agent
