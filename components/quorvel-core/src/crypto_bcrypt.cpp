// SHA-256 and secure random bytes through BCrypt. This file includes <windows.h> itself, the
// one include of it outside quorvel-platform-windows' win.hpp: core is the lowest component and
// cannot depend on the platform layer, and <bcrypt.h> needs the Windows types before it. Only
// Windows builds compile this file (see CMakeLists.txt).
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "quorvel/core/crypto.hpp"

namespace quorvel::core {

namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// Opening a provider is slow; one handle serves every thread.
BCRYPT_ALG_HANDLE sha256_provider() {
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            fatal("SHA-256 is not available in BCrypt");
        }
        return h;
    }();
    return alg;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest out{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = succeeded(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes a ULONG length, so long inputs go in pieces.
    while (ok && !bytes.empty()) {
        std::size_t n = std::min<std::size_t>(bytes.size(), ULONG_MAX);
        ok = succeeded(
            BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(n), 0));
        bytes = bytes.subspan(n);
    }
    ok = ok && succeeded(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
    if (hash) BCryptDestroyHash(hash);
    if (!ok) fatal("SHA-256 failed in BCrypt");
    return out;
}

Res<> secure_random_bytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        std::size_t n = std::min<std::size_t>(out.size(), ULONG_MAX);
        if (!succeeded(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return fail(Error::internal("the system's secure random source failed"));
        }
        out = out.subspan(n);
    }
    return {};
}

}  // namespace quorvel::core
