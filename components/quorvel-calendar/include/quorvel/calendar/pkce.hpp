#pragma once
// PKCE (RFC 7636, method S256) and the state value of one connection attempt.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::calendar::pkce {

// base64url without "=" padding.
std::string base64url(std::span<const std::uint8_t> bytes);

// base64url of the SHA-256 of the verifier's text.
std::string challenge_for(std::string_view verifier);

struct Values {
    std::string verifier;   // 32 random bytes: 43 characters
    std::string challenge;  // 43 characters
    std::string state;      // 16 further random bytes: 22 characters
};

// From the system's secure random source; a failing source ends the process.
Values generate();

// Ends the process: "the system random number generator failed".
[[noreturn]] void rng_failed();

}  // namespace quorvel::calendar::pkce
