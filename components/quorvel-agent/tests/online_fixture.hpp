#pragma once
// A State connected to the loopback fake portal, with an in-memory credential store and helpers
// that write projects and entries straight into the real store.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "quorvel/agent/online.hpp"
#include "quorvel/agent/portal_client.hpp"
#include "quorvel/agent/state.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/platform/testing/fakes.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace quorvel::agent::testing {

inline const std::string kGoodToken = "qvd_" + std::string(64, '7');

struct OnlineFixture : StateFixture {
    platform::testing::HttpFake fake;
    std::shared_ptr<platform::testing::MemoryCredentialStore> secrets =
        std::make_shared<platform::testing::MemoryCredentialStore>();
    std::shared_ptr<State> state = make();

    OnlineFixture() { use_portal(std::chrono::seconds(3)); }

    void use_portal(std::chrono::milliseconds timeout) {
        state->online.portal.set(
            std::make_shared<PortalClient>(fake.base_url(), platform::make_http_client(), timeout));
        state->host.credentials.set(secrets);
    }
    void sign_in() { state->signin.account.set(SignedInAccount{"account-0123456789", "a@b.co"}); }
    // The portal on, this computer connected.
    void switch_on() {
        put(db::settings::kOnlineEnabled, "true");
        ASSERT_TRUE(secrets->set(online::kDeviceTokenKey, kGoodToken).ok());
    }

    template <class... A>
    void exec(const std::string& sql, const A&... args) {
        auto s = state->store.lock();
        auto r = s->db.execute(sql, args...);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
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
    std::int64_t count(const std::string& sql) {
        auto s = state->store.lock();
        auto st = s->db.prepare(sql);
        EXPECT_TRUE(st.ok());
        if (!st) return -1;
        auto row = st->step();
        EXPECT_TRUE(row.ok() && *row);
        return st->int64(0);
    }

    void project(const std::string& id, const std::string& name) {
        exec(
            "INSERT INTO projects (id, name, color_index, created_at, updated_at) VALUES (?1, ?2, "
            "1, 1, 1)",
            id, name);
    }
    struct Entry {
        std::string id;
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
    void entry(const Entry& e) {
        exec(
            "INSERT INTO time_entries (id, started_at, ended_at, tz_name, project_id, "
            "description, source, assignment_state, created_at, updated_at, deleted_at, "
            "online_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'auto', ?7, 1, ?8, ?9, ?10)",
            e.id, e.started_at, e.ended_at, e.tz, e.project, e.description, e.assignment,
            e.updated_at, e.deleted_at, e.online_at);
    }
    // `n` waiting entries "e0000".. with updated_at counting down, so the id order and the
    // send order differ.
    void many(int n) {
        auto s = state->store.lock();
        auto tx = s->db.begin();
        ASSERT_TRUE(tx.ok());
        for (int i = 0; i < n; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "e%04d", i);
            ASSERT_TRUE(s->db
                            .execute("INSERT INTO time_entries (id, started_at, ended_at, tz_name, "
                                     "source, assignment_state, created_at, updated_at) VALUES "
                                     "(?1, 1000, 61000, 'UTC', 'auto', 'confirmed', 1, ?2)",
                                     std::string(id), std::int64_t{100'000 - i})
                            .ok());
        }
        ASSERT_TRUE(tx->commit().ok());
    }
    std::optional<std::int64_t> online_at(const std::string& id) {
        auto s = state->store.lock();
        auto st = s->db.prepare("SELECT online_at FROM time_entries WHERE id = ?1");
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(st->bind_all(id).ok());
        auto row = st->step();
        EXPECT_TRUE(row.ok() && *row);
        return st->opt_int64(0);
    }
    std::int64_t marked() {
        return count("SELECT COUNT(*) FROM time_entries WHERE online_at IS NOT NULL");
    }

    // The ids of each entries request, in order.
    std::vector<std::vector<std::string>> entry_batches() {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : fake.requests()) {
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
