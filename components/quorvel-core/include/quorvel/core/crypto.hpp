#pragma once
// SHA-256 and secure random bytes from the operating system's crypto library.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/core/result.hpp"

namespace quorvel::core {

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
inline Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Fills `out` from the system's secure random source.
Res<> secure_random_bytes(std::span<std::uint8_t> out);

std::string to_hex(std::span<const std::uint8_t> bytes);  // lower case

}  // namespace quorvel::core
