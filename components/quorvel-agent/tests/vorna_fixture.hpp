/*
 * Gives the Vorna tests a fake Vorna on a loopback HTTP fake and a fixture that wires the agent's
 * State to it. FakeVorna registers two handlers: a GET of /v1/projects answers with the catalogue,
 * and any PUT stores its body under the id taken from the path, with optional fault hooks able to
 * answer first. VornaFixture, built on DayFixture, puts an in-memory credential store and a client
 * aimed at the fake's base URL into State. It then offers helpers to link projects, add and edit
 * confirmed entries, run a sync that records its sleeps, and render entries and lines as short
 * strings to compare. Tests call connect() to store the key before syncing.
 */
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
#include "quorvel/db/entries.hpp"
#include "quorvel/platform/testing/fakes.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace quorvel::agent::testing {

using platform::testing::RecordedRequest;
using platform::testing::Reply;

// The key prefix followed by 64 characters; the connect test shows that a shorter key such as
// "vorna_ak_12" is refused for its length.
inline const std::string kVornaKey =
    std::string(::quorvel::vorna::kKeyPrefix) + std::string(64, 'c');

// Vorna as far as the agent sees it: a catalogue and time entries put under their ids. A put
// that `put_fault` answers gets that answer; the others are stored (201 the first time).
class FakeVorna {
  public:
    // Both routes are registered once here, and the fault hooks are read at each request, so a
    // test can set or clear them between calls.
    FakeVorna() {
        http.on("GET", "/v1/projects", [this](const RecordedRequest& r) {
            std::lock_guard lock(m_);
            // The catalogue route consults list_fault under the lock; a hook that returns nullopt
            // falls through to the normal 200 catalogue reply.
            if (list_fault) {
                if (auto reply = list_fault(r)) return *reply;
            }
            return Reply::json(200, catalogue);
        });
        // put_fault runs before the lock is taken, and a reply from it leaves bodies_ untouched,
        // so a refused put stores nothing.
        http.on_any("PUT", [this](const RecordedRequest& r) {
            if (put_fault) {
                if (auto reply = put_fault(r)) return *reply;
            }
            std::lock_guard lock(m_);
            // The id is whatever follows the time-entries prefix; for a PUT to
            // /v1/time-entries/abc that is "abc", stored here and echoed back as "v-abc".
            const std::string id = r.path.substr(std::string("/v1/time-entries/").size());
            // The first put under an id answers 201 and each later one answers 200, replacing the
            // stored body with the latest.
            const bool created = !bodies_.count(id);
            bodies_[id] = r.body;
            return Reply::json(created ? 201 : 200, R"({"id":"v-)" + id + R"("})");
        });
    }

    // The body last accepted under a line or entry id, as JSON.
    core::json::Value body(const std::string& id) {
        std::lock_guard lock(m_);
        auto it = bodies_.find(id);
        // An id that was never put yields an empty Value rather than a failure.
        if (it == bodies_.end()) return core::json::Value();
        return core::json::parse(it->second).value();
    }
    // Ids come back in std::map order, sorted by string rather than by time of arrival.
    std::vector<std::string> ids() {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& [id, body] : bodies_)
            out.push_back(id);
        return out;
    }
    // Counts from the fake's request record rather than from bodies_, so repeated puts to one id
    // each add one.
    std::size_t puts() {
        std::size_t n = 0;
        for (const auto& r : http.requests())
            n += r.method == "PUT" ? 1 : 0;
        return n;
    }

    platform::testing::HttpFake http;
    // Three projects: vp-b requires a phase and carries one archived phase, and vp-gone is itself
    // archived; the import counts asserted in the methods tests come from this text.
    std::string catalogue = R"({"projects":[
        {"id":"vp-a","name":"Alpha","client":"Acme"},
        {"id":"vp-b","name":"Beta","phaseRequired":true,
         "phases":[{"id":"ph-1","name":"Build"},{"id":"ph-old","name":"Old","archived":true}]},
        {"id":"vp-gone","name":"Gone","archived":true}]})";
    // Each hook returns a Reply to answer in place of the fake, or nullopt to let the normal
    // handling run.
    std::function<std::optional<Reply>(const RecordedRequest&)> put_fault;
    std::function<std::optional<Reply>(const RecordedRequest&)> list_fault;

  private:
    // Guards bodies_, which both the PUT handler and the readers below touch.
    std::mutex m_;
    std::map<std::string, std::string> bodies_;
};

// The constructor installs credentials and the API client before any test body runs, so every
// method call already reaches the fake.
struct VornaFixture : ::testing::Test, DayFixture {
    core::testing::LogCapture log;
    FakeVorna vorna;
    std::shared_ptr<platform::testing::MemoryCredentialStore> credentials =
        std::make_shared<platform::testing::MemoryCredentialStore>();
    std::vector<std::chrono::seconds> sleeps;

    VornaFixture() {
        state->host.credentials.set(credentials);
        // The client gets the fake's base URL and a three-second timeout.
        state->vorna.api.set(std::make_shared<::quorvel::vorna::VornaClient>(
            vorna.http.base_url(), platform::make_http_client(), std::chrono::seconds(3)));
    }

    // Writes the key straight into the store under "vorna.apiKey", skipping the checks that
    // vorna.connect performs.
    void connect() { ASSERT_TRUE(credentials->set("vorna.apiKey", kVornaKey).ok()); }

    // A local project linked to a Vorna project, as an import makes it.
    void linked(const std::string& id, const std::string& vorna_id, bool phase_required = false) {
        // Only the project's id, its Vorna id and the phase flag are set; all else takes the test
        // helper's defaults.
        store([&](db::Db& d) {
            return db::testing::project(
                d, {.id = id, .vorna_project_id = vorna_id, .phase_required = phase_required});
        });
    }
    // A confirmed entry of a project, in local clock minutes of the day.
    void work(const std::string& id, const std::string& project_id, std::int64_t start,
              std::int64_t end, const std::string& description = "",
              std::optional<std::string> phase = std::nullopt,
              const std::string& zone = "Europe/Berlin") {
        // Times come from DayFixture and the zone defaults to Europe/Berlin; the entry is written
        // directly, not through the methods.
        store([&](db::Db& d) {
            return db::testing::entry(d, {.id = id,
                                          .started_at = start,
                                          .ended_at = end,
                                          .project_id = project_id,
                                          .description = description,
                                          .tz_name = zone,
                                          .phase_id = std::move(phase)});
        });
    }
    // A later end, a millisecond after the entry's last change: a sent entry waits again.
    void edit(const std::string& id, std::int64_t end) {
        // Stamping one millisecond after the stored updated_at makes the change strictly later
        // than the last one; the extend must touch exactly one row.
        const std::int64_t changed = stored(id).updated_at + 1;
        EXPECT_EQ(store([&](db::Db& d) { return db::entries::extend_entry(d, id, end, changed); }),
                  1);
    }
    core::Res<vorna::SyncReport> sync() {
        // Sleeps requested by sync are recorded in `sleeps` and return at once, so a retry never
        // holds up the test.
        return vorna::sync(*state, [this](std::chrono::seconds s) { sleeps.push_back(s); });
    }
    vorna::SyncReport synced() {
        auto r = sync();
        // A failed sync adds a non-fatal failure with its text, and an empty report is returned so
        // the test carries on.
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        return r.ok() ? std::move(r).value() : vorna::SyncReport{};
    }
    // "entry:state:line" of every entry, by start.
    std::string entry_states() {
        std::string out;
        for (const auto& e : stored_entries()) {
            if (!out.empty()) out += ' ';
            out += e.id + ":" + e.sync_state + ":" + e.vorna_line_id.value_or("-");
        }
        return out;
    }
    // "line:project:state:minutes" of every line, oldest first.
    std::string lines() {
        std::string out;
        // Minutes print as "-" when a line has none, as after a second forgetDay.
        for (const auto& l : store(db::testing::lines)) {
            if (!out.empty()) out += ' ';
            out += l.id + ":" + l.project_id + ":" + l.state + ":" +
                   (l.minutes ? std::to_string(*l.minutes) : "-");
        }
        return out;
    }
    db::testing::StoredLine line(const std::string& id) {
        for (auto& l : store(db::testing::lines)) {
            if (l.id == id) return l;
        }
        // A missing line is a non-fatal failure; the default StoredLine lets the caller continue.
        ADD_FAILURE() << "no line " << id;
        return {};
    }
    std::string line_of(const std::string& entry_id) {
        return stored(entry_id).vorna_line_id.value_or("-");
    }
};

}  // namespace quorvel::agent::testing
