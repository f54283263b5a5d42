// The contract of the services start-up hands to the agent: start at logon, the secret store
// and the idle clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/core/testing/error_text.hpp"
#include "quorvel/platform/testing/contract.hpp"

namespace quorvel::platform::testing::contract {

using core::testing::ErrorText;

// Makes the implementation under test from the parameter's factory; a null result stops the test
// here.
void AutostartContract::SetUp() {
    autostart_ = GetParam().make();
    ASSERT_NE(autostart_, nullptr);
}

namespace {

// Every key this suite writes; cleared before and after each test, as a real store keeps them.
constexpr const char* kKeys[] = {
    "contract.missing",
    "contract.token",
    "contract.a",
    "contract.a.b",
    "contract.schl\xc3\xbc"
    "ssel",
    "contract.\xe6\x97\xa5\xe6\x9c\xac",
};

}  // namespace

// Removes every suite key before the test, so each test starts from an empty store. Removing a key
// that is not there must succeed.
void CredentialStoreContract::SetUp() {
    store_ = GetParam().make();
    ASSERT_NE(store_, nullptr);
    for (const char* key : kKeys)
        ASSERT_TRUE(store_->remove(key).ok()) << key;
}

void CredentialStoreContract::TearDown() {
    // store_ is null when SetUp's assertion stopped the test. EXPECT is used instead of ASSERT, so
    // every key is tried even if one removal fails.
    if (store_ == nullptr) return;
    for (const char* key : kKeys)
        EXPECT_TRUE(store_->remove(key).ok()) << key;
}

void IdleClockContract::SetUp() {
    clock_ = GetParam().make();
    ASSERT_NE(clock_, nullptr);
}

namespace {

::testing::AssertionResult ok(const PResult<>& result) {
    // Turns a PResult into a gtest assertion result whose failure message is the error's display
    // text.
    if (result) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.error().display();
}

// The answer of is_enabled; a failure of the test (and false) when it errs.
bool enabled(Autostart& autostart) {
    auto on = autostart.is_enabled();
    if (on) return *on;
    ADD_FAILURE() << "is_enabled: " << on.error().display();
    return false;
}

// The stored value; a failure of the test (and no value) when the store errs.
std::optional<std::string> read(CredentialStore& store, const char* key) {
    auto value = store.get(key);
    if (value) return *value;
    ADD_FAILURE() << "get " << key << ": " << value.error().display();
    return std::nullopt;
}

// ---- start at logon

TEST_P(AutostartContract, StartsOffAndTurningItOffAgainIsNoError) {
    // Assumes the system starts with autostart off, and checks that turning off an already-off
    // setting is no error.
    EXPECT_FALSE(enabled(*autostart_));
    EXPECT_TRUE(ok(autostart_->set_enabled(false)));
    EXPECT_FALSE(enabled(*autostart_));
}

TEST_P(AutostartContract, OnAndOffEachHoldAndRepeat) {
    // Each state is set twice to check that setting the current value again holds. The sequence
    // ends with false, which leaves the setting off.
    for (bool on : {true, true, false, false, true, false}) {
        ASSERT_TRUE(ok(autostart_->set_enabled(on))) << on;
        EXPECT_EQ(enabled(*autostart_), on);
    }
}

// ---- secrets

TEST_P(CredentialStoreContract, AMissingKeyHasNoValueAndRemovingItSucceeds) {
    // A missing key reads as no value, not as an error, and it still reads as no value after the
    // remove.
    EXPECT_EQ(read(*store_, "contract.missing"), std::nullopt);
    EXPECT_TRUE(ok(store_->remove("contract.missing")));
    EXPECT_EQ(read(*store_, "contract.missing"), std::nullopt);
}

TEST_P(CredentialStoreContract, SetGetOverwriteAndRemove) {
    ASSERT_TRUE(ok(store_->set("contract.token", "first")));
    EXPECT_EQ(read(*store_, "contract.token"), "first");
    // Overwriting first with a longer value and then a shorter one checks that no tail of an
    // earlier value survives.
    ASSERT_TRUE(ok(store_->set("contract.token", "second, longer than the first")));
    EXPECT_EQ(read(*store_, "contract.token"), "second, longer than the first");
    ASSERT_TRUE(ok(store_->set("contract.token", "3")));
    EXPECT_EQ(read(*store_, "contract.token"), "3");
    ASSERT_TRUE(ok(store_->remove("contract.token")));
    EXPECT_EQ(read(*store_, "contract.token"), std::nullopt);
    // A second removal of the now-missing key must also succeed.
    EXPECT_TRUE(ok(store_->remove("contract.token")));
}

TEST_P(CredentialStoreContract, KeysAreKeptApart) {
    // "contract.a" is a prefix of "contract.a.b"; removing the shorter key must leave the longer
    // one.
    ASSERT_TRUE(ok(store_->set("contract.a", "one")));
    ASSERT_TRUE(ok(store_->set("contract.a.b", "two")));
    EXPECT_EQ(read(*store_, "contract.a"), "one");
    EXPECT_EQ(read(*store_, "contract.a.b"), "two");
    ASSERT_TRUE(ok(store_->remove("contract.a")));
    EXPECT_EQ(read(*store_, "contract.a"), std::nullopt);
    EXPECT_EQ(read(*store_, "contract.a.b"), "two");
}

TEST_P(CredentialStoreContract, KeysAndValuesBeyondAsciiRoundTrip) {
    // The keys come from kKeys so TearDown removes them. A literal is split where a hex escape is
    // followed by a hex digit such as 'e', since the escape would otherwise take in that digit
    // too.
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {kKeys[4],
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac"},
        {kKeys[5], "\xf0\x9f\x94\x91 key"},
    };
    // All values are written before any is read, so a write that clobbered another key would show
    // up.
    for (const auto& c : cases)
        ASSERT_TRUE(ok(store_->set(c.key, c.value))) << c.key;
    for (const auto& c : cases)
        EXPECT_EQ(read(*store_, c.key), c.value) << c.key;
}

// ---- idle time

TEST_P(IdleClockContract, AnswersOnEveryThreadWithAPlausibleValue) {
    // Under 2^31 ms (24 days): a tick difference taken the wrong way round shows as huge.
    std::vector<std::uint32_t> most(4);
    // Four threads call idle_ms 50 times each. Each thread keeps its own maximum in its own slot
    // of most, and the slots are read only after every join.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < most.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 50; ++n)
                most[i] = std::max(most[i], clock_->idle_ms());
        });
    }
    for (auto& t : threads)
        t.join();
    for (auto ms : most)
        EXPECT_LT(ms, 0x80000000u);
}

TEST_P(IdleClockContract, AClockThatCannotTellSaysZero) {
    // Runs only for clocks that the parameter marks unsupported, and these must answer 0 on every
    // call.
    if (GetParam().supported) GTEST_SKIP() << "can tell";
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(clock_->idle_ms(), 0u);
}

}  // namespace
}  // namespace quorvel::platform::testing::contract
