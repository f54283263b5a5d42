#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::platform::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakesTest, ProbesAnswerOrTimeOutByDelay) {
    FakeProbes probes;
    probes.set_answer(ProbeKind::AddressBar, "example.com", 10ms);
    probes.set_answer(ProbeKind::OutlookSelection, "Subject", 450ms);
    EXPECT_EQ(probes.address_bar(1).value(), "example.com");
    EXPECT_EQ(probes.outlook_subject(1).error(), PlatformError::timed_out(400));
    EXPECT_EQ(probes.document_address(1).value(), std::nullopt);
    EXPECT_EQ(probes.asked().size(), 3u);
}

TEST(FakesTest, ListenerHandsOutConnectedStreams) {
    asio::io_context io;
    FakePipeListener listener(io.get_executor(), "fake");
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto client = listener.connect();
            EXPECT_TRUE((co_await ipc::write_frame(*client, std::string_view("ping"))).ok());
            auto server = co_await listener.accept();
            EXPECT_TRUE(server.ok());
            auto frame = co_await ipc::read_frame(*server.value());
            EXPECT_EQ(std::string(frame.value()->begin(), frame.value()->end()), "ping");
            listener.fail_next(PlatformError::failed("no pending pipe instance"));
            auto failed = co_await listener.accept();
            EXPECT_FALSE(failed.ok());
            done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
}

TEST(FakesTest, CredentialStoreAndTrayRecord) {
    MemoryCredentialStore store;
    EXPECT_EQ(store.get("vorna.apiKey").value(), std::nullopt);
    EXPECT_TRUE(store.set("vorna.apiKey", "k1").ok());
    EXPECT_TRUE(store.set("vorna.apiKey", "k2").ok());
    EXPECT_EQ(store.get("vorna.apiKey").value(), "k2");
    EXPECT_TRUE(store.remove("vorna.apiKey").ok());
    EXPECT_TRUE(store.remove("vorna.apiKey").ok());
    store.fail_with(PlatformError::refused("CredRead: boom"));
    EXPECT_FALSE(store.get("x").ok());

    FakeTray tray;
    tray.push_command(2);
    tray.notify("Title", "Body");
    tray.set_tooltip("Quorvel \xe2\x80\x94 paused");
    EXPECT_EQ(tray.drain(), (std::vector<TrayCommand>{2}));
    EXPECT_TRUE(tray.drain().empty());
    EXPECT_EQ(tray.notifications().size(), 1u);
    EXPECT_EQ(tray.tooltips().back(), "Quorvel \xe2\x80\x94 paused");
}

}  // namespace
}  // namespace quorvel::platform::testing
