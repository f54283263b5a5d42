/*
 * SHA-256 digests and secure random bytes through OpenSSL. A hashing failure ends the process
 * through fatal, while a random-source failure is returned as an internal error.
 */
#include <algorithm>
#include <climits>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "quorvel/core/crypto.hpp"

namespace quorvel::core {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    // A reported length other than the digest's size counts as a failure too.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size()) {
        fatal("SHA-256 failed in OpenSSL");
    }
    return out;
}

Res<> secure_random_bytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes an int length.
        std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
            return fail(Error::internal("the system's secure random source failed"));
        }
        out = out.subspan(n);
    }
    return {};
}

}  // namespace quorvel::core
