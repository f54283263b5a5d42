/*
 * Checks uuid_v7, which turns a millisecond time and ten random bytes into the 36-character text
 * form, and IdSource, which takes both from an injected clock and random source. Version and
 * variant bits are forced over whatever the random bytes hold. Because the sources are injected,
 * the same seed repeats its identifiers.
 */
#include "quorvel/core/ids.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quorvel::core;

TEST(UuidV7, MatchesTheRfc9562Example) {
    // Time 0x017F22E279B0 (2022-02-22T19:22:22Z), rand_a 0xCC3, rand_b 0x18C4DC0C0C07398F.
    const std::array<std::uint8_t, 10> random = {0x0C, 0xC3, 0x18, 0xC4, 0xDC,
                                                 0x0C, 0x0C, 0x07, 0x39, 0x8F};
    EXPECT_EQ(uuid_v7(0x017F22E279B0, random), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

TEST(UuidV7, SetsVersionAndVariantWhateverTheRandomBytes) {
    std::array<std::uint8_t, 10> ones;
    ones.fill(0xFF);
    std::string id = uuid_v7(1'741'338'300'123, ones);
    ASSERT_EQ(id.size(), 36u);
    // The 0xFF input shows the forced bits: the third group starts with 7, and the fourth starts
    // with bf because the top two variant bits become 10.
    EXPECT_EQ(id, "01956fd9-cedb-7fff-bfff-ffffffffffff");
    std::array<std::uint8_t, 10> zeros{};
    EXPECT_EQ(uuid_v7(0, zeros), "00000000-0000-7000-8000-000000000000");
    // A negative time gives the same text as zero rather than wrapping into the time field.
    EXPECT_EQ(uuid_v7(-5, zeros), "00000000-0000-7000-8000-000000000000");
}

TEST(IdSource, UsesTheClockAndTheRandomSource) {
    ManualClock clock(1'741'338'300'123);
    SeededRandom random(7);
    IdSource ids(clock, random);
    const std::string first = ids.next();
    std::set<std::string> seen{first};
    for (int i = 0; i < 100; ++i) {
        std::string id = ids.next();
        EXPECT_EQ(id.substr(0, 13), "01956fd9-cedb");
        EXPECT_EQ(id[14], '7');
        // Index 19 is the first character of the fourth group; with variant bits 10 it can only be
        // 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    // Under a fixed clock, the first identifier plus the 100 from the loop are all distinct, so
    // the random part alone keeps them apart.
    EXPECT_EQ(seen.size(), 101u);
    // The same seed gives the same identifiers.
    SeededRandom again(7);
    EXPECT_EQ(IdSource(clock, again).next(), first);
}

TEST(Random, SeededIsRepeatableAndSystemIsNot) {
    std::array<std::uint8_t, 13> a{}, b{}, c{};
    SeededRandom(42).fill(a);
    SeededRandom(42).fill(b);
    SeededRandom(43).fill(c);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    std::array<std::uint8_t, 32> s1{}, s2{};
    system_random().fill(s1);
    system_random().fill(s2);
    EXPECT_NE(s1, s2);
}
