#pragma once
// A State on a real database file in a fresh folder, with a manual clock and captured logs.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "stand_ins.hpp"

namespace quorvel::agent::testing {

// Runs a store function on the State's connection and gives its value (a default one when it
// fails, the test failing with the store's words).
template <class F>
auto on_store(State& state, F&& f) {
    auto s = state.store.lock();
    auto r = std::forward<F>(f)(s->db);
    using T = typename decltype(r)::value_type;
    if (!r) ADD_FAILURE() << r.error().text();
    if constexpr (std::is_void_v<T>) {
        return;
    } else {
        return r ? std::move(r).value() : T{};
    }
}

// 2025-03-03T09:00:00Z, a Monday.
inline constexpr std::int64_t kMonday9 = 1'740'992'400'000;

struct StateFixture {
    core::testing::TempDir dir;
    core::ManualClock clock{kMonday9};
    core::SeededRandom random{7};

    db::Db open_db() {
        auto db = db::Db::open(dir.path() / "quorvel.db");
        if (!db) std::abort();
        if (!db->migrate()) std::abort();
        return std::move(db).value();
    }
    std::shared_ptr<State> make(std::optional<std::string> zone = "Europe/Berlin") {
        auto s = State::create(open_db(), StateOptions{&clock, &random, std::move(zone)});
        if (!s) std::abort();
        install_stand_ins(**s);
        return std::move(s).value();
    }
};

}  // namespace quorvel::agent::testing
