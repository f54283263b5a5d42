#include "quorvel/agent/transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "quorvel/agent/handlers.hpp"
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
                                       std::unique_ptr<platform::IpcStream> stream) {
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
        RpcResponse answer =
            request ? handlers::handle(*state, *request)
                    : RpcResponse::failure(
                          0, RpcError{-32700, "malformed request: " + request.error()});
        auto written = co_await platform::ipc::write_frame(*stream, answer.to_json());
        if (!written) {
            log::debug(kTarget, "connection closed", {{"e", written.error().display()}});
            co_return;
        }
    }
}

asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state) {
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
        asio::co_spawn(executor, serve_connection(state, std::move(stream).value()),
                       asio::detached);
    }
}

}  // namespace transport
}  // namespace quorvel::agent
