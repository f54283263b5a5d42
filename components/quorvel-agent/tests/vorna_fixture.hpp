#pragma once
// A fake Vorna on the loopback server, and a Berlin day whose confirmed time goes there.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "day_fixture.hpp"
#include "quorvel/agent/sync/vorna.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/platform/testing/fakes.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace quorvel::agent::testing {

using platform::testing::RecordedRequest;
using platform::testing::Reply;

inline const std::string kVornaKey =
    std::string(::quorvel::vorna::kKeyPrefix) + std::string(64, 'c');

// Vorna as far as the agent sees it: a catalogue and time entries put under their ids. A put
// that `put_fault` answers gets that answer; the others are stored (201 the first time).
class FakeVorna {
  public:
    FakeVorna() {
        http.on("GET", "/v1/projects", [this](const RecordedRequest& r) {
            std::lock_guard lock(m_);
            if (list_fault) {
                if (auto reply = list_fault(r)) return *reply;
            }
            return Reply::json(200, catalogue);
        });
        http.on_any("PUT", [this](const RecordedRequest& r) {
            if (put_fault) {
                if (auto reply = put_fault(r)) return *reply;
            }
            std::lock_guard lock(m_);
            const std::string id = r.path.substr(std::string("/v1/time-entries/").size());
            const bool created = !bodies_.count(id);
            bodies_[id] = r.body;
            return Reply::json(created ? 201 : 200, R"({"id":"v-)" + id + R"("})");
        });
    }

    // The body last accepted under a line or entry id, as JSON.
    core::json::Value body(const std::string& id) {
        std::lock_guard lock(m_);
        auto it = bodies_.find(id);
        if (it == bodies_.end()) return core::json::Value();
        return core::json::parse(it->second).value();
    }
    std::vector<std::string> ids() {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& [id, body] : bodies_)
            out.push_back(id);
        return out;
    }
    std::size_t puts() {
        std::size_t n = 0;
        for (const auto& r : http.requests())
            n += r.method == "PUT" ? 1 : 0;
        return n;
    }

    platform::testing::HttpFake http;
    std::string catalogue = R"({"projects":[
        {"id":"vp-a","name":"Alpha","client":"Acme"},
        {"id":"vp-b","name":"Beta","phaseRequired":true,
         "phases":[{"id":"ph-1","name":"Build"},{"id":"ph-old","name":"Old","archived":true}]},
        {"id":"vp-gone","name":"Gone","archived":true}]})";
    std::function<std::optional<Reply>(const RecordedRequest&)> put_fault;
    std::function<std::optional<Reply>(const RecordedRequest&)> list_fault;

  private:
    std::mutex m_;
    std::map<std::string, std::string> bodies_;
};

struct VornaFixture : ::testing::Test, DayFixture {
    core::testing::LogCapture log;
    FakeVorna vorna;
    std::shared_ptr<platform::testing::MemoryCredentialStore> credentials =
        std::make_shared<platform::testing::MemoryCredentialStore>();
    std::vector<std::chrono::seconds> sleeps;

    VornaFixture() {
        state->host.credentials.set(credentials);
        state->vorna.api.set(std::make_shared<::quorvel::vorna::VornaClient>(
            vorna.http.base_url(), platform::make_http_client(), std::chrono::seconds(3)));
    }

    void connect() { ASSERT_TRUE(credentials->set("vorna.apiKey", kVornaKey).ok()); }

    // A local project linked to a Vorna project.
    void linked(const std::string& id, const std::string& vorna_id, bool phase_required = false) {
        project(id);
        exec("UPDATE projects SET vorna_project_id = ?2, vorna_phase_required = ?3 WHERE id = ?1",
             id, vorna_id, phase_required ? 1 : 0);
    }
    // A confirmed entry of a project, in local clock minutes of the day.
    void work(const std::string& id, const std::string& project_id, std::int64_t start,
              std::int64_t end, const std::string& description = "",
              std::optional<std::string> phase = std::nullopt) {
        entry(id, start, end, project_id);
        exec(
            "UPDATE time_entries SET description = ?2, vorna_phase_id = ?3, tz_name = "
            "'Europe/Berlin', duration_seconds = (ended_at - started_at) / 1000 WHERE id = ?1",
            id, description, phase);
    }
    // An edit as the entry methods make it: a sent entry waits again.
    void edit(const std::string& id, std::int64_t end) {
        exec(
            "UPDATE time_entries SET ended_at = ?2, duration_seconds = (?2 - started_at) / 1000, "
            "updated_at = updated_at + 1, sync_state = CASE sync_state WHEN 'sent' THEN "
            "'pending' ELSE sync_state END WHERE id = ?1",
            id, end);
    }
    core::Res<vorna::SyncReport> sync() {
        return vorna::sync(*state, [this](std::chrono::seconds s) { sleeps.push_back(s); });
    }
    vorna::SyncReport synced() {
        auto r = sync();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        return r.ok() ? std::move(r).value() : vorna::SyncReport{};
    }
    // "entry:state:line" of every entry, by start.
    std::string entry_states() {
        return one(
            "SELECT group_concat(s, ' ') FROM (SELECT id || ':' || sync_state || ':' || "
            "COALESCE(vorna_line_id, '-') AS s FROM time_entries ORDER BY started_at, id)");
    }
    std::string lines() {
        return one(
            "SELECT group_concat(s, ' ') FROM (SELECT id || ':' || project_id || ':' || state || "
            "':' || COALESCE(minutes, '-') AS s FROM vorna_lines ORDER BY created_at, id)");
    }
    std::string line_of(const std::string& entry_id) {
        return one("SELECT COALESCE(vorna_line_id, '-') FROM time_entries WHERE id = '" + entry_id +
                   "'");
    }
};

}  // namespace quorvel::agent::testing
