#include "support.hpp"

#include <chrono>
#include <stdexcept>

#include <asio/detached.hpp>

#include "quorvel/core/json.hpp"
#include "quorvel/platform/ipc.hpp"

namespace quorvel::mcp::testing {

namespace ipc = platform::ipc;

TestAgent::TestAgent(asio::io_context& io, Behaviour behaviour)
    : io_(io), endpoint_(unique_endpoint()), behaviour_(std::move(behaviour)) {
    auto bound = platform::host::bind_endpoint(io.get_executor(), endpoint_);
    if (!bound || !bound.value()) throw std::runtime_error("could not bind " + endpoint_);
    listener_ = std::move(bound).value();
    asio::co_spawn(io, serve(), [served = served_](std::exception_ptr) { *served = true; });
}

TestAgent::~TestAgent() {
    stopping_ = true;
    // A wait for the next client ends with one that connects and leaves at once.
    auto knock = [](std::string endpoint) -> asio::awaitable<void> {
        auto connected = co_await ipc::connect(std::move(endpoint));
        (void)connected;
    };
    asio::co_spawn(io_, knock(endpoint_), asio::detached);
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*served_ && std::chrono::steady_clock::now() < until)
        io_.run_one_for(std::chrono::milliseconds(50));
}

asio::awaitable<void> TestAgent::serve() {
    for (;;) {
        auto stream = co_await listener_->accept();
        if (!stream || stopping_) co_return;
        co_await behaviour_(**stream, *this);
    }
}

asio::awaitable<bool> TestAgent::read_request(platform::IpcStream& stream) {
    auto frame = co_await ipc::read_frame(stream);
    if (!frame || !frame->has_value()) co_return false;
    requests.emplace_back((*frame)->begin(), (*frame)->end());
    co_return true;
}

asio::awaitable<void> TestAgent::wait_for_close(platform::IpcStream& stream) {
    std::uint8_t byte[1];
    for (;;) {
        auto r = co_await stream.read(byte);
        if (r.ec || r.bytes == 0) co_return;
    }
}

TestAgent::Behaviour answers(std::string body) {
    return [body](platform::IpcStream& stream, TestAgent& agent) -> asio::awaitable<void> {
        if (co_await agent.read_request(stream)) {
            auto written = co_await ipc::write_frame(stream, body);
            (void)written;
        }
    };
}

TestAgent::Behaviour sends_raw(std::vector<std::uint8_t> bytes, bool then_close) {
    return [bytes, then_close](platform::IpcStream& stream,
                               TestAgent& agent) -> asio::awaitable<void> {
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

TestAgent::Behaviour echoes_params() {
    return [](platform::IpcStream& stream, TestAgent& agent) -> asio::awaitable<void> {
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
