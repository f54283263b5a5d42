// Requests once warm prepare no statement again: every write of the entries and the timer, with
// its transaction and savepoints, and the day's read, with its read transaction, run the
// statements their connections kept from the requests before.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "day_fixture.hpp"
#include "quorvel/db/testing/compiled.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using testing::DayFixture;

constexpr std::int64_t kMinute = 60'000;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += (out.empty() ? "" : ", ") + l;
    return out;
}

TEST(WarmRequests, PrepareNoStatementAgain) {
    // Before the store opens: every connection is counted from its first statement.
    db::testing::CompiledStatements compiled;
    DayFixture f;
    f.project("p");
    f.project("q");
    f.entry("e", f.at(7, 0), f.at(7, 30), "p");
    f.segment(f.at(8, 0), f.at(18, 0), "code.exe", "main.cpp");
    std::string created;
    // Each request as a person sends it again: another stretch, another text, another project.
    struct Ask {
        const char* method;
        std::function<Value(int)> params;
    };
    const std::vector<Ask> asks = {
        {"entries.create",
         [&](int i) {
             return Value{
                 {"startedAt", f.at(8, i)}, {"endedAt", f.at(8, i) + kMinute}, {"projectId", "p"}};
         }},
        {"entries.describe",
         [](int i) {
             return Value{{"entryId", "e"}, {"description", "notes " + std::to_string(i)}};
         }},
        {"entries.assign",
         [](int i) {
             return Value{{"entryId", "e"}, {"projectId", i % 2 == 0 ? "q" : "p"}};
         }},
        {"entries.delete",
         [&](int) {
             return Value{{"entryId", created}};
         }},
        {"entries.fileActivity",
         [&](int i) {
             return Value{{"startedAt", f.at(10, 10 * i)},
                          {"endedAt", f.at(10, 10 * i + 5)},
                          {"projectId", "p"},
                          {"exe", "code.exe"},
                          {"title", "main.cpp"}};
         }},
        {"tracking.startTimer",
         [](int) {
             return Value{{"projectId", "p"}};
         }},
        {"tracking.stopTimer", [](int) { return Value::object(); }},
        {"timeline.day", [&](int) { return f.day_params; }},
    };
    constexpr int kWarm = 2;
    for (int round = 0; round < kWarm + 2; ++round) {
        compiled.take();
        for (const auto& ask : asks) {
            f.clock.advance(kMinute);
            const Value answer = f.result(ask.method, ask.params(round));
            if (std::string(ask.method) == "entries.create")
                created = answer["id"].get<std::string>();
            const auto lines = compiled.take();
            if (round >= kWarm) {
                EXPECT_TRUE(lines.empty())
                    << ask.method << " in round " << round + 1 << " compiled " << joined(lines);
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::agent
