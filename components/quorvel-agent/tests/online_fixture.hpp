/*
 * Builds a State wired to the loopback fake portal and an in-memory credential store. It adds
 * helpers that write settings, projects and entries into the real store and read back what the
 * store and the fake saw. The constructor points the state at the fake with a three-second
 * timeout. switch_on turns the portal setting on and stores a device token; sign_in sets an
 * account. Each test calls these as its case needs, and may override the portal client or the
 * credential store afterwards. entry_batches reads the fake's recorded requests, so it reflects
 * every entries request made since the fixture was built.
 */
#pragma once
// A State connected to the loopback fake portal, with an in-memory credential store and helpers
// that write projects and entries into the real store through its own functions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/sync/online.hpp"
#include "quorvel/agent/sync/portal_client.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/platform/testing/fakes.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace quorvel::agent::testing {

// A token of the expected shape: the prefix followed by 64 characters. The tests show that a token
// of another length is refused on connect and reads back as none.
inline const std::string kGoodToken = "qvd_" + std::string(64, '7');

struct OnlineFixture : StateFixture {
    platform::testing::HttpFake fake;
    std::shared_ptr<platform::testing::MemoryCredentialStore> secrets =
        std::make_shared<platform::testing::MemoryCredentialStore>();
    std::shared_ptr<State> state = make();

    OnlineFixture() { use_portal(std::chrono::seconds(3)); }

    // Replaces the portal client with one aimed at the fake, using the given timeout, and installs
    // the in-memory credential store. Tests that need an unreachable address or no store change
    // these after construction.
    void use_portal(std::chrono::milliseconds timeout) {
        state->online.portal.set(
            std::make_shared<PortalClient>(fake.base_url(), platform::make_http_client(), timeout));
        state->host.credentials.set(secrets);
    }
    void sign_in() { state->signin.account.set(SignedInAccount{"account-0123456789", "a@b.co"}); }
    // The portal on, this computer connected.
    void switch_on() {
        // Both steps are needed. With the setting alone, sending is refused because this computer
        // is not connected.
        put(db::settings::kOnlineEnabled, "true");
        ASSERT_TRUE(secrets->set(online::kDeviceTokenKey, kGoodToken).ok());
    }

    template <class F>
    auto store(F&& f) {
        return on_store(*state, std::forward<F>(f));
    }
    void put(std::string_view key, std::string_view value) {
        auto s = state->store.lock();
        ASSERT_TRUE(db::settings::put(s->db, key, value).ok());
    }
    std::optional<std::string> setting(std::string_view key) {
        auto s = state->store.lock();
        auto v = db::settings::get(s->db, key);
        EXPECT_TRUE(v.ok());
        return v.ok() ? *v : std::nullopt;
    }
    void project(const std::string& id, const std::string& name) {
        store([&](db::Db& d) {
            return db::testing::project(d, {.id = id, .name = name, .color_index = 1});
        });
    }
    struct Entry {
        std::string id;
        // By default, an entry runs from the day before kMonday9 for one hour (86'400'000 ms is a
        // day, 3'600'000 ms an hour). It is confirmed and finished, so it waits to be sent unless
        // online_at is set.
        std::int64_t started_at = testing::kMonday9 - 86'400'000;
        std::optional<std::int64_t> ended_at = testing::kMonday9 - 86'400'000 + 3'600'000;
        std::int64_t updated_at = 100;
        std::optional<std::int64_t> online_at;
        std::optional<std::int64_t> deleted_at;
        std::string assignment = "confirmed";
        std::string tz = "Europe/Berlin";
        std::optional<std::string> description;
        std::optional<std::string> project;
    };
    // Last changed at `updated_at`: by an edit, or by its deletion then.
    void entry(const Entry& e) {
        if (e.deleted_at) {
            // The seed below stores no edit time for a deleted entry, so its deletion time is its
            // only change time; this check keeps updated_at consistent with that.
            EXPECT_EQ(*e.deleted_at, e.updated_at) << "a deletion is a change";
        }
        store([&](db::Db& d) { return db::testing::entry(d, seed(e)); });
    }
    // Converts the test's Entry into the store's seed. A missing description becomes the empty
    // string, and edited_at is left empty for a deletion.
    static db::testing::EntrySeed seed(const Entry& e) {
        return {.id = e.id,
                .started_at = e.started_at,
                .ended_at = e.ended_at,
                .project_id = e.project,
                .description = e.description.value_or(""),
                .assignment_state = e.assignment,
                .tz_name = e.tz,
                .edited_at = e.deleted_at ? std::nullopt : std::optional(e.updated_at),
                .online_at = e.online_at,
                .deleted_at = e.deleted_at};
    }
    // `n` waiting entries "e0000".. with updated_at counting down, so the id order and the
    // send order differ.
    void many(int n) {
        // Inserts all rows inside one transaction, committed at the end. Entry i gets edited_at
        // 100'000 - i. With 250 entries, e0000 is the newest change at 100000 and e0249 the oldest
        // at 99751, so change order is the reverse of id order.
        auto s = state->store.lock();
        auto tx = s->db.begin();
        ASSERT_TRUE(tx.ok());
        for (int i = 0; i < n; ++i) {
            char id[16];
            // Sixteen bytes hold "e" plus up to four zero-padded digits; many(5050) produces ids
            // up to e5049.
            std::snprintf(id, sizeof id, "e%04d", i);
            ASSERT_TRUE(
                db::testing::entry(
                    s->db,
                    {.id = id, .started_at = 1000, .ended_at = 61000, .edited_at = 100'000 - i})
                    .ok());
        }
        ASSERT_TRUE(tx->commit().ok());
    }
    std::optional<std::int64_t> online_at(const std::string& id) {
        auto e = store([&](db::Db& d) { return db::testing::entry(d, id); });
        EXPECT_TRUE(e.has_value()) << id;
        return e ? e->online_at : std::nullopt;
    }
    std::int64_t count(std::string_view table) {
        return store([&](db::Db& d) { return db::testing::row_count(d, table); });
    }
    // Entries marked as held by the portal.
    std::int64_t marked() {
        std::int64_t n = 0;
        // Counts only entries whose online_at is set, whatever their other state.
        for (const auto& e : store(db::testing::entries))
            n += e.online_at ? 1 : 0;
        return n;
    }

    // The ids of each entries request, in order.
    std::vector<std::vector<std::string>> entry_batches() {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : fake.requests()) {
            // Only entries requests count. A body that does not parse still adds an empty batch,
            // so the number of batches always equals the number of entries requests.
            if (r.path != "/v1/hours/entries") continue;
            auto body = core::json::parse(r.body);
            std::vector<std::string> ids;
            if (body) {
                for (const auto& e : (*body)["entries"])
                    ids.push_back(e["id"].get<std::string>());
            }
            out.push_back(std::move(ids));
        }
        return out;
    }
};

}  // namespace quorvel::agent::testing
