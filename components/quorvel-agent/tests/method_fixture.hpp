#pragma once
// Calls methods through the real dispatcher on a State over a real database.
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/agent/methods/handlers.hpp"

namespace quorvel::agent::testing {

struct MethodFixture : StateFixture {
    std::shared_ptr<State> state = make();

    RpcResponse call(std::string method, core::json::Value params = core::json::Value()) {
        return handlers::handle(*state, Request{"2.0", 1, std::move(method), std::move(params)});
    }
    // The answer of a method that must succeed.
    core::json::Value result(std::string method, core::json::Value params = core::json::Value()) {
        auto r = call(method, std::move(params));
        if (r.error) {
            ADD_FAILURE() << method << ": " << r.error->message;
            return core::json::Value();
        }
        return *r.result;
    }
    // The error text of a method that must fail.
    std::string failure(std::string method, core::json::Value params = core::json::Value()) {
        auto r = call(method, std::move(params));
        if (!r.error) return "(no failure: " + method + " answered " + r.result->dump() + ")";
        EXPECT_EQ(r.error->code, -32603);
        return r.error->message;
    }
};

}  // namespace quorvel::agent::testing
