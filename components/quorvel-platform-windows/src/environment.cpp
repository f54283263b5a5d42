#include "win.hpp"  // first: the system headers below need it

#include <knownfolders.h>
#include <shlobj.h>
#include <stdlib.h>

#include "internal.hpp"
#include "quorvel/platform/environment.hpp"

namespace quorvel::platform::environment {

std::optional<std::string> read_env(const char* name) {
    std::wstring wname;
    for (const char* p = name; *p; ++p)
        wname.push_back(static_cast<wchar_t>(*p));
    const wchar_t* v = ::_wgetenv(wname.c_str());
    if (!v) return std::nullopt;
    if (!*v) return std::string();
    const int n =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, v, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;  // unpaired surrogates: not Unicode
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, v, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::optional<std::filesystem::path> local_app_data_dir() {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && raw) out = std::filesystem::path(raw);
    ::CoTaskMemFree(raw);
    return out;
}

std::optional<std::filesystem::path> current_exe() {
    auto path = platform_windows::current_exe_path();
    if (!path) return std::nullopt;
    return std::filesystem::path(std::move(path).value());
}

// A Windows path cannot hold a double quote, so it goes in as it is.
std::string shell_argument(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

}  // namespace quorvel::platform::environment
