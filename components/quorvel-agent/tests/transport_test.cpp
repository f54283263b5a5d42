// The envelope, the request reader, the dispatcher prelude and the connection task.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "fixture.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/agent/runtime/transport.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;

TEST(ParseRequest, ObjectAndArrayFormsAndTheirFaults) {
    // A version other than "2.0" and an unknown member are both accepted, and absent params read
    // as null.
    auto a = parse_request(R"({"jsonrpc":"1.0","id":3,"method":"system.version","x":1})");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->id, 3);
    EXPECT_TRUE(a->params.is_null());
    // The array form is version, id, method and, optionally, params.
    auto b = parse_request(R"(["2.0",5,"tracking.state"])");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->id, 5);
    EXPECT_EQ(b->method, "tracking.state");
    // The smallest int64 is a valid id, and a fourth array element holds the params.
    auto c = parse_request(R"(["2.0",-9223372036854775808,"m",{"a":1}])");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->params["a"], 1);
    // Each of these is refused: an empty body; a string, missing, fractional or out-of-range id; a
    // repeated key; a request wrapped in an array; an array with too few or too many elements;
    // trailing text; and a leading byte-order mark.
    for (const char* bad : {
             "",
             R"({"jsonrpc":"2.0","id":"a","method":"system.version"})",
             R"({"jsonrpc":"2.0","method":"system.version"})",
             R"({"jsonrpc":"2.0","id":1.5,"method":"m"})",
             R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})",
             R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})",
             R"([{"jsonrpc":"2.0","id":1,"method":"m"}])",
             R"(["2.0",1])",
             R"(["2.0",1,"m",null,5])",
             R"({"jsonrpc":"2.0","id":1,"method":"m"} x)",
             "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}",
         }) {
        EXPECT_FALSE(parse_request(bad).ok()) << bad;
    }
    // 129 levels of nested arrays are refused, even though the text is well formed.
    std::string deep(129, '[');
    deep += std::string(129, ']');
    EXPECT_FALSE(parse_request(deep).ok());
}

TEST(Envelope, MembersInOrderAndErrorsCompact) {
    // to_json writes jsonrpc, then id, then result or error, with no spaces.
    RpcResponse ok{7, Value{{"paused", true}}, std::nullopt};
    EXPECT_EQ(ok.to_json(), R"({"jsonrpc":"2.0","id":7,"result":{"paused":true}})");
    EXPECT_EQ(
        RpcResponse::failure(0, {-32700, "malformed request: x"}).to_json(),
        R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"malformed request: x"}})");
}

struct Dispatch : testing::StateFixture {
    std::shared_ptr<State> state = make();
    // This calls the dispatcher directly, with no transport, as a "2.0" request with id 1 unless
    // another id is given.
    RpcResponse call(std::string method, Value params = Value(), std::int64_t id = 1) {
        return handlers::handle(*state, Request{"2.0", id, std::move(method), std::move(params)});
    }
};

TEST(Dispatcher, UnknownNamesKeepTheirExactText) {
    Dispatch d;
    // Names are matched exactly, so a different case or a trailing space counts as unknown. The
    // error echoes the name as sent, along with the caller's id.
    for (const char* name : {"rules.rename", "System.version", "system.version "}) {
        auto r = d.call(name, Value(), 42);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.id, 42);
        EXPECT_EQ(r.error->code, -32603);
        EXPECT_EQ(r.error->message, std::string("unknown method ") + name);
    }
}

TEST(Dispatcher, SystemMethodsAnswerWithSortedKeysAndNulls) {
    Dispatch d;
    auto v = d.call("system.version");
    ASSERT_TRUE(v.result.has_value());
    EXPECT_EQ((*v.result)["version"], "0.1.15");
    EXPECT_EQ((*v.result)["startedAt"], d.state->started_ms());
    // The result's first key is builtAt, so keys are written sorted: builtAt comes before
    // startedAt and version.
    EXPECT_EQ(v.to_json().find(R"("result":{"builtAt":)"), v.to_json().find("\"result\""));
    auto h = d.call("system.health");
    ASSERT_TRUE(h.result.has_value()) << h.error->message;
    // Before any heartbeat, lastHeartbeat is written as null rather than left out.
    EXPECT_EQ(h.to_json(), R"({"jsonrpc":"2.0","id":1,"result":{"lastHeartbeat":null,"ok":true}})");
    ASSERT_TRUE(d.state->touch_heartbeat().ok());
    // After touch_heartbeat it holds the fixture clock's time.
    EXPECT_EQ((*d.call("system.health").result)["lastHeartbeat"], d.clock.now_ms());
}

TEST(Dispatcher, TrackingModesPauseAndResume) {
    Dispatch d;
    auto state_of = [&] { return (*d.call("tracking.state").result)["state"].get<std::string>(); };
    // A new state starts out running.
    EXPECT_EQ(state_of(), "running");
    EXPECT_EQ(d.call("tracking.pause").to_json(),
              R"({"jsonrpc":"2.0","id":1,"result":{"paused":true}})");
    EXPECT_EQ(state_of(), "paused");
    // Pausing also reaches the capture timeline's input state.
    EXPECT_EQ(d.state->capture.timeline.lock()->state, capture::InputState::Paused);
    EXPECT_EQ((*d.call("tracking.setMode", Value{{"mode", "manual"}}).result)["mode"], "manual");
    EXPECT_EQ(state_of(), "manual");
    EXPECT_EQ(d.call("tracking.mode").to_json(),
              R"({"jsonrpc":"2.0","id":1,"result":{"mode":"manual"}})");
    // Setting automatic mode also resumes capture, leaving the paused state.
    d.call("tracking.setMode", Value{{"mode", "automatic"}});
    EXPECT_EQ(state_of(), "running");
    EXPECT_EQ(d.state->capture.timeline.lock()->state, capture::InputState::Active);
    {
        auto s = d.state->store.lock();
        // The mode is kept in settings as JSON text, quotes included.
        EXPECT_EQ(*db::settings::get(s->db, "tracking.mode"),
                  std::optional<std::string>("\"automatic\""));
    }
    // The error tail echoes a string value as sent and reports any other value, or a missing one,
    // as "nothing". The check is case-sensitive.
    for (auto [params, tail] : {std::pair{Value{{"mode", "Manual"}}, "not Manual"},
                                {Value{{"mode", 3}}, "not nothing"},
                                {Value(), "not nothing"}}) {
        auto r = d.call("tracking.setMode", params);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->message,
                  std::string("mode must be \"manual\" or \"automatic\", ") + tail);
    }
    // Resume answers paused false even when capture is already running.
    EXPECT_EQ((*d.call("tracking.resume").result)["paused"], false);
}

TEST(Prelude, DateThenAtThenToday) {
    core::testing::LogCapture logs("quorvel_agent=trace");
    const std::int64_t now = testing::kMonday9;
    // day_param picks the day: a date string first, then an integer at, and otherwise the day of
    // now.
    auto day = [&](Value params) {
        return handlers::day_param(Request{"2.0", 1, "system.version", std::move(params)}, now);
    };
    using namespace std::chrono;
    // A valid date string wins over at.
    EXPECT_EQ(day(Value{{"date", "2024-02-29"}, {"at", 0}}), LocalDate(2024y, February, 29d));
    // A date that is not a string is ignored without logging, and at decides the day.
    EXPECT_EQ(day(Value{{"date", 20240229}, {"at", 86'400'000 * 3 + 43'200'000}}),
              local_date(86'400'000 * 3 + 43'200'000));
    EXPECT_FALSE(logs.has("unparseable date"));
    // An invalid date string falls back to today and logs the text it got.
    EXPECT_EQ(day(Value{{"date", "2024-13-40"}}), local_date(now));
    EXPECT_TRUE(logs.has(R"(unparseable date, answering for today instead text="2024-13-40")"));
    // An at that is fractional or a string is ignored, and so are params that are not an object.
    EXPECT_EQ(day(Value{{"at", 1.5}}), local_date(now));
    EXPECT_EQ(day(Value{{"at", "100"}}), local_date(now));
    EXPECT_EQ(day(Value::array({1, 2})), local_date(now));
}

// Runs `io` until `done` holds (or the patience ends); whether it held.
template <class F>
bool run_until(asio::io_context& io, F done) {
    // This polls in 10 ms turns until done holds or kPatience passes, then reports done's final
    // value.
    const auto until = std::chrono::steady_clock::now() + core::testing::kPatience;
    // restart clears the stopped state an earlier run left; without it, run_one_for would return
    // at once.
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < until)
        io.run_one_for(std::chrono::milliseconds(10));
    return done();
}

// Frames written and answers read over an in-memory stream pair.
struct Wire {
    // One pool thread runs the connection's blocking steps off the io thread.
    asio::thread_pool blocking{1};
    asio::io_context io;
    std::unique_ptr<platform::IpcStream> client;
    explicit Wire(std::shared_ptr<State> state) {
        // Two connected in-memory ends: the client stays here, and the server end goes to
        // serve_connection.
        auto [c, server] = platform::testing::make_stream_pair(io.get_executor());
        client = std::move(c);
        // The connection runs as a detached coroutine on io, so it only makes progress inside
        // run_until or poll.
        asio::co_spawn(io,
                       transport::serve_connection(std::move(state), std::move(server),
                                                   blocking.get_executor()),
                       asio::detached);
    }
    // A step still under way on the pool goes back to `io` when it ends: it ends first.
    ~Wire() { blocking.join(); }
    // Writes the bytes, and lets the connection read them before anything else is written.
    void send_raw(std::vector<std::uint8_t> bytes) {
        // The flag is shared so it outlives this call if the write coroutine is still pending.
        auto written = std::make_shared<bool>(false);
        asio::co_spawn(
            io,
            [this, bytes = std::move(bytes), written]() -> asio::awaitable<void> {
                co_await client->write(bytes);
                *written = true;
            },
            asio::detached);
        EXPECT_TRUE(run_until(io, [&] { return *written; }));
        // This runs the handlers the write made ready, so the connection reads the bytes now.
        io.poll();
    }
    void send(std::string_view body) {
        // A frame is a 4-byte little-endian length followed by the body, so a 50-byte body gets
        // the prefix 50, 0, 0, 0.
        const auto n = static_cast<std::uint32_t>(body.size());
        std::vector<std::uint8_t> bytes(4 + body.size());
        for (std::size_t i = 0; i < 4; ++i)
            bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
        for (std::size_t i = 0; i < body.size(); ++i)
            bytes[4 + i] = static_cast<std::uint8_t>(body[i]);
        send_raw(std::move(bytes));
    }
    // The next answer, or none when the connection ended: waits for one or the other.
    std::optional<std::string> answer() {
        struct Read {
            bool done = false;
            std::optional<std::string> frame;
        };
        // The state is shared with the coroutine, which may finish after answer returns if the
        // wait runs out.
        auto read = std::make_shared<Read>();
        asio::co_spawn(
            io,
            [this, read]() -> asio::awaitable<void> {
                auto f = co_await platform::ipc::read_frame(*client);
                // A frame is kept only when the read succeeded and returned one. Otherwise frame
                // stays empty, which answer reports as the connection having ended.
                if (f && *f) read->frame = std::string((*f)->begin(), (*f)->end());
                read->done = true;
            },
            asio::detached);
        EXPECT_TRUE(run_until(io, [&] { return read->done; }));
        return read->frame;
    }
};

TEST(Connection, AnswersInOrderAndSurvivesBadFrames) {
    Dispatch d;
    Wire w(d.state);
    // An empty body is malformed, and with no id to read, the answer carries id 0.
    w.send("");
    auto empty = w.answer();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(
        empty->rfind(
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"malformed request: )", 0),
        0u);
    // The id 9 is never read either, so this error also has id 0.
    w.send("\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tracking.pause\"}");
    EXPECT_EQ(*w.answer(),
              R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"malformed request: )"
              R"(a byte-order mark is not JSON at byte 0"}})");
    // A NUL byte does not end the request: what follows it is trailing text.
    w.send(std::string(R"({"jsonrpc":"2.0","id":4,"method":"system.version"})") +
           std::string("\0\0garbage", 9));
    // The JSON is 50 bytes, so the first NUL is at byte 50. The 9-byte string keeps both NULs
    // because its length is given explicitly.
    EXPECT_EQ(*w.answer(),
              R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"malformed request: )"
              R"(unexpected byte after the value; expected end of input at byte 50"}})");
    // Two requests are written before either answer is read, and the answers come back in request
    // order.
    w.send(R"({"jsonrpc":"2.0","id":1,"method":"tracking.pause"})");
    w.send(R"({"jsonrpc":"2.0","id":2,"method":"tracking.state"})");
    EXPECT_EQ(*w.answer(), R"({"jsonrpc":"2.0","id":1,"result":{"paused":true}})");
    // tracking.state answers while paused, with its mode still automatic.
    EXPECT_NE(w.answer()->find(R"("id":2,"result":{"mode":"automatic")"), std::string::npos);
    // A request split across writes.
    const std::string body = R"({"jsonrpc":"2.0","id":3,"method":"tracking.mode"})";
    // The body is shorter than 256 bytes, so its length fits in the first prefix byte.
    std::vector<std::uint8_t> head{static_cast<std::uint8_t>(body.size()), 0, 0, 0};
    // The prefix arrives in two writes, the second carrying the first body byte, and then the rest
    // of the body follows.
    w.send_raw({head[0], head[1]});
    w.send_raw({head[2], head[3], static_cast<std::uint8_t>(body[0])});
    w.send_raw(std::vector<std::uint8_t>(body.begin() + 1, body.end()));
    EXPECT_EQ(*w.answer(), R"({"jsonrpc":"2.0","id":3,"result":{"mode":"automatic"}})");
}

// A method that reads and then writes, on a stream written from the connection's own thread:
// its write follows its read, and the next request is answered after it.
TEST(Connection, AnAssistantsCallIsAnsweredOnceItsRowIsWritten) {
    Dispatch d;
    Wire w(d.state);
    // Both requests are queued before any answer is read.
    w.send(R"({"jsonrpc":"2.0","id":1,"method":"assistant.call","params":{"tool":"x"}})");
    w.send(R"({"jsonrpc":"2.0","id":2,"method":"assistant.log"})");
    EXPECT_EQ(*w.answer(),
              R"({"jsonrpc":"2.0","id":1,"result":{"message":"Quorvel has no tool called \"x\". )"
              R"(It has: time_summary, list_projects, quorvel_status, list_rules, add_rule, )"
              R"(change_rule, delete_rule.","ok":false}})");
    // The log, read after the first answer, already holds the unknown-tool call.
    const auto log = w.answer();
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find(R"("summary":"Asked for a tool Quorvel does not have","tool":"x")"),
              std::string::npos)
        << *log;
}

TEST(Connection, AFrameOverTheLimitClosesWithoutAnAnswer) {
    Dispatch d;
    core::testing::LogCapture logs("quorvel_agent=trace");
    Wire w(d.state);
    w.send_raw({0x01, 0x00, 0x80, 0x00});  // 8,388,609
    // The connection ends instead of answering, so answer returns nothing.
    EXPECT_FALSE(w.answer().has_value());
    // The log line gives both the frame size and the limit.
    EXPECT_TRUE(logs.has("frame of 8388609 bytes exceeds the 8388608 byte limit"));
}

TEST(Serve, AFailedAcceptStopsServingButKeepsTheAgent) {
    Dispatch d;
    core::testing::LogCapture logs("quorvel_agent=trace");
    asio::io_context io;
    // A fake listener named "pipe" that can hand out client ends.
    auto listener =
        std::make_unique<platform::testing::FakePipeListener>(io.get_executor(), "pipe");
    // The raw pointer is kept to reach the listener after serve takes ownership of it.
    auto* raw = listener.get();
    // A client connected before serve begins accepting.
    auto client = raw->connect();
    asio::co_spawn(io, transport::serve(std::move(listener), d.state, io.get_executor()),
                   asio::detached);
    EXPECT_TRUE(run_until(io, [&] { return logs.has(R"(listening endpoint="pipe")"); }));
    // This makes the next accept fail with "gone". The test then checks only the log line that
    // follows.
    raw->fail_next(platform::PlatformError::failed("gone"));
    EXPECT_TRUE(
        run_until(io, [&] { return logs.has(R"(the local endpoint stopped serving e="gone")"); }));
}

}  // namespace
}  // namespace quorvel::agent
