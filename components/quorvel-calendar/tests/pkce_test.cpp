#include "quorvel/calendar/pkce.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace pkce = quorvel::calendar::pkce;

// RFC 7636, Appendix B.
TEST(Pkce, AppendixBExample) {
    const std::array<std::uint8_t, 32> octets = {
        116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
        22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
    const std::string verifier = pkce::base64url(octets);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce::challenge_for(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshValuesHaveTheirLengthsAndAlphabet) {
    const auto a = pkce::generate();
    const auto b = pkce::generate();
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.state.size(), 22u);
    EXPECT_EQ(a.challenge, pkce::challenge_for(a.verifier));
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.state, b.state);
    for (const auto* text : {&a.verifier, &a.challenge, &a.state}) {
        EXPECT_EQ(text->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << *text;
    }
}
