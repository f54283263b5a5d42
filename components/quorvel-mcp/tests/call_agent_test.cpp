/*
 * Tests call_agent against a TestAgent that serves a local endpoint with a chosen behaviour and
 * records each request it reads. Each test builds a server that collects its diagnostics in
 * stderr_, runs a call to completion on io_, and compares the dumped tool result with text built
 * by the local tool_result. Together the tests cover how each agent answer maps to a tool result,
 * the exact request sent, a missing agent, cut or oversized frames, the call deadline, and one
 * connection per call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/mcp/lib.hpp"
#include "quorvel/platform/ipc.hpp"
#include "support.hpp"

namespace quorvel::mcp {
namespace {

using testing::answers;
using testing::Received;
using testing::run_until_done;
using testing::sends_raw;
using testing::TestAgent;

// Built from the same platform call as call_agent, so the expected text matches on every system.
const std::string kNoAgentText = "Quorvel is not running on this computer. Ask the user to " +
                                 std::string(platform::ipc::how_to_start_agent()) +
                                 ", then try again.";
constexpr const char* kNoAnswerText = "Quorvel did not answer. Try again in a moment.";

// Builds the expected reply without the library's tool_result, so the library's output is checked
// against a separately built value.
std::string tool_result(const std::string& text, bool is_error) {
    Value r = Value::object();
    r["content"] = Value::array({Value{{"text", text}, {"type", "text"}}});
    r["isError"] = is_error;
    return core::json::dump(r);
}

class McpCallAgent : public ::testing::Test {
  protected:
    // Each server sends its diagnostics into stderr_ instead of standard error, so tests can
    // compare them line by line.
    McpServer server_for(const std::string& endpoint,
                         std::chrono::milliseconds deadline = kCallDeadline) {
        ServerOptions options;
        options.call_deadline = deadline;
        options.diagnostic = [this](std::string_view line) { stderr_.emplace_back(line); };
        return McpServer(endpoint, options);
    }
    // Client and tool are fixed, so the expected request in the table test can be written out in
    // full.
    std::string call(McpServer& server, Value arguments = Value()) {
        return core::json::dump(run_until_done(
            io_, call_agent(server, "Claude 1.0", "time_summary", std::move(arguments))));
    }

    asio::io_context io_;
    std::vector<std::string> stderr_;
};

TEST_F(McpCallAgent, SendsOneAssistantCallAndMapsEachAnswer) {
    struct Case {
        const char* agent_answers;
        std::string text;
        bool is_error;
        std::vector<std::string> stderr_lines;
    };
    const std::string older =
        "The Quorvel running on this computer is older than its assistant support. Ask the user "
        "to update Quorvel, then try again.";
    // Each row gives the agent's raw answer, the expected text and error flag, and the diagnostic
    // starts expected in order. A string "true" for ok, or an array result, gives the
    // could-not-answer text. An error beside a result wins and logs an empty detail.
    const std::vector<Case> cases = {
        {R"({"id":1,"jsonrpc":"2.0","result":{"ok":true,"result":{"hours":1.5}}})",
         R"({"hours":1.5})",
         false,
         {}},
        {R"({"result":{"ok":true}})", "null", false, {}},
        {R"({"result":{"ok":false,"message":"The user has not switched on assistant access."}})",
         "The user has not switched on assistant access.",
         true,
         {}},
        {R"({"result":{"ok":"true","message":7}})", "Quorvel could not answer that.", true, {}},
        {R"({"result":[1]})", "Quorvel could not answer that.", true, {}},
        {R"({"id":1})", "Quorvel could not answer that.", true, {}},
        {R"({"error":{"code":-32603,"message":"unknown method assistant.call"}})", older, true, {}},
        {R"({"error":{"code":-32603,"message":"the store is locked"}})",
         kNoAnswerText,
         true,
         {"quorvel-mcp: the store is locked"}},
        {R"({"error":{"code":-32603},"result":{"ok":true}})",
         kNoAnswerText,
         true,
         {"quorvel-mcp: "}},
        {"", kNoAnswerText, true, {"quorvel-mcp: not JSON: "}},
        {R"({"result":{}} {})", kNoAnswerText, true, {"quorvel-mcp: not JSON: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent_answers);
        stderr_.clear();
        TestAgent agent(io_, answers(c.agent_answers));
        McpServer server = server_for(agent.endpoint());
        EXPECT_EQ(call(server, Value{{"period", "today"}}), tool_result(c.text, c.is_error));
        // Every case sends exactly one request, whatever the answer.
        ASSERT_EQ(agent.requests().size(), 1u);
        EXPECT_EQ(agent.requests()[0],
                  R"({"id":1,"jsonrpc":"2.0","method":"assistant.call","params":{"arguments":)"
                  R"({"period":"today"},"client":"Claude 1.0","tool":"time_summary"}})");
        // Diagnostics are compared by prefix, so whatever follows each expected start may vary.
        ASSERT_EQ(stderr_.size(), c.stderr_lines.size());
        for (std::size_t i = 0; i < stderr_.size(); ++i)
            EXPECT_THAT(stderr_[i], ::testing::StartsWith(c.stderr_lines[i]));
    }
}

TEST_F(McpCallAgent, NullArgumentsAreSentAsNull) {
    TestAgent agent(io_, answers(R"({"result":{"ok":true,"result":[]}})"));
    McpServer server = server_for(agent.endpoint());
    EXPECT_EQ(call(server), tool_result("[]", false));
    ASSERT_EQ(agent.requests().size(), 1u);
    // The absent arguments reach the agent as a JSON null.
    EXPECT_NE(agent.requests()[0].find(R"("params":{"arguments":null,)"), std::string::npos);
}

TEST_F(McpCallAgent, NoAgentAtTheEndpoint) {
    // A fresh endpoint with nothing listening gives the no-agent text and a diagnostic that starts
    // with the connect failure.
    const std::string endpoint = testing::unique_endpoint();
    McpServer server = server_for(endpoint);
    EXPECT_EQ(call(server), tool_result(kNoAgentText, true));
    ASSERT_EQ(stderr_.size(), 1u);
    EXPECT_THAT(stderr_[0],
                ::testing::StartsWith("quorvel-mcp: no agent: connect " + endpoint + ": "));
}

TEST_F(McpCallAgent, BrokenAnswersAreFailures) {
    struct Case {
        const char* name;
        TestAgent::Behaviour behaviour;
        std::string detail;
    };
    // The oversize case announces, in its four length bytes, the size named in the expected
    // detail.
    const std::vector<Case> cases = {
        {"closes without answering",
         [](platform::IpcStream& s, Received& a) -> asio::awaitable<void> {
             co_await a.read_request(s);
         },
         "the agent closed without answering"},
        {"closes after two length bytes", sends_raw({5, 0}, true),
         "the agent closed without answering"},
        {"announces a frame over the limit", sends_raw({0x01, 0x00, 0x80, 0x00}, false),
         platform::ipc::frame_limit_text(8'388'609)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stderr_.clear();
        TestAgent agent(io_, c.behaviour);
        McpServer server = server_for(agent.endpoint());
        EXPECT_EQ(call(server), tool_result(kNoAnswerText, true));
        EXPECT_EQ(stderr_, std::vector<std::string>{"quorvel-mcp: " + c.detail});
    }
}

TEST_F(McpCallAgent, BodyCutShortIsAFailureWithTheReadError) {
    // Announces ten bytes, sends three and closes.
    TestAgent agent(io_, [](platform::IpcStream& s, Received& a) -> asio::awaitable<void> {
        if (!co_await a.read_request(s)) co_return;
        const std::uint8_t bytes[] = {10, 0, 0, 0, '{', '"', 'a'};
        co_await s.write(bytes);
    });
    McpServer server = server_for(agent.endpoint());
    EXPECT_EQ(call(server), tool_result(kNoAnswerText, true));
    ASSERT_EQ(stderr_.size(), 1u);
    // The read error, whatever its wording, must differ from the clean-close text.
    EXPECT_NE(stderr_[0], "quorvel-mcp: the agent closed without answering");
}

TEST_F(McpCallAgent, ASilentAgentRunsIntoTheDeadline) {
    bool closed = false;
    TestAgent agent(io_, [&closed](platform::IpcStream& s, Received& a) -> asio::awaitable<void> {
        if (!co_await a.read_request(s)) co_return;
        co_await TestAgent::wait_for_close(s);
        closed = true;
    });
    // A 300 ms deadline keeps the test short; the call must take at least that long and log the
    // timeout.
    McpServer server = server_for(agent.endpoint(), std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(server), tool_result(kNoAnswerText, true));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(stderr_, std::vector<std::string>{"quorvel-mcp: the agent took too long"});
    // The call dropped its connection: the agent sees the end.
    EXPECT_TRUE(testing::run_until(io_, [&] { return closed; }));
}

// Two calls give two requests at the same agent, and each is answered in full.
TEST_F(McpCallAgent, EachCallUsesItsOwnConnection) {
    TestAgent agent(io_, answers(R"({"result":{"ok":true,"result":"x"}})"));
    McpServer server = server_for(agent.endpoint());
    EXPECT_EQ(call(server), tool_result(R"("x")", false));
    EXPECT_EQ(call(server), tool_result(R"("x")", false));
    EXPECT_EQ(agent.requests().size(), 2u);
}

}  // namespace
}  // namespace quorvel::mcp
