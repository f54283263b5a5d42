#pragma once
// Base64 and base64url (RFC 4648).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

std::string base64_encode(std::span<const std::uint8_t> bytes, bool pad = true);
std::string base64_encode(std::string_view bytes, bool pad = true);
std::string base64url_encode(std::span<const std::uint8_t> bytes, bool pad = false);
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Padding is optional; any other character outside the alphabet gives nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace quorvel::core
