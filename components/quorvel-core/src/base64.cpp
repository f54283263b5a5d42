/*
 * Encodes bytes as base64 in the standard or URL alphabet and decodes them back. One encoder and
 * one decoder are shared, taking the alphabet or its reverse lookup table as an argument. Decoding
 * refuses characters outside the alphabet, misplaced padding, impossible lengths and nonzero
 * leftover bits. The lower-case hex writer declared with the digests lives here too.
 */
#include "quorvel/core/base64.hpp"

#include <array>

#include "quorvel/core/crypto.hpp"

namespace quorvel::core {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    // Each started group of three bytes takes four characters, so 4 bytes reserve (4+2)/3*4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes make 24 bits, cut into four 6-bit indices from the high end.
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t n =
            (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    // One leftover byte gives two characters and two give three; padding then fills the quad to
    // four.
    std::size_t rest = in.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{in[i]} << 16;
        if (rest == 2) n |= std::uint32_t{in[i + 1]} << 8;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::array<std::int8_t, 256> reverse_of(const char* alphabet) {
    std::array<std::int8_t, 256> table{};
    // Every byte outside the alphabet keeps -1, which decode treats as refusal.
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text,
                                                const std::array<std::int8_t, 256>& table) {
    // Padding, when present, must bring the text to a whole number of quads.
    std::size_t padding = 0;
    // At most two '=' are stripped, so a third '=' stays in the body and fails the lookup.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string_view body = text.substr(0, text.size() - padding);
    if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
    // A single trailing character carries only 6 bits, too few for a byte, so the encoder never
    // produces such lengths.
    if (body.size() % 4 == 1) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        std::int8_t v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Bits gather six at a time, and whenever eight wait the top byte is emitted. For "QQ" the
        // accumulator holds 16, then 1040 with 12 bits, emitting 1040 >> 4 = 65 and leaving 0.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Bits left over after the last whole byte must be zero, so every input has one encoding.
    if (acc != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, bool pad) {
    return encode(bytes, kStandard, pad);
}
std::string base64_encode(std::string_view bytes, bool pad) {
    return encode(bytes_of(bytes), kStandard, pad);
}
std::string base64url_encode(std::span<const std::uint8_t> bytes, bool pad) {
    return encode(bytes, kUrl, pad);
}
std::string base64url_encode(std::string_view bytes, bool pad) {
    return encode(bytes_of(bytes), kUrl, pad);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // The table is built on the first call and reused by every later one.
    static const auto table = reverse_of(kStandard);
    return decode(text, table);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    static const auto table = reverse_of(kUrl);
    return decode(text, table);
}

// Declared with the digests it is mostly used for; lives here to be shared by both crypto sources.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace quorvel::core
