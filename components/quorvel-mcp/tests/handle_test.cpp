/*
 * Tests handle(), the step that turns one parsed JSON-RPC message into an optional reply, against
 * a TestAgent that answers each request with the params it was sent. The McpHandle fixture owns
 * the io_context, the agent and the lines sent to the diagnostic sink. server() builds an
 * McpServer aimed at that agent, and reply() parses a message, runs handle() to completion on the
 * io_context and dumps any reply compactly. Cases cover which messages get answers, version choice
 * in initialize, the client name carried into tool calls, a tool call with no agent listening, and
 * golden files for tools/list and initialize.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/mcp/lib.hpp"
#include "support.hpp"

namespace quorvel::mcp {
namespace {

using testing::run_until_done;
using testing::TestAgent;

class McpHandle : public ::testing::Test {
  protected:
    // The agent binds its endpoint as it is built, so every server() made later reaches a listener
    // that echoes each tool call's params.
    McpHandle() : agent_(io_, testing::echoes_params()) {}

    // The reply as compact text, or "" for none.
    std::string reply(McpServer& server, std::string_view message) {
        auto parsed = core::json::parse(message);
        EXPECT_TRUE(parsed.ok()) << message;
        // run_until_done drives io_ until handle() finishes; an empty optional means no reply and
        // becomes "", so a case can expect "" for a notification.
        auto out = run_until_done(io_, handle(*parsed, server));
        return out ? core::json::dump(*out) : std::string();
    }
    McpServer server() {
        ServerOptions options;
        // Diagnostics collect in stderr_, so a test can assert that none were written or count
        // them.
        options.diagnostic = [this](std::string_view line) { stderr_.emplace_back(line); };
        return McpServer(agent_.endpoint(), options);
    }

    asio::io_context io_;
    TestAgent agent_;
    std::vector<std::string> stderr_;
};

// Messages without an id get no reply, including non-objects and objects with no method. Those
// with an id are answered even when the id is null or an object, and the id comes back unchanged.
TEST_F(McpHandle, AnswersRequestsAndNothingElse) {
    struct Case {
        const char* message;
        const char* reply;
    };
    // Method names match case-sensitively, so Tools/List is refused. ping ignores params of any
    // type, and tools/call without a string name is refused before the agent is asked.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","method":"ping"})", ""},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":{"x":[1]},"method":"ping","params":5})",
         R"({"id":{"x":[1]},"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a","result":{}})",
         R"({"error":{"code":-32600,"message":"That is not a request."},"id":"a","jsonrpc":"2.0"})"},
        {R"({"id":2,"method":5})",
         R"({"error":{"code":-32600,"message":"That is not a request."},"id":2,"jsonrpc":"2.0"})"},
        {R"({"result":{}})", ""},
        {"5", ""},
        {"null", ""},
        {R"("ping")", ""},
        {R"({"method":"tools/call"})", ""},
        {R"({"method":"notifications/initialized","jsonrpc":"2.0"})", ""},
        {R"({"id":3,"method":"Tools/List"})",
         R"({"error":{"code":-32601,"message":"Quorvel does not offer Tools/List."},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Quorvel does not offer resources/list."},"id":4,"jsonrpc":"2.0"})"},
        {R"({"method":"resources/list"})", ""},
        {R"({"id":5,"method":"tools/call"})",
         R"({"error":{"code":-32602,"message":"A tool call needs the name of a tool."},"id":5,"jsonrpc":"2.0"})"},
        {R"({"id":6,"method":"tools/call","params":{"name":null}})",
         R"({"error":{"code":-32602,"message":"A tool call needs the name of a tool."},"id":6,"jsonrpc":"2.0"})"},
        {R"({"id":6,"method":"tools/call","params":["name"]})",
         R"({"error":{"code":-32602,"message":"A tool call needs the name of a tool."},"id":6,"jsonrpc":"2.0"})"},
    };
    McpServer s = server();
    for (const auto& c : cases) {
        EXPECT_EQ(reply(s, c.message), c.reply) << c.message;
    }
    // None of these reach the agent: refused tool calls and unknown methods stop inside handle().
    EXPECT_TRUE(agent_.requests().empty());
}

// Only the exact strings 2025-06-18, 2025-03-26 and 2024-11-05 come back as sent. Any other value,
// such as an unknown date, a number or one with a leading space, gets 2025-06-18, as does an
// initialize without params.
TEST_F(McpHandle, InitializeEchoesAKnownVersionOnly) {
    McpServer s = server();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("2025-06-18")", "2025-06-18"}, {R"("2025-03-26")", "2025-03-26"},
        {R"("2024-11-05")", "2024-11-05"}, {R"("2024-10-07")", "2025-06-18"},
        {"20250326", "2025-06-18"},        {R"(" 2025-03-26")", "2025-06-18"},
    };
    for (const auto& [version, answered] : cases) {
        auto out = core::json::parse(reply(
            s, R"({"id":1,"method":"initialize","params":{"protocolVersion":)" + version + "}}"));
        ASSERT_TRUE(out.ok());
        EXPECT_EQ((*out)["result"]["protocolVersion"], answered) << version;
    }
    auto bare = core::json::parse(reply(s, R"({"id":1,"method":"initialize"})"));
    EXPECT_EQ((*bare)["result"]["protocolVersion"], "2025-06-18");
}

TEST_F(McpHandle, ToolCallsCarryTheClientNamedByInitialize) {
    McpServer s = server();
    const std::string call = R"({"id":9,"method":"tools/call","params":{"name":"no_such_tool"}})";
    // Calls a tool that does not exist; the echoing agent returns the params it got as text in
    // content[0], and this reads their client field back out.
    auto client_sent = [&] {
        auto out = core::json::parse(reply(s, call));
        auto text = (*out)["result"]["content"][0]["text"].get<std::string>();
        return (*core::json::parse(text))["client"].get<std::string>();
    };
    // Before any initialize, the client field is empty.
    EXPECT_EQ(client_sent(), "");
    struct Step {
        const char* client_info;
        const char* client;
    };
    // Each step builds on the last. A name and version join with a space and names are trimmed. An
    // initialize without a usable name or version keeps the previous client, and a non-string name
    // with a string version gives the version alone.
    const std::vector<Step> steps = {
        {R"({"name":"Claude","version":"0.9"})", "Claude 0.9"},
        {R"({"name":" Cursor "})", "Cursor"},
        {R"({})", "Cursor"},
        {R"({"name":5,"version":"2"})", "2"},
        {R"("text")", "2"},
        {R"({"name":"  ","version":""})", "2"},
    };
    for (const auto& step : steps) {
        reply(s, std::string(R"({"id":1,"method":"initialize","params":{"clientInfo":)") +
                     step.client_info + "}}");
        EXPECT_EQ(client_sent(), step.client) << step.client_info;
    }
    // Unknown names go to the agent too; the arguments pass unchanged.
    auto out = reply(
        s,
        R"({"id":"x","method":"tools/call","params":{"name":"Time_Summary","arguments":[1,{"b":2,"a":1}]}})");
    // The agent's answer is dumped again with keys in order, so the arguments object shows a
    // before b although b was sent first.
    EXPECT_EQ(
        out,
        R"({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"{\"arguments\":[1,{\"a\":1,\"b\":2}],\"client\":\"2\",\"tool\":\"Time_Summary\"}","type":"text"}],"isError":false}})");
    EXPECT_TRUE(stderr_.empty());
}

// unique_endpoint() gives a path where nothing listens, so the connection fails. The failure comes
// back as a result with isError true, and exactly one diagnostic line is written.
TEST_F(McpHandle, AToolCallWithoutAnAgentIsAResultNotAnError) {
    ServerOptions options;
    options.diagnostic = [this](std::string_view line) { stderr_.emplace_back(line); };
    McpServer s(testing::unique_endpoint(), options);
    auto out =
        core::json::parse(reply(s, R"({"id":1,"method":"tools/call","params":{"name":"a"}})"));
    EXPECT_FALSE(out->contains("error"));
    EXPECT_EQ((*out)["result"]["isError"], true);
    EXPECT_EQ(stderr_.size(), 1u);
}

// Reads a golden file as raw bytes from the directory named by QUORVEL_MCP_GOLDEN_DIR; a file that
// cannot be opened reads as "" and fails the comparison.
std::string golden(const char* name) {
    std::ifstream in(std::string(QUORVEL_MCP_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(McpHandle, ToolsListAndInitializeMatchTheirGoldenFiles) {
    McpServer s = server();
    auto list = core::json::parse(reply(s, R"({"id":1,"method":"tools/list","params":{}})"));
    // The golden file holds the result alone, pretty-printed, with a final newline.
    EXPECT_EQ(core::json::dump_pretty((*list)["result"]) + "\n", golden("tools_list.json"));
    // Built afresh, byte for byte the same.
    EXPECT_EQ(reply(s, R"({"id":1,"method":"tools/list"})"), core::json::dump(*list));
    auto init = core::json::parse(reply(s, R"({"id":1,"method":"initialize","params":{}})"));
    EXPECT_EQ(core::json::dump_pretty((*init)["result"]) + "\n", golden("initialize.json"));
}

}  // namespace
}  // namespace quorvel::mcp
