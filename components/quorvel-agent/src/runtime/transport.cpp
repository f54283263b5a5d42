#include "quorvel/agent/runtime/transport.hpp"

#include <asio/this_coro.hpp>

#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/ipc.hpp"

namespace quorvel::agent {

namespace log = core::log;
using core::json::Value;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::transport";

}  // namespace

namespace transport {

asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream,
                                       asio::any_io_executor blocking) {
    for (;;) {
        auto frame = co_await platform::ipc::read_frame(*stream);
        if (!frame) {
            log::debug(kTarget, "connection closed", {{"e", frame.error().display()}});
            co_return;
        }
        if (!*frame) co_return;  // the peer went away between requests
        const auto& bytes = **frame;
        auto request = parse_request(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        RpcResponse answer;
        if (request) {
            // A method may wait on the store or on an outside service for many seconds: it runs
            // on the blocking pool, so the runtime's threads stay free for the ticks and other
            // clients.
            answer = co_await on_pool(
                blocking, [&state, &request] { return handlers::handle(*state, *request); });
        } else {
            answer =
                RpcResponse::failure(0, RpcError{-32700, "malformed request: " + request.error()});
        }
        auto written = co_await platform::ipc::write_frame(*stream, answer.to_json());
        if (!written) {
            log::debug(kTarget, "connection closed", {{"e", written.error().display()}});
            co_return;
        }
    }
}

asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state, asio::any_io_executor blocking) {
    log::info(kTarget, "listening", {{"endpoint", listener->endpoint()}});
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await listener->accept();
        if (!stream) {
            const std::string e = stream.error().display();
            listener.reset();
            log::error("quorvel_agent", "the local endpoint stopped serving", {{"e", e}});
            co_return;
        }
        spawn_task(executor, "connection",
                   serve_connection(state, std::move(stream).value(), blocking));
    }
}

}  // namespace transport
}  // namespace quorvel::agent
