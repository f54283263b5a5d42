#pragma once
// A State on a real database with a small catalogue: clients, projects, Vorna stages and rules.
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/db/rules.hpp"

namespace quorvel::agent::testing {

struct RulesFixture : StateFixture {
    std::shared_ptr<State> state = make();

    template <class... A>
    void exec(const char* sql, const A&... args) {
        auto s = state->store.lock();
        ASSERT_TRUE(s->db.execute(sql, args...).ok()) << sql;
    }
    void client(const std::string& id, const std::string& name) {
        exec("INSERT INTO clients (id, name, created_at, updated_at) VALUES (?1, ?2, 1, 1)", id,
             name);
    }
    // A live project; `vorna` links it to a Vorna project that requires a stage.
    void project(const std::string& id, const std::string& name, const char* client_id = nullptr,
                 int color = 0, const char* vorna = nullptr) {
        exec(
            "INSERT INTO projects (id, client_id, name, color_index, vorna_project_id, "
            "vorna_phase_required, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1)",
            id, client_id ? std::optional<std::string>(client_id) : std::nullopt, name, color,
            vorna ? std::optional<std::string>(vorna) : std::nullopt, vorna ? 1 : 0);
    }
    void phase(const std::string& id, const std::string& vorna, const std::string& name,
               bool archived = false) {
        exec(
            "INSERT INTO vorna_phases (id, vorna_project_id, name, archived, imported_at) VALUES "
            "(?1, ?2, ?3, ?4, 1)",
            id, vorna, name, archived ? 1 : 0);
    }
    void archive(const std::string& project_id) {
        exec("UPDATE projects SET archived_at = 5 WHERE id = ?1", project_id);
    }
    void delete_project(const std::string& project_id) {
        exec("UPDATE projects SET deleted_at = 5 WHERE id = ?1", project_id);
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
