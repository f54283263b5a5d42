/*
 * Sends one JSON-RPC request to the agent and turns whatever happens into an AgentAnswer. exchange
 * connects, writes one frame, reads one frame and parses it as JSON, and each failed step ends it
 * early with its own kind. ask_agent races exchange against a steady timer for the limit, so a
 * slow agent gives a Failure rather than a hang.
 */
#include "quorvel/rpc/agent_client.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/platform/ipc.hpp"

namespace quorvel::rpc {

namespace {

namespace ipc = platform::ipc;

// Failure answers carry only a detail text and an empty json value.
AgentAnswer failure(std::string detail) {
    return {AgentAnswer::Kind::Failure, core::json::Value(), std::move(detail)};
}

asio::awaitable<AgentAnswer> exchange(std::string endpoint, std::string request) {
    auto connected = co_await ipc::connect(std::move(endpoint));
    if (!connected) {
        const auto& e = connected.error();
        // A refused connection means the endpoint belongs to another user, so its detail is kept
        // as the reason; any other connect error counts as no agent, with its display text.
        if (e.kind() == platform::PlatformError::Kind::Refused) {
            co_return AgentAnswer{AgentAnswer::Kind::OtherUser, core::json::Value(), e.detail()};
        }
        co_return AgentAnswer{AgentAnswer::Kind::NoAgent, core::json::Value(), e.display()};
    }
    // Dropped with this frame, whatever the outcome: one connection per request.
    const std::unique_ptr<platform::IpcStream> stream = std::move(connected).value();
    if (auto written = co_await ipc::write_frame(*stream, request); !written)
        co_return failure(written.error().display());
    auto frame = co_await ipc::read_frame(*stream);
    if (!frame) co_return failure(frame.error().display());
    // read_frame yields an empty optional when the agent closes the pipe before sending a frame.
    if (!frame->has_value()) co_return failure("the agent closed without answering");
    const auto& body = **frame;
    // The frame's bytes are viewed as characters in place for the parser, with no copy.
    auto answer = core::json::parse(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!answer) co_return failure("not JSON: " + answer.error().text());
    co_return AgentAnswer{AgentAnswer::Kind::Answer, std::move(answer).value(), {}};
}

}  // namespace

asio::awaitable<AgentAnswer> ask_agent(std::string endpoint, std::string request,
                                       std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    try {
        asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
        // The loser is cancelled and waited for, so the connection is closed before we go on.
        auto first = co_await (exchange(std::move(endpoint), std::move(request)) ||
                               deadline.async_wait(asio::use_awaitable));
        // Index 0 means exchange finished first, whatever its kind; index 1 means the timer fired.
        if (first.index() == 0) co_return std::move(std::get<0>(first));
        co_return failure("the agent took too long");
    } catch (const std::exception& e) {
        // Any exception thrown while setting up or racing becomes a Failure with its message, so
        // callers always get an AgentAnswer.
        co_return failure(e.what());
    }
}

}  // namespace quorvel::rpc
