/*
 * Makes the PKCE verifier, its S256 challenge and the state value from system random bytes, and
 * stops the program when those bytes cannot be obtained.
 */
#include "quorvel/calendar/pkce.hpp"

#include <array>

#include "quorvel/core/base64.hpp"
#include "quorvel/core/crypto.hpp"
#include "quorvel/core/panic.hpp"

namespace quorvel::calendar::pkce {

std::string base64url(std::span<const std::uint8_t> bytes) {
    return core::base64url_encode(bytes, false);
}

std::string challenge_for(std::string_view verifier) {
    // Hashes the encoded verifier text, not the raw random bytes, as the token request sends the
    // same text as code_verifier.
    return base64url(core::sha256(verifier));
}

Values generate() {
    std::array<std::uint8_t, 32> verifier{};
    std::array<std::uint8_t, 16> state{};
    // Fails on either draw, so no value is ever built from unfilled bytes.
    if (!core::secure_random_bytes(verifier) || !core::secure_random_bytes(state)) rng_failed();
    Values v;
    v.verifier = base64url(verifier);
    v.challenge = challenge_for(v.verifier);
    v.state = base64url(state);
    return v;
}

void rng_failed() {
    core::fatal("the system random number generator failed");
}

}  // namespace quorvel::calendar::pkce
