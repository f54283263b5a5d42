/*
 * Tests standard and URL-safe Base64 against the RFC 4648 vectors, with and without padding, and
 * checks that malformed or wrong-alphabet text decodes to nullopt.
 */
#include "quorvel/core/base64.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
}  // namespace

TEST(Base64, MatchesTheRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), bytes(plain)) << encoded;
        // Without padding, both ways.
        std::string bare(encoded);
        while (!bare.empty() && bare.back() == '=')
            bare.pop_back();
        EXPECT_EQ(base64_encode(plain, false), bare);
        // Both decoders accept text with or without padding.
        EXPECT_EQ(base64_decode(bare), bytes(plain)) << bare;
        EXPECT_EQ(base64url_encode(plain), bare);
        EXPECT_EQ(base64url_decode(encoded), bytes(plain));
    }
}

TEST(Base64, UrlAlphabetDiffersOnlyInTwoCharacters) {
    const std::uint8_t raw[] = {0xfb, 0xff, 0xbf};
    // The bytes split into the six-bit values 62, 63, 62, 63, the two values where the alphabets
    // differ.
    EXPECT_EQ(base64_encode(raw), "+/+/");
    EXPECT_EQ(base64url_encode(raw), "-_-_");
    // Two bytes give the values 62, 63 and 60; 60 is '8' in both alphabets, followed by one pad.
    EXPECT_EQ(base64url_encode(std::span(raw).first(2), true), "-_8=");
    EXPECT_EQ(base64url_decode("-_-_"), std::vector<std::uint8_t>(raw, raw + 3));
    EXPECT_EQ(base64_decode("-_-_"), std::nullopt);
    EXPECT_EQ(base64url_decode("+/+/"), std::nullopt);
}

TEST(Base64, RefusesMalformedText) {
    for (const char* bad :
         {"Z", "Zg=", "Zg===", "=Zg=", "Zg==Zg==", "Zm9v!", "Zm 9v", "Zh==", "Zm9=", "Zm\n9v"}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
}
