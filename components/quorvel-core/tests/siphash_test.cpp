/*
 * Checks SipHasher against known SipHash-2-4 and SipHash-1-3 outputs for the message 00 01 ..
 * under key bytes 00..0f. It also checks that split writes and the integer writers feed the same
 * bytes as one write, and that finish can be called midway without changing the state. fingerprint
 * gives 16 hex characters, and migration_checksum gives a decimal string that changes with each of
 * name, version and SQL text.
 */
#include "quorvel/core/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace quorvel::core;

namespace {

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f
// The key words are read little-endian, so kK0 holds bytes 00..07 with 00 lowest.
constexpr std::uint64_t kK1 = 0x0F0E0D0C0B0A0908ULL;

// Returns 0, 1, 2 up to n-1; the longest message is 63 bytes, so the cast never wraps.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i);
    return v;
}

// Builds the value little-endian, with b[0] lowest, by shifting in from b[7] down to b[0]; the
// vectors list output bytes in that order.
std::uint64_t le(std::array<std::uint8_t, 8> b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b[static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

// The reference implementation's vectors: key 00..0f, message 00 01 .. (n-1), output bytes.
TEST(SipHash, MatchesTheSipHash24ReferenceVectors) {
    struct Vector {
        std::size_t len;
        std::array<std::uint8_t, 8> out;
    };
    const Vector vectors[] = {
        {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
        {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
        {2, {0x5a, 0x4f, 0xa9, 0xd9, 0x09, 0x80, 0x6c, 0x0d}},
        {3, {0x2d, 0x7e, 0xfb, 0xd7, 0x96, 0x66, 0x67, 0x85}},
        {4, {0xb7, 0x87, 0x71, 0x27, 0xe0, 0x94, 0x27, 0xcf}},
        {5, {0x8d, 0xa6, 0x99, 0xcd, 0x64, 0x55, 0x76, 0x18}},
        {6, {0xce, 0xe3, 0xfe, 0x58, 0x6e, 0x46, 0xc9, 0xcb}},
        {7, {0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab}},
        {8, {0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93}},
        {9, {0xb0, 0xe4, 0xa9, 0x0b, 0xdf, 0x82, 0x00, 0x9e}},
        {10, {0xf3, 0xb9, 0xdd, 0x94, 0xc5, 0xbb, 0x5d, 0x7a}},
        {11, {0xa7, 0xad, 0x6b, 0x22, 0x46, 0x2f, 0xb3, 0xf4}},
        {12, {0xfb, 0xe5, 0x0e, 0x86, 0xbc, 0x8f, 0x1e, 0x75}},
        {13, {0x90, 0x3d, 0x84, 0xc0, 0x27, 0x56, 0xea, 0x14}},
        {14, {0xee, 0xf2, 0x7a, 0x8e, 0x90, 0xca, 0x23, 0xf7}},
        {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
        {63, {0x72, 0x45, 0x06, 0xeb, 0x4c, 0x32, 0x8a, 0x95}},
    };
    for (const auto& v : vectors) {
        // The arguments are the compression rounds, the finalization rounds and the two key words.
        SipHasher h(2, 4, kK0, kK1);
        h.write(counting(v.len));
        EXPECT_EQ(h.finish(), le(v.out)) << "length " << v.len;
    }
}

// Made with an independent Python implementation, itself checked against CPython's built-in
// SipHash-1-3 (hash() of bytes under PYTHONHASHSEED=0, zero keys).
TEST(SipHash, MatchesIndependentSipHash13Values) {
    struct Vector {
        std::size_t len;
        std::uint64_t out;
    };
    // Lengths 7, 8, 9, 15 and 16 sit on either side of the 8-byte word boundary, where the
    // handling of leftover bytes changes.
    const Vector vectors[] = {
        {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
        {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
        {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
    };
    for (const auto& v : vectors) {
        SipHasher h(1, 3, kK0, kK1);
        h.write(counting(v.len));
        EXPECT_EQ(h.finish(), v.out) << "length " << v.len;
    }
}

TEST(SipHash, StreamingInPiecesEqualsOneWrite) {
    auto msg = counting(63);
    SipHasher whole(2, 4, kK0, kK1);
    whole.write(msg);
    for (std::size_t split : {0u, 1u, 7u, 8u, 9u, 30u, 62u}) {
        SipHasher parts(2, 4, kK0, kK1);
        // Splits at 1, 7, 8 and 9 straddle a word boundary, so leftover bytes must carry over
        // between writes; 0 and 62 test an empty first or nearly empty second part.
        parts.write(std::span(msg).first(split));
        (void)parts.finish();  // finishing midway must leave the state as it was
        parts.write(std::span(msg).subspan(split));
        // whole.finish() runs on every pass, so this also shows finish leaves whole unchanged.
        EXPECT_EQ(parts.finish(), whole.finish()) << "split at " << split;
    }
    // The integer writers feed the same bytes as a plain write.
    SipHasher a(1, 3), b(1, 3);
    a.write_u8(0xFF);
    // write_u32_le feeds the lowest byte first, so 0x04030201 gives 01 02 03 04, the same as the
    // bytes after 0xFF below.
    a.write_u32_le(0x04030201);
    const std::uint8_t bytes[] = {0xFF, 0x01, 0x02, 0x03, 0x04};
    b.write(bytes);
    EXPECT_EQ(a.finish(), b.finish());
}

TEST(SipHash, FingerprintIsSipHash13OverTheTextAndFF) {
    EXPECT_EQ(fingerprint(""), "30406ea523c53def");
    EXPECT_EQ(fingerprint("hello"), "e037876b880b8ed9");
    EXPECT_EQ(fingerprint("Zo\u00EB \u2014 caf\u00E9"), "2911e526a0e2ac17");
    EXPECT_EQ(fingerprint("12345678"), "40cc4e544a5af2cd");
    EXPECT_EQ(fingerprint("hello").size(), 16u);
}

TEST(SipHash, MigrationChecksumFeedsNameVersionAndSql) {
    // The result is the 64-bit value in decimal, not hex.
    EXPECT_EQ(migration_checksum("initial", 1, "CREATE TABLE t (x INTEGER);\n"),
              "13035064187051578770");
    EXPECT_EQ(migration_checksum("project_colours", 6, "UPDATE projects SET colour = 0;\r\n"),
              "14495634330041570033");
    // Every input counts.
    auto base = migration_checksum("initial", 1, "CREATE TABLE t (x INTEGER);\n");
    EXPECT_NE(migration_checksum("initial", 2, "CREATE TABLE t (x INTEGER);\n"), base);
    // Line endings count: CRLF differs from LF.
    EXPECT_NE(migration_checksum("initial", 1, "CREATE TABLE t (x INTEGER);\r\n"), base);
    // Moving one byte from the name to the SQL changes the result, so the fields are not simply
    // joined end to end.
    EXPECT_NE(migration_checksum("initia", 1, "lCREATE TABLE t (x INTEGER);\n"), base);
}
