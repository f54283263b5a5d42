/*
 * Tests serve(), the loop that reads lines from a LineReader, handles each message and writes
 * replies through a ReplyWriter, and tests the LineReader on its own. string_source feeds a fixed
 * string in bounded pieces that never cross a line end. run_loop wires that source to an McpServer
 * whose endpoint has no listener and gathers into a LoopRun the written output, the diagnostics
 * and the loop's final error. Cases cover framing (CRLF, blank lines, byte-order marks), parse
 * errors, batches, the line limit, nesting depth, invalid UTF-8, failed writes and read errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvel/core/testing/error_text.hpp"
#include "quorvel/mcp/line_reader.hpp"
#include "quorvel/mcp/main.hpp"
#include "support.hpp"

namespace quorvel::mcp {
namespace {

using testing::run_until_done;

// Hands out `input` in pieces of at most `chunk` bytes, never past a "\n".
LineReader::Source string_source(std::string input, std::size_t chunk = 8192,
                                 std::size_t* consumed = nullptr) {
    // The cursor sits behind a shared_ptr so the non-mutable lambda can still advance it, and
    // every copy of the source shares one position.
    auto pos = std::make_shared<std::size_t>(0);
    return [input = std::move(input), chunk, pos, consumed](std::span<char> buffer,
                                                            std::error_code&) -> std::size_t {
        // n is the smallest of the chunk, the buffer space and what remains, so it is 0 once all
        // input has been handed out.
        std::size_t n = std::min({chunk, buffer.size(), input.size() - *pos});
        const auto nl = input.find('\n', *pos);
        // Cutting just after the newline keeps each read within one line: for input "ab\ncd" with
        // chunk 8, the first read returns 3 bytes.
        if (nl != std::string::npos) n = std::min(n, nl + 1 - *pos);
        std::copy_n(input.data() + *pos, n, buffer.data());
        *pos += n;
        // consumed shows how far reading got, which AFailedWriteEndsTheLoop uses to prove the
        // second line was never read.
        if (consumed != nullptr) *consumed = *pos;
        return n;
    };
}

// ok and error hold serve's final result; out is every reply written, joined together; err holds
// each diagnostic line.
struct LoopRun {
    bool ok = true;
    std::string error;
    std::string out;
    std::vector<std::string> err;
};

LoopRun run_loop(std::string input, std::size_t chunk = 8192) {
    asio::io_context io;
    LoopRun r;
    ServerOptions options;
    options.diagnostic = [&r](std::string_view line) { r.err.emplace_back(line); };
    // No agent listens at a fresh endpoint, so these cases expect no diagnostics only because none
    // of their tool calls get as far as connecting.
    McpServer server(testing::unique_endpoint(), options);
    LineReader reader(string_source(std::move(input), chunk));
    ReplyWriter writer = [&r](std::string_view line) -> core::Result<void, Error> {
        r.out.append(line);
        return {};
    };
    auto result = run_until_done(io, serve(server, reader, writer));
    r.ok = result.ok();
    if (!result) r.error = result.error().text;
    return r;
}

// A ping request of exactly `size` bytes.
std::string ping_of_size(std::size_t size) {
    // head and tail are counted so the padding makes the whole line exactly size bytes; size must
    // be at least their sum or the subtraction wraps.
    std::string head = R"({"id":1,"method":"ping","params":{"pad":")";
    std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The writer is handed each reply with its trailing newline, so expected outputs are kPong strings
// joined together.
constexpr const char* kPong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
// A parse failure is answered with id null, since no id could be read.
constexpr const char* kNotJson =
    "{\"error\":{\"code\":-32700,\"message\":\"That is not "
    "JSON.\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";

TEST(McpLoop, AnswersLineByLine) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const std::string ping = R"({"id":1,"method":"ping"})";
    // A line of only white space is skipped. A byte-order mark is not white space and makes its
    // line not JSON. Duplicate keys make a message not JSON, but inside a tool's arguments they
    // become a tool result with isError true. An empty batch, a batch of notifications, a nested
    // batch and bare scalars give no output.
    const std::vector<Case> cases = {
        {"empty input", "", ""},
        {"one request", ping + "\n", kPong},
        {"crlf", ping + "\r\n" + ping + "\r\n", std::string(kPong) + kPong},
        {"last line without a line end", ping, kPong},
        {"blank lines", "\n \t \r\n\xe2\x80\x83\n" + ping + "\n", kPong},
        {"lone cr inside a line is white space of the JSON", "{\"id\":1,\r\"method\":\"ping\"}\n",
         kPong},
        {"not json", "{\n", kNotJson},
        {"two values on a line", ping + " " + ping + "\n", kNotJson},
        {"a NUL byte after the value", ping + std::string("\0\0garbage", 9) + "\n", kNotJson},
        {"duplicate keys",
         R"({"id":1,"id":2,"method":"ping"})"
         "\n",
         kNotJson},
        {"a key repeated in a tool's arguments is the tool call's to refuse",
         R"({"id":3,"method":"tools/call","params":{"name":"add_rule","arguments":{"name":"a","name":"b"}}})"
         "\n",
         R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"The arguments give `name` twice in one object. Give each key once, then call the tool again.","type":"text"}],"isError":true}})"
         "\n"},
        {"and so in a batch, deeper down",
         "[" + ping +
             R"(,{"id":"b","method":"tools/call","params":{"name":"add_rule","arguments":{"conditions":[{"field":"app","field":"title"}]}}}])"
             "\n",
         R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":"b","jsonrpc":"2.0","result":{"content":[{"text":"The arguments give `field` twice in one object. Give each key once, then call the tool again.","type":"text"}],"isError":true}}])"
         "\n"},
        {"a repeated tool name is not one call",
         R"({"id":4,"method":"tools/call","params":{"name":"a","name":"b","arguments":{}}})"
         "\n",
         kNotJson},
        {"white space around", "  " + ping + "\t\n", kPong},
        {"byte-order mark before a request", "\xEF\xBB\xBF" + ping + "\n" + ping + "\n",
         std::string(kNotJson) + kPong},
        {"byte-order mark alone is not blank", "\xEF\xBB\xBF\n", kNotJson},
        {"empty batch", "[]\n", ""},
        {"notification only",
         R"({"method":"notifications/initialized"})"
         "\n",
         ""},
        {"scalars", "5\nnull\n\"x\"\n", ""},
        {"batch",
         "[" + ping +
             R"(,{"method":"n"},{"id":2,"method":"nope"}])"
             "\n",
         R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32601,"message":"Quorvel does not offer nope."},"id":2,"jsonrpc":"2.0"}])"
         "\n"},
        {"batch of notifications",
         R"([{"method":"a"},{"method":"b"},5])"
         "\n",
         ""},
        {"nested batch", "[[" + ping + "]]\n", ""},
    };
    for (const auto& c : cases) {
        // Each case also runs with one-byte reads, so a line split across many reads must give the
        // same output.
        for (std::size_t chunk : {std::size_t{8192}, std::size_t{1}}) {
            LoopRun r = run_loop(c.input, chunk);
            EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
            EXPECT_EQ(r.out, c.output) << c.name << " (chunk " << chunk << ")";
            EXPECT_TRUE(r.err.empty()) << c.name;
        }
    }
}

// A line of exactly kLineLimit bytes is answered even when followed by CRLF, so the line end does
// not count toward the limit.
TEST(McpLoop, TheLineLimitIsTwoMebibytes) {
    const std::string exact = ping_of_size(kLineLimit);
    LoopRun accepted = run_loop(exact + "\r\n" + exact);
    EXPECT_EQ(accepted.out, std::string(kPong) + kPong);
    EXPECT_TRUE(accepted.err.empty());

    // Longer lines are dropped with a diagnostic giving their full length, 2097153 and 2097157
    // bytes (kLineLimit plus 1 and plus 5). Reading goes on, so the last ping is answered.
    LoopRun ignored = run_loop(ping_of_size(kLineLimit + 1) + "\n" + ping_of_size(kLineLimit + 5) +
                               "\r\n" + R"({"id":1,"method":"ping"})");
    EXPECT_TRUE(ignored.ok);
    EXPECT_EQ(ignored.out, kPong);
    EXPECT_EQ(ignored.err,
              (std::vector<std::string>{"quorvel-mcp: a message of 2097153 bytes was ignored",
                                        "quorvel-mcp: a message of 2097157 bytes was ignored"}));

    // A long line of white space is blank, not too long.
    LoopRun blank = run_loop(std::string(kLineLimit + 10, ' ') + "\n");
    EXPECT_EQ(blank.out, "");
    EXPECT_TRUE(blank.err.empty());
}

// The request object counts as the first level, so depth-1 nested arrays in params make depth
// levels in all: 128 is answered, 129 is not JSON, and 100000 open brackets are refused too.
TEST(McpLoop, NestingDeeperThan128IsNotJson) {
    auto nested = [](int depth) {
        // The request object is the first level.
        return R"({"id":1,"method":"ping","params":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}\n";
    };
    EXPECT_EQ(run_loop(nested(128)).out, kPong);
    EXPECT_EQ(run_loop(nested(129)).out, kNotJson);
    EXPECT_EQ(run_loop(std::string(100'000, '[') + "\n").out, kNotJson);
}

// Each line of bytes that are not valid UTF-8 follows a good ping. That first reply is written,
// then the loop stops with an error and the third line is never answered.
TEST(McpLoop, InvalidUtf8EndsTheLoopWithoutReadingOn) {
    for (const std::string& bad : {std::string("\xff"), std::string("{\"id\":\"\xc3\"}"),
                                   std::string("\xed\xa0\x80"), std::string("ok\xe2\x82")}) {
        LoopRun r = run_loop(R"({"id":1,"method":"ping"})"
                             "\n" +
                             bad + "\n" +
                             R"({"id":1,"method":"ping"})"
                             "\n");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "stream did not contain valid UTF-8");
        EXPECT_EQ(r.out, kPong);
    }
    // Past the limit too: the whole line is checked, not only what is kept.
    LoopRun long_bad = run_loop(std::string(kLineLimit + 100, 'x') + "\xc3(\n");
    // The loop ends on the bad bytes before any over-long diagnostic is written, so err stays
    // empty.
    EXPECT_FALSE(long_bad.ok);
    EXPECT_TRUE(long_bad.err.empty());
}

// The first reply's write fails and serve returns that same error. consumed is 25, the length of
// the first line with its newline, so nothing after it was read.
TEST(McpLoop, AFailedWriteEndsTheLoop) {
    asio::io_context io;
    McpServer server(testing::unique_endpoint());
    std::size_t consumed = 0;
    LineReader reader(string_source(R"({"id":1,"method":"ping"})"
                                    "\n"
                                    R"({"id":2,"method":"ping"})"
                                    "\n",
                                    8192, &consumed));
    ReplyWriter writer = [](std::string_view) -> core::Result<void, Error> {
        return core::fail(Error{"Broken pipe (os error 32)"});
    };
    auto result = run_until_done(io, serve(server, reader, writer));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "Broken pipe (os error 32)");
    EXPECT_EQ(consumed, 25u);
}

// With a limit of 8, the reader keeps at most 9 bytes of text, which may end in the middle of a
// multibyte character. It drops a final LF or CRLF but keeps a lone CR. length is the full line
// without its line end, and blank is true for a white-space-only line even when the kept text is
// cut.
TEST(McpLineReader, KeepsAtMostTheLimitPlusOneByteOfALine) {
    struct Case {
        std::string input;
        std::string text;
        std::size_t length;
        bool blank;
    };
    const std::vector<Case> cases = {
        {"12345678\n", "12345678", 8, false},
        {"12345678\r\n", "12345678", 8, false},
        {"123456789\n", "123456789", 9, false},
        {"12345678\r", "12345678\r", 9, false},
        {"123456789\r\n", "123456789", 9, false},
        {"1234567890abc\r\n", "123456789", 13, false},
        {"a\rb\n", "a\rb", 3, false},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3", 10,
         false},
        {"\xe2\x80\x83\xe2\x80\x83\xe2\x80\x83\xe2\x80\x83 \n",
         "\xe2\x80\x83\xe2\x80\x83\xe2\x80\x83", 13, true},
        {"\n", "", 0, true},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{8192}}) {
            // Each case is read with chunks of 1, 2 and 8192 bytes, and a second next() must
            // report end of input as an empty optional.
            LineReader reader(string_source(c.input, chunk), 8);
            auto line = reader.next();
            ASSERT_TRUE(line.ok()) << c.input;
            ASSERT_TRUE(line->has_value());
            EXPECT_EQ((*line)->text, c.text) << c.input << " chunk " << chunk;
            EXPECT_EQ((*line)->length, c.length) << c.input;
            EXPECT_EQ((*line)->blank, c.blank) << c.input;
            auto end = reader.next();
            ASSERT_TRUE(end.ok());
            EXPECT_FALSE(end->has_value());
        }
    }
}

TEST(McpLineReader, ReportsReadErrors) {
    // A source that sets an error code makes next() fail, with text in the form of an OS error.
    LineReader reader([](std::span<char>, std::error_code& ec) -> std::size_t {
        ec = std::make_error_code(std::errc::io_error);
        return 0;
    });
    auto line = reader.next();
    ASSERT_FALSE(line.ok());
    EXPECT_THAT(line, core::testing::ErrorText(::testing::HasSubstr("(os error ")));
}

}  // namespace
}  // namespace quorvel::mcp
