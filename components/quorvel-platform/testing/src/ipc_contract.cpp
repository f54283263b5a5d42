// The endpoint contract: frames, several clients, one server per endpoint, no agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/core/testing/error_text.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform/testing/contract.hpp"
#include "quorvel/platform/testing/run_async.hpp"

namespace quorvel::platform::testing::contract {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers each frame with the same bytes until the client leaves; records a read error.
asio::awaitable<void> echo(std::unique_ptr<IpcStream> stream, std::vector<std::string>& errors) {
    // An error from read_frame is recorded for the test to check. An empty frame means the client
    // closed, and it ends the echo quietly, as a failed write does.
    for (;;) {
        auto frame = co_await ipc::read_frame(*stream);
        if (!frame) {
            errors.push_back(frame.error().display());
            co_return;
        }
        if (!frame.value()) co_return;
        auto wrote = co_await ipc::write_frame(*stream, **frame);
        if (!wrote) co_return;
    }
}

// Serves exactly `clients` connections.
asio::awaitable<void> serve(PipeListener& listener, int clients, std::vector<std::string>& errors) {
    // Each accepted stream gets its own echo coroutine on this executor, so serve goes straight
    // back to accept. errors is shared by reference with every echo and must outlive them.
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < clients; ++i) {
        auto stream = co_await listener.accept();
        if (!stream) {
            errors.push_back(stream.error().display());
            co_return;
        }
        asio::co_spawn(ex, echo(std::move(stream).value(), errors), asio::detached);
    }
}

template <class F>
void run(F body) {
    ASSERT_TRUE(run_async(std::move(body)));
}

TEST_P(IpcContract, FramesRoundTripAtTheLimitAndOneOverIsRefused) {
    const auto name = endpoints_->unique_name("frames");
    std::vector<std::string> errors;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = endpoints_->bind(ex, name);
        EXPECT_TRUE(bound.ok()) << (bound.ok() ? "" : bound.error().display());
        // Stops the body when binding failed or the bind gave no listener.
        if (!bound || !bound.value()) co_return;
        auto listener = std::move(bound).value();
        EXPECT_EQ(listener->endpoint(), name);
        // Two clients: one sends the legal frames and the other sends the oversized header.
        asio::co_spawn(ex, serve(*listener, 2, errors), asio::detached);

        auto client = co_await endpoints_->connect(name);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
        if (!client) co_return;
        // Both ends of the legal range, an empty frame and one of exactly kMaxFrame bytes, must
        // come back unchanged.
        for (std::size_t size : {std::size_t{0}, std::size_t{ipc::kMaxFrame}}) {
            Bytes body(size, 'q');
            EXPECT_TRUE((co_await ipc::write_frame(*client.value(), body)).ok());
            auto back = co_await ipc::read_frame(*client.value());
            EXPECT_TRUE(back.ok() && back.value() && *back.value() == body) << size;
        }
        // Dropping the first client lets its echo see a clean close, so that connection records no
        // error.
        client.value().reset();

        // A header announcing one byte over the limit: the server refuses without the body.
        auto over = co_await endpoints_->connect(name);
        EXPECT_TRUE(over.ok());
        if (!over) co_return;
        const std::uint8_t head[] = {0x01, 0x00, 0x80, 0x00};
        co_await over.value()->write(head);
        auto answer = co_await ipc::read_frame(*over.value());
        // The server's reader fails and echo records the error. The connection then closes, which
        // this client reads as an empty frame, not as an error.
        EXPECT_TRUE(answer.ok() && !answer.value());  // the server closed
    });
    // The only error is the refusal recorded by echo; its text names the announced size and the
    // limit.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "frame of 8388609 bytes exceeds the 8388608 byte limit");
}

TEST_P(IpcContract, TwoClientsAreServedOnTheirOwnConnections) {
    const auto name = endpoints_->unique_name("two");
    std::vector<std::string> errors;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = endpoints_->bind(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value());
        if (!bound || !bound.value()) co_return;
        auto listener = std::move(bound).value();
        asio::co_spawn(ex, serve(*listener, 2, errors), asio::detached);
        auto first = co_await endpoints_->connect(name);
        auto second = co_await endpoints_->connect(name);
        EXPECT_TRUE(first.ok() && second.ok());
        if (!first || !second) co_return;
        // Writing to the second client first but reading the first client first shows that each
        // reply returns on its own connection, whatever the order of arrival.
        EXPECT_TRUE((co_await ipc::write_frame(*second.value(), std::string_view("two"))).ok());
        EXPECT_TRUE((co_await ipc::write_frame(*first.value(), std::string_view("one"))).ok());
        auto a = co_await ipc::read_frame(*first.value());
        auto b = co_await ipc::read_frame(*second.value());
        EXPECT_EQ(*a.value(), (Bytes{'o', 'n', 'e'}));
        EXPECT_EQ(*b.value(), (Bytes{'t', 'w', 'o'}));
    });
    EXPECT_TRUE(errors.empty());
}

TEST_P(IpcContract, SecondServerIsRefusedAndTheEndpointIsFreeAfterTheFirstGoes) {
    // Systems that let a second server bind the same endpoint skip this test.
    if (!endpoints_->enforces_first_instance()) {
        GTEST_SKIP() << "this system does not refuse a second first instance";
    }
    const auto name = endpoints_->unique_name("single");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        {
            auto first = endpoints_->bind(ex, name);
            EXPECT_TRUE(first.ok() && first.value());
            auto second = endpoints_->bind(ex, name);
            EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().display());
            // A refused bind is a success that carries no listener, not an error.
            EXPECT_TRUE(second.ok() && !second.value());
        }
        auto again = endpoints_->bind(ex, name);
        EXPECT_TRUE(again.ok() && again.value());
        co_return;
    });
}

TEST_P(IpcContract, ClientThatLeftBeforeTheAcceptDoesNotStopTheEndpoint) {
    const auto name = endpoints_->unique_name("left");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = endpoints_->bind(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value());
        if (!bound || !bound.value()) co_return;
        // Shared with the server, which may still be finishing its write when this ends.
        std::shared_ptr<PipeListener> listener = std::move(bound).value();
        {
            // This client connects and is destroyed at the end of the block, before any accept.
            auto gone = co_await endpoints_->connect(name);
            EXPECT_TRUE(gone.ok());
        }
        auto answered = std::make_shared<bool>(false);
        asio::co_spawn(
            ex,
            [listener, answered]() -> asio::awaitable<void> {
                // Serves until one client sends a frame; the one that left may show as an
                // empty connection or not at all.
                while (!*answered) {
                    auto stream = co_await listener->accept();
                    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().display());
                    if (!stream) co_return;
                    // The departed client's connection reads as an error or a clean close. Either
                    // way the loop goes back to accept the next client.
                    auto frame = co_await ipc::read_frame(*stream.value());
                    if (frame.ok() && frame.value()) {
                        *answered = true;
                        co_await ipc::write_frame(*stream.value(), **frame);
                    }
                }
            },
            asio::detached);
        auto client = co_await endpoints_->connect(name);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
        if (!client) co_return;
        EXPECT_TRUE((co_await ipc::write_frame(*client.value(), std::string_view("hi"))).ok());
        auto back = co_await ipc::read_frame(*client.value());
        // The echo and the flag together show that the server kept serving after the early
        // departure.
        EXPECT_TRUE(back.ok() && back.value());
        EXPECT_TRUE(*answered);
    });
}

TEST_P(IpcContract, TheServerEndTellsWhenItsClientHasClosed) {
    const auto name = endpoints_->unique_name("closed");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = endpoints_->bind(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value());
        if (!bound || !bound.value()) co_return;
        auto listener = std::move(bound).value();
        auto client = co_await endpoints_->connect(name);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
        if (!client) co_return;
        // The client connected first, so this accept takes that connection.
        auto server = co_await listener->accept();
        EXPECT_TRUE(server.ok());
        if (!server) co_return;
        EXPECT_TRUE((co_await ipc::write_frame(*client.value(), std::string_view("hi"))).ok());
        auto frame = co_await ipc::read_frame(*server.value());
        EXPECT_TRUE(frame.ok() && frame.value());
        // The client still holds its end, so peer_closed must be false after a frame has passed.
        EXPECT_FALSE(server.value()->peer_closed());
        client.value().reset();
        // The close reaches the server's end: polled until it shows (or the patience ends).
        bool closed = false;
        asio::steady_timer pause(ex);
        const auto until = std::chrono::steady_clock::now() + core::testing::kPatience;
        // Polled every 5 ms until kPatience runs out. closed keeps the last answer, so the
        // expectation after the loop reads the final state.
        while (!(closed = server.value()->peer_closed()) &&
               std::chrono::steady_clock::now() < until) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(closed);
    });
}

TEST_P(IpcContract, ConnectingWithoutAnAgentFailsAtOnce) {
    const auto name = endpoints_->unique_name("absent");
    run([&](asio::any_io_executor) -> asio::awaitable<void> {
        // Nothing was bound under this name, so the connect must fail rather than wait.
        auto client = co_await endpoints_->connect(name);
        EXPECT_FALSE(client.ok());
        if (client) co_return;
        // The kind must be Failed, and the text must name the endpoint and carry the system error
        // code in "(os error ...)".
        EXPECT_EQ(client.error().kind(), PlatformError::Kind::Failed);
        EXPECT_THAT(client, core::testing::ErrorText(
                                ::testing::AllOf(::testing::StartsWith("connect " + name + ": "),
                                                 ::testing::HasSubstr("(os error "))));
    });
}

}  // namespace
}  // namespace quorvel::platform::testing::contract
