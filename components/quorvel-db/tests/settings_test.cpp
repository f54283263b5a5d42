// The settings table and how stored texts read as switches.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::db::testing {
namespace {

using Stored = std::optional<std::string>;

// Uses the fixture's store unchanged.
class DbSettings : public StoreTest {};

TEST_F(DbSettings, MissingKeyReadsAsNothingAndASecondWriteReplacesTheFirst) {
    EXPECT_EQ(must(settings::get(db, "rules.autoAccept")), std::nullopt);
    // put returns 1 for the first write and for a replacement too. A second write to the same key
    // replaces the value rather than failing.
    EXPECT_EQ(must(settings::put(db, "rules.autoAccept", "true")), 1);
    EXPECT_EQ(must(settings::put(db, "rules.autoAccept", "false")), 1);
    EXPECT_EQ(must(settings::get(db, "rules.autoAccept")), "false");
    // Stored unchanged, JSON or not.
    must(settings::put(db, "online.rulesHash", ""));
    // An empty string is kept and read back as empty, not as a missing key.
    EXPECT_EQ(must(settings::get(db, "online.rulesHash")), "");
}

TEST_F(DbSettings, SwitchesRoundTrip) {
    // A switch that was never written reads as off.
    EXPECT_FALSE(must(settings::switch_on(db, settings::kVornaAutoSync)));
    must(settings::put_switch(db, settings::kVornaAutoSync, true));
    EXPECT_TRUE(must(settings::switch_on(db, settings::kVornaAutoSync)));
    // put_switch stores the plain texts "true" and "false".
    EXPECT_EQ(must(settings::get(db, settings::kVornaAutoSync)), "true");
    must(settings::put_switch(db, settings::kVornaAutoSync, false));
    EXPECT_EQ(must(settings::get(db, settings::kVornaAutoSync)), "false");
}

// These readings work on the stored text alone and need no store.
TEST(DbSettingReadings, OnlyTheExactTextsCount) {
    struct Case {
        Stored stored;
        bool on, descriptions, manual;
    };
    // is_on needs exactly "true". descriptions_on is off only for exactly "false", so a missing
    // value counts as on. is_manual_mode needs the quoted text "\"manual\"", with no extra space.
    const Case cases[] = {
        {std::nullopt, false, true, false},    {"true", true, true, false},
        {"false", false, false, false},        {"True", false, true, false},
        {" true", false, true, false},         {"1", false, true, false},
        {"\"manual\"", false, true, true},     {"manual", false, true, false},
        {"\"automatic\"", false, true, false}, {"\"manual\" ", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        EXPECT_EQ(settings::is_on(c.stored), c.on);
        EXPECT_EQ(settings::descriptions_on(c.stored), c.descriptions);
        EXPECT_EQ(settings::is_manual_mode(c.stored), c.manual);
    }
}

}  // namespace
}  // namespace quorvel::db::testing
