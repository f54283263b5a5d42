/*
 * Checks the hashing, random and hex helpers. Digests are compared as lower-case hex, so a fault
 * in either sha256 or to_hex fails the first test, while secure_random_bytes must succeed, write
 * every byte and accept an empty span.
 */
#include "quorvel/core/crypto.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace quorvel::core;

TEST(Sha256, MatchesTheFips180Vectors) {
    EXPECT_EQ(to_hex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes spans many 64-byte blocks, so the multi-block path runs and not just the
    // final padded block.
    std::vector<std::uint8_t> million(1'000'000, 'a');
    EXPECT_EQ(to_hex(sha256(million)),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(SecureRandom, FillsTheWholeBufferWithFreshBytes) {
    std::vector<std::uint8_t> a(4096, 0), b(4096, 0);
    ASSERT_TRUE(secure_random_bytes(a).ok());
    ASSERT_TRUE(secure_random_bytes(b).ok());
    // Both buffers start zeroed, so equal results would mean nothing was written or the source
    // repeats.
    EXPECT_NE(a, b);
    // The last bytes are written too (an all-zero 64-byte tail is practically impossible).
    EXPECT_NE(std::vector<std::uint8_t>(a.end() - 64, a.end()), std::vector<std::uint8_t>(64, 0));
    // An empty span must still report success.
    ASSERT_TRUE(secure_random_bytes({}).ok());
}

TEST(Hex, IsLowerCaseTwoDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa0ff");
    EXPECT_EQ(to_hex({}), "");
}
