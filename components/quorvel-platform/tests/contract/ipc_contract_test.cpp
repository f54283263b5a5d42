// The endpoint contract, run against each platform's implementation.
#include <gtest/gtest.h>

#include "quorvel/platform/testing/run_async.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "contract_support.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/ipc.hpp"

namespace quorvel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers each frame with the same bytes until the client leaves; records a read error.
asio::awaitable<void> echo(std::unique_ptr<IpcStream> stream, std::vector<std::string>& errors) {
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
    ASSERT_TRUE(platform::testing::run_async(std::move(body)));
}

TEST(IpcContractTest, FramesRoundTripAtTheLimitAndOneOverIsRefused) {
    const auto name = contract::unique_endpoint("frames");
    std::vector<std::string> errors;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = host::bind_endpoint(ex, name);
        EXPECT_TRUE(bound.ok()) << (bound.ok() ? "" : bound.error().display());
        if (!bound || !bound.value()) co_return;
        auto listener = std::move(bound).value();
        EXPECT_EQ(listener->endpoint(), name);
        asio::co_spawn(ex, serve(*listener, 2, errors), asio::detached);

        auto client = co_await ipc::connect(name);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
        if (!client) co_return;
        for (std::size_t size : {std::size_t{0}, std::size_t{ipc::kMaxFrame}}) {
            Bytes body(size, 'q');
            EXPECT_TRUE((co_await ipc::write_frame(*client.value(), body)).ok());
            auto back = co_await ipc::read_frame(*client.value());
            EXPECT_TRUE(back.ok() && back.value() && *back.value() == body) << size;
        }
        client.value().reset();

        // A header announcing one byte over the limit: the server refuses without the body.
        auto over = co_await ipc::connect(name);
        EXPECT_TRUE(over.ok());
        if (!over) co_return;
        const std::uint8_t head[] = {0x01, 0x00, 0x80, 0x00};
        co_await over.value()->write(head);
        auto answer = co_await ipc::read_frame(*over.value());
        EXPECT_TRUE(answer.ok() && !answer.value());  // the server closed
    });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "frame of 8388609 bytes exceeds the 8388608 byte limit");
}

TEST(IpcContractTest, TwoClientsAreServedOnTheirOwnConnections) {
    const auto name = contract::unique_endpoint("two");
    std::vector<std::string> errors;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = host::bind_endpoint(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value());
        if (!bound || !bound.value()) co_return;
        auto listener = std::move(bound).value();
        asio::co_spawn(ex, serve(*listener, 2, errors), asio::detached);
        auto first = co_await ipc::connect(name);
        auto second = co_await ipc::connect(name);
        EXPECT_TRUE(first.ok() && second.ok());
        if (!first || !second) co_return;
        EXPECT_TRUE((co_await ipc::write_frame(*second.value(), std::string_view("two"))).ok());
        EXPECT_TRUE((co_await ipc::write_frame(*first.value(), std::string_view("one"))).ok());
        auto a = co_await ipc::read_frame(*first.value());
        auto b = co_await ipc::read_frame(*second.value());
        EXPECT_EQ(*a.value(), (Bytes{'o', 'n', 'e'}));
        EXPECT_EQ(*b.value(), (Bytes{'t', 'w', 'o'}));
    });
    EXPECT_TRUE(errors.empty());
}

TEST(IpcContractTest, SecondServerIsRefusedAndTheEndpointIsFreeAfterTheFirstGoes) {
    if (!contract::enforces_first_instance()) {
        GTEST_SKIP() << "this system does not refuse a second first instance";
    }
    const auto name = contract::unique_endpoint("single");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        {
            auto first = host::bind_endpoint(ex, name);
            EXPECT_TRUE(first.ok() && first.value());
            auto second = host::bind_endpoint(ex, name);
            EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().display());
            EXPECT_TRUE(second.ok() && !second.value());
        }
        auto again = host::bind_endpoint(ex, name);
        EXPECT_TRUE(again.ok() && again.value());
        co_return;
    });
}

TEST(IpcContractTest, ClientThatLeftBeforeTheAcceptDoesNotStopTheEndpoint) {
    const auto name = contract::unique_endpoint("left");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto bound = host::bind_endpoint(ex, name);
        EXPECT_TRUE(bound.ok() && bound.value());
        if (!bound || !bound.value()) co_return;
        auto listener = std::move(bound).value();
        {
            auto gone = co_await ipc::connect(name);
            EXPECT_TRUE(gone.ok());
        }
        bool answered = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                // Serves until one client sends a frame; the one that left may show as an
                // empty connection or not at all.
                while (!answered) {
                    auto stream = co_await listener->accept();
                    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().display());
                    if (!stream) co_return;
                    auto frame = co_await ipc::read_frame(*stream.value());
                    if (frame.ok() && frame.value()) {
                        answered = true;
                        co_await ipc::write_frame(*stream.value(), **frame);
                    }
                }
            },
            asio::detached);
        auto client = co_await ipc::connect(name);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().display());
        if (!client) co_return;
        EXPECT_TRUE((co_await ipc::write_frame(*client.value(), std::string_view("hi"))).ok());
        auto back = co_await ipc::read_frame(*client.value());
        EXPECT_TRUE(back.ok() && back.value());
        EXPECT_TRUE(answered);
    });
}

TEST(IpcContractTest, ConnectingWithoutAnAgentFailsAtOnce) {
    const auto name = contract::unique_endpoint("absent");
    run([&](asio::any_io_executor) -> asio::awaitable<void> {
        auto client = co_await ipc::connect(name);
        EXPECT_FALSE(client.ok());
        if (client) co_return;
        EXPECT_EQ(client.error().kind(), PlatformError::Kind::Failed);
        EXPECT_EQ(client.error().display().rfind("connect " + name + ": ", 0), 0u)
            << client.error().display();
        EXPECT_NE(client.error().display().find("(os error "), std::string::npos);
    });
}

}  // namespace
}  // namespace quorvel::platform
