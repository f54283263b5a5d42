#include "win.hpp"  // first: the system headers below need it

#include <wincred.h>

#include "internal.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform_windows {

using platform::PlatformError;

std::string credentials::target_name(std::string_view key) {
    return "Quorvel:" + std::string(key);
}

PResult<std::optional<std::string>> WinCredentialStore::get(std::string_view key) {
    const std::wstring target = to_wide(credentials::target_name(key));
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_NOT_FOUND) return std::optional<std::string>();
        return core::fail(PlatformError::refused("CredRead: " + system_error_text(error)));
    }
    std::string bytes(reinterpret_cast<const char*>(credential->CredentialBlob),
                      credential->CredentialBlobSize);
    ::CredFree(credential);
    // Bytes that are not UTF-8 (written by another program) become U+FFFD.
    std::string text;
    std::size_t pos = 0;
    while (auto c = core::text::next_char(bytes, pos))
        core::text::append_utf8(text, *c);
    return std::optional<std::string>(std::move(text));
}

PResult<> WinCredentialStore::set(std::string_view key, std::string_view value) {
    std::wstring target = to_wide(credentials::target_name(key));
    std::string blob(value);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL ok = ::CredWriteW(&credential, 0);
    const DWORD error = ok ? 0 : ::GetLastError();
    // The secret does not outlive the call in our memory.
    ::SecureZeroMemory(blob.data(), blob.size());
    if (!ok) return core::fail(PlatformError::refused("CredWrite: " + system_error_text(error)));
    return {};
}

PResult<> WinCredentialStore::remove(std::string_view key) {
    const std::wstring target = to_wide(credentials::target_name(key));
    if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_NOT_FOUND) return {};
        return core::fail(PlatformError::refused("CredDelete: " + system_error_text(error)));
    }
    return {};
}

}  // namespace quorvel::platform_windows
