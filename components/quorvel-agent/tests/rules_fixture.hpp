#pragma once
// A State on a real database with a small catalogue: clients, projects, Vorna stages and rules.
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/db/vorna_sync.hpp"

namespace quorvel::agent::testing {

struct RulesFixture : StateFixture {
    std::shared_ptr<State> state = make();

    template <class F>
    auto store(F&& f) {
        return on_store(*state, std::forward<F>(f));
    }
    void client(const std::string& id, const std::string& name) {
        store([&](db::Db& d) { return db::projects::insert_client(d, id, name, 1); });
    }
    // A live project; `vorna` links it to a Vorna project that requires a stage.
    void project(const std::string& id, const std::string& name, const char* client_id = nullptr,
                 int color = 0, const char* vorna = nullptr) {
        store([&](db::Db& d) {
            return db::testing::project(
                d, {.id = id,
                    .name = name,
                    .client_id = client_id ? db::OptText(client_id) : std::nullopt,
                    .color_index = color,
                    .vorna_project_id = vorna ? db::OptText(vorna) : std::nullopt,
                    .phase_required = vorna != nullptr});
        });
    }
    // A Vorna stage as an import stores it (again, with a new name).
    void phase(const std::string& id, const std::string& vorna, const std::string& name,
               bool archived = false) {
        store([&](db::Db& d) {
            return db::vorna::upsert_vorna_phase(d, {id, vorna, name, 0, archived ? 1 : 0}, 1);
        });
    }
    void archive(const std::string& project_id) {
        store([&](db::Db& d) { return db::projects::archive_project(d, project_id, 5); });
    }
    void delete_project(const std::string& project_id) {
        store([&](db::Db& d) { return db::testing::delete_project(d, project_id, 5); });
    }
    // A project renamed by hand.
    void rename_project(const std::string& id, const std::string& name) {
        auto p = store([&](db::Db& d) { return db::testing::project(d, id); });
        ASSERT_TRUE(p.has_value()) << id;
        store([&](db::Db& d) {
            return db::projects::update_project(d,
                                                {p->id, p->client_id, name, p->color_index,
                                                 p->billable_by_default != 0, p->rate_cents},
                                                p->updated_at);
        });
    }
    // A rule as it is stored now.
    db::RuleRow rule_row(const std::string& id) {
        for (auto& r : store(db::rules::all)) {
            if (r.id == id) return r;
        }
        ADD_FAILURE() << "no rule " << id;
        return {};
    }
    // A rule renamed by hand.
    void rename_rule(const std::string& id, const std::string& name) {
        const auto r = rule_row(id);
        store([&](db::Db& d) {
            return db::rules::update_rule(d, id, r.matcher_json, r.project_id, r.phase_id,
                                          r.active_from, r.active_until, name, r.auto_file != 0, 5);
        });
    }
    // A rule that matched `hits` times more.
    void hit(const std::string& id, int hits) {
        for (int i = 0; i < hits; ++i) {
            store([&](db::Db& d) {
                return db::rules::count_rule_result(d, id, db::RuleResult::Hit, 5);
            });
        }
    }
    std::int64_t count(std::string_view table) {
        return store([&](db::Db& d) { return db::testing::row_count(d, table); });
    }
    // A rule at the end of the order.
    void rule(const std::string& id, const std::string& matcher_json,
              const std::string& project_id) {
        db::RuleRow r;
        r.id = id;
        r.matcher_json = matcher_json;
        r.project_id = project_id;
        r.origin = "user";
        r.created_at = 100;
        auto s = state->store.lock();
        ASSERT_TRUE(db::rules::insert_rule_last(s->db, r, 100).ok());
    }
    std::optional<rules_online::Snapshot> find(const std::string& id) {
        auto s = state->store.lock();
        auto found = rules_online::find_rule(s->db, id);
        EXPECT_TRUE(found.ok());
        return found ? *found : std::nullopt;
    }
    template <class F>
    auto with_db(F&& f) {
        auto s = state->store.lock();
        return f(s->db);
    }
};

}  // namespace quorvel::agent::testing
