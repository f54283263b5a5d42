/*
 * Shared test helpers. run_until steps an io_context until a condition holds or patience runs out.
 * TestAgent binds a unique endpoint and serves each accepted connection with a Behaviour
 * coroutine. Its state sits in a Serving block shared by the agent and the serve coroutine, whose
 * completion handler marks it ended. The destructor sets stopping, then connects once itself so
 * the pending accept returns and serve sees the flag. answers, sends_raw and echoes_params build
 * behaviours that record the request frame and then reply in different ways.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <asio/detached.hpp>

#include "quorvel/core/json.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/platform/ipc.hpp"

namespace quorvel::mcp::testing {

namespace ipc = platform::ipc;

// restart() lets run_one_for work after an earlier run has returned. Each step waits at most 10
// ms, and done() is checked once more at the end so success on the last step counts.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + core::testing::kPatience;
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < until)
        io.run_one_for(std::chrono::milliseconds(10));
    return done();
}

// Returns false on a read error, or at end of stream with no frame; otherwise the frame's bytes
// are stored as a string in requests.
asio::awaitable<bool> Received::read_request(platform::IpcStream& stream) {
    auto frame = co_await ipc::read_frame(stream);
    if (!frame || !frame->has_value()) co_return false;
    requests.emplace_back((*frame)->begin(), (*frame)->end());
    co_return true;
}

struct TestAgent::Serving {
    Behaviour behaviour;
    std::unique_ptr<platform::PipeListener> listener;
    Received received;
    bool stopping = false;
    bool ended = false;
};

TestAgent::TestAgent(asio::io_context& io, Behaviour behaviour)
    : io_(io), endpoint_(unique_endpoint()), serving_(std::make_shared<Serving>()) {
    serving_->behaviour = std::move(behaviour);
    auto bound = platform::host::bind_endpoint(io.get_executor(), endpoint_);
    // Both a failed bind and an empty result throw, so a constructed agent always holds a
    // listener.
    if (!bound || !bound.value()) throw std::runtime_error("could not bind " + endpoint_);
    serving_->listener = std::move(bound).value();
    // The handler runs whether serve returns or throws, marking ended either way.
    asio::co_spawn(io, serve(serving_),
                   [serving = serving_](std::exception_ptr) { serving->ended = true; });
}

TestAgent::~TestAgent() {
    serving_->stopping = true;
    // A wait for the next client ends with one that connects. It stays connected until the
    // agent lets it go: one that left at once could be passed over as a client that gave up,
    // when it came while a behaviour still ran.
    auto knocked = std::make_shared<bool>(false);
    auto knock = [](std::string endpoint, std::shared_ptr<bool> done) -> asio::awaitable<void> {
        auto connected = co_await ipc::connect(std::move(endpoint));
        if (connected) co_await wait_for_close(**connected);
        *done = true;
    };
    asio::co_spawn(io_, knock(endpoint_, knocked), asio::detached);
    // serve must have returned, and the knocking client must have seen its connection close,
    // before the destructor lets the agent go.
    if (!run_until(io_, [&] { return serving_->ended && *knocked; }))
        ADD_FAILURE() << "the test agent at " << endpoint_ << " did not end its serving";
}

const std::vector<std::string>& TestAgent::requests() const {
    return serving_->received.requests;
}

asio::awaitable<void> TestAgent::serve(std::shared_ptr<Serving> serving) {
    for (;;) {
        auto stream = co_await serving->listener->accept();
        // An accept error or stopping ends serving; a connection accepted while stopping is the
        // destructor's knock, and no behaviour runs for it.
        if (!stream || serving->stopping) co_return;
        co_await serving->behaviour(**stream, serving->received);
    }
}

asio::awaitable<void> TestAgent::wait_for_close(platform::IpcStream& stream) {
    std::uint8_t byte[1];
    for (;;) {
        auto r = co_await stream.read(byte);
        if (r.ec || r.bytes == 0) co_return;
    }
}

TestAgent::Behaviour answers(std::string body) {
    return [body](platform::IpcStream& stream, Received& agent) -> asio::awaitable<void> {
        if (co_await agent.read_request(stream)) {
            auto written = co_await ipc::write_frame(stream, body);
            (void)written;
        }
    };
}

// After one request it writes the bytes as they are, not as a frame; with then_close false it
// holds the connection open until the client closes.
TestAgent::Behaviour sends_raw(std::vector<std::uint8_t> bytes, bool then_close) {
    return
        [bytes, then_close](platform::IpcStream& stream, Received& agent) -> asio::awaitable<void> {
            if (!co_await agent.read_request(stream)) co_return;
            std::span<const std::uint8_t> rest(bytes);
            while (!rest.empty()) {
                auto r = co_await stream.write(rest);
                if (r.ec || r.bytes == 0) co_return;
                rest = rest.subspan(r.bytes);
            }
            if (!then_close) co_await TestAgent::wait_for_close(stream);
        };
}

// Answers every request with id 1 and puts the request's params under result.result, or a default
// Value when the request is not JSON, so tests can read a tool call back.
TestAgent::Behaviour echoes_params() {
    return [](platform::IpcStream& stream, Received& agent) -> asio::awaitable<void> {
        if (!co_await agent.read_request(stream)) co_return;
        auto request = core::json::parse(agent.requests.back());
        core::json::Value answer = core::json::Value::object();
        answer["id"] = 1;
        answer["jsonrpc"] = "2.0";
        answer["result"]["ok"] = true;
        answer["result"]["result"] = request ? (*request)["params"] : core::json::Value();
        auto written = co_await ipc::write_frame(stream, core::json::dump(answer));
        (void)written;
    };
}

}  // namespace quorvel::mcp::testing
