// The task helper and the blocking pool: an exception escaping a task ends the process through
// the panic path, and a slow method, a held store, long reads or a long frame never hold up
// another client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "fixture.hpp"
#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/agent/runtime/main.hpp"
#include "quorvel/agent/runtime/transport.hpp"
#include "quorvel/agent/sync/signin.hpp"
#include "quorvel/agent/testing/capture_fakes.hpp"
#include "quorvel/core/panic.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/http.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform/testing/fakes.hpp"
#include "quorvel/platform/testing/http_fake.hpp"
#include "test_endpoint.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using platform::testing::HttpFake;
using platform::testing::RecordedRequest;
using platform::testing::Reply;

// Lines straight to standard error, where a death test looks for them.
class StderrSink final : public core::log::Sink {
  public:
    void write(core::log::Level, std::string_view line) override {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
};

asio::awaitable<void> failing_task() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
}

void run_failing_task() {
    core::log::shutdown();
    core::log::install(std::make_shared<StderrSink>(), core::log::Filter::default_filter());
    core::set_panic_hook(log_panic);
    asio::io_context io;
    spawn_task(io.get_executor(), "heartbeat", failing_task());
    io.run();
    std::fprintf(stderr, "the process lived on\n");
    std::exit(0);
}

TEST(SpawnTask, AnEscapedExceptionEndsTheProcessWithThePanicLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_failing_task(),
                 "ERROR quorvel_agent: the agent panicked; this is a bug, and the line above is "
                 "where it was panic=\".*: the heartbeat task ended with an uncaught "
                 "exception: boom\"");
}

TEST(SpawnTask, ATaskThatEndsWellEndsQuietly) {
    core::testing::LogCapture logs("quorvel_agent=trace");
    asio::io_context io;
    bool ran = false;
    spawn_task(io.get_executor(), "short", [](bool& flag) -> asio::awaitable<void> {
        flag = true;
        co_return;
    }(ran));
    io.run();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(logs.has("panicked"));
}

TEST(OnPool, RunsOnThePoolAndResumesOnTheCallersExecutor) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::thread::id caller, worker, resumed;
    std::string caught;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            caller = std::this_thread::get_id();
            int v = co_await on_pool(pool.get_executor(), [&] {
                worker = std::this_thread::get_id();
                return 7;
            });
            resumed = std::this_thread::get_id();
            EXPECT_EQ(v, 7);
            try {
                co_await on_pool(pool.get_executor(),
                                 []() -> int { throw std::runtime_error("from the pool"); });
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
        },
        asio::detached);
    io.run();
    pool.join();
    EXPECT_NE(worker, caller);
    EXPECT_EQ(resumed, caller);
    EXPECT_EQ(caught, "from the pool");
}

// One runtime thread, as on a machine with a single core: a method run on it would stop every
// other connection.
struct OneThreadAgent : testing::StateFixture {
    std::shared_ptr<State> state = make();
    asio::io_context io;
    asio::thread_pool blocking{2};
    platform::testing::FakePipeListener* listener = nullptr;
    std::thread runner;

    void start(std::unique_ptr<platform::testing::FakePipeListener> l) {
        listener = l.get();
        spawn_task(io.get_executor(), "pipe server",
                   transport::serve(std::move(l), state, blocking.get_executor()));
        runner = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    }
    ~OneThreadAgent() {
        io.stop();
        if (runner.joinable()) runner.join();
        blocking.join();
    }
    // Sends one request on its own task and gives the answer frame's text.
    std::future<std::string> ask(platform::IpcStream& client, std::string body) {
        return asio::co_spawn(
            io,
            [&client, body = std::move(body)]() -> asio::awaitable<std::string> {
                if (!co_await platform::ipc::write_frame(client, body)) co_return "(not sent)";
                auto frame = co_await platform::ipc::read_frame(client);
                if (!frame || !*frame) co_return "(no answer)";
                co_return std::string((*frame)->begin(), (*frame)->end());
            },
            asio::use_future);
    }
};

TEST(Serve, ASlowMethodDoesNotHoldUpAnotherClient) {
    HttpFake fake;
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released_signal = release.get_future().share();
    std::atomic<bool> answered_service{false};
    fake.on("POST", "/v1/signin/request", [&](const RecordedRequest&) {
        arrived.set_value();
        // Held until the other client has its answer; the bound only keeps a broken runtime
        // from hanging the test.
        released_signal.wait_for(core::testing::kPatience);
        answered_service = true;
        return Reply::json(200, R"({"requestId":"req-1","expiresAt":1767225600000})");
    });

    OneThreadAgent agent;
    agent.state->signin.issuer.set(
        std::make_shared<SigninClient>(fake.base_url(), platform::make_http_client(), 120s));
    auto listener =
        std::make_unique<platform::testing::FakePipeListener>(agent.io.get_executor(), "pipe");
    auto slow_client = listener->connect();
    auto fast_client = listener->connect();
    agent.start(std::move(listener));

    auto slow = agent.ask(
        *slow_client,
        R"({"jsonrpc":"2.0","id":1,"method":"account.requestLink","params":{"email":"ann@example.org"}})");
    ASSERT_EQ(arrived.get_future().wait_for(60s), std::future_status::ready);
    auto fast = agent.ask(*fast_client, R"({"jsonrpc":"2.0","id":2,"method":"system.version"})");
    const std::string version = fast.get();
    const bool slow_still_waiting = !answered_service;
    release.set_value();
    const std::string link = slow.get();

    EXPECT_TRUE(slow_still_waiting) << "system.version waited for the sign-in request";
    EXPECT_THAT(version, ::testing::HasSubstr(R"("id":2,"result":{"builtAt")"));
    EXPECT_THAT(link, ::testing::HasSubstr(R"("id":1,"result")"));
}

// Patience for an answer that must come; a broken transport would wait for ever.
using core::testing::kPatience;

// The agent's lanes over small pools on a real endpoint: one io thread, one reader, two readers
// of the whole history, one writer, one thread for long frames and one for the capture tick. The
// clients have a runtime of their own.
struct LanedAgent : testing::StateFixture {
    std::shared_ptr<State> state = make();
    asio::io_context io;
    asio::thread_pool readers{1};
    asio::thread_pool scans{2};
    asio::thread_pool writers{1};
    asio::thread_pool frames{1};
    asio::thread_pool capture{1};
    asio::io_context clients;
    std::string endpoint = testing::test_endpoint(dir.path(), "lanes");
    std::thread runner;
    std::thread client_runner;

    LanedAgent() {
        auto listener = platform::host::bind_endpoint(io.get_executor(), endpoint);
        if (!listener || !*listener) std::abort();
        spawn_task(io.get_executor(), "pipe server",
                   transport::serve(std::move(*listener), state,
                                    transport::Lanes{readers.get_executor(), writers.get_executor(),
                                                     readers.get_executor(), scans.get_executor(),
                                                     frames.get_executor()}));
        runner = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
        client_runner = std::thread([this] {
            auto guard = asio::make_work_guard(clients);
            clients.run();
        });
    }
    ~LanedAgent() {
        clients.stop();
        client_runner.join();
        io.stop();
        runner.join();
        // The capture loop sleeps on its lane and would keep it going; the agent's pools stop
        // before they are joined too.
        capture.stop();
        for (auto* pool : {&readers, &scans, &writers, &frames, &capture})
            pool->join();
    }
    // Takes every thread of `pool` until the promise given back is kept (or the patience ends).
    std::promise<void> hold(asio::thread_pool& pool, int threads) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto taken = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < threads; ++i) {
            asio::post(pool, [released, taken] {
                ++*taken;
                released.wait_for(kPatience);
            });
        }
        while (*taken < threads)
            std::this_thread::sleep_for(1ms);
        return release;
    }
    // Sends `body` on a connection of its own and closes it without waiting for the answer.
    void send_and_close(std::string body) {
        auto sent = asio::co_spawn(
            clients,
            [this, body = std::move(body)]() -> asio::awaitable<void> {
                auto stream = co_await platform::ipc::connect(endpoint);
                if (stream) co_await platform::ipc::write_frame(**stream, body);
            },
            asio::use_future);
        sent.get();
    }
    // Sends `body` on a connection of its own and gives the answer frame's text. With `held`,
    // only the frame's head and the first `held` bytes of it go out until `rest` is ready.
    std::future<std::string> ask(std::string body, std::size_t held = 0,
                                 std::shared_future<void> rest = {}) {
        return asio::co_spawn(
            clients,
            [this, body = std::move(body), held, rest]() -> asio::awaitable<std::string> {
                auto stream = co_await platform::ipc::connect(endpoint);
                if (!stream) co_return "(no connection)";
                if (held == 0) {
                    if (!co_await platform::ipc::write_frame(**stream, body))
                        co_return "(not sent)";
                } else {
                    const auto n = static_cast<std::uint32_t>(body.size());
                    std::vector<std::uint8_t> bytes(body.begin(), body.end());
                    const std::uint8_t head[4] = {
                        static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                        static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
                    auto send = [&](std::span<const std::uint8_t> part) -> asio::awaitable<bool> {
                        while (!part.empty()) {
                            auto w = co_await (*stream)->write(part);
                            if (w.ec || w.bytes == 0) co_return false;
                            part = part.subspan(w.bytes);
                        }
                        co_return true;
                    };
                    if (!co_await send(head)) co_return "(not sent)";
                    if (!co_await send(std::span(bytes).first(held))) co_return "(not sent)";
                    // Polled, so the clients' runtime goes on serving the other clients.
                    asio::steady_timer poll(clients);
                    while (rest.wait_for(0s) != std::future_status::ready) {
                        poll.expires_after(5ms);
                        co_await poll.async_wait(asio::use_awaitable);
                    }
                    if (!co_await send(std::span(bytes).subspan(held))) co_return "(not sent)";
                }
                auto frame = co_await platform::ipc::read_frame(**stream);
                if (!frame || !*frame) co_return "(no answer)";
                co_return std::string((*frame)->begin(), (*frame)->end());
            },
            asio::use_future);
    }
};

std::string request(int id, std::string_view method, std::string_view params = "") {
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                       std::string(method) + "\"";
    if (!params.empty()) body += R"(,"params":)" + std::string(params);
    return body + "}";
}

// A legal request of about `size` bytes: a day read with a long parameter it does not know.
std::string long_request(int id, std::size_t size) {
    return request(id, "timeline.day",
                   R"({"date":"2025-03-03","pad":")" + std::string(size, 'x') + "\"}");
}

TEST(Lanes, AMemoryMethodIsAnsweredWhileEveryPoolThreadWaitsForTheStore) {
    LanedAgent agent;
    std::vector<std::future<std::string>> parked;
    std::string version;
    std::string tracking;
    {
        // Every reader connection and the writer taken: the reads wait for a reader, the write
        // for the writer.
        std::vector<StoreRead> readers;
        for (std::size_t i = 0; i < store_readers(); ++i)
            readers.push_back(agent.state->read());
        auto held = agent.state->store.lock();
        // More reads than their threads, and a writer on the writers' thread.
        for (int id = 1; id <= 3; ++id)
            parked.push_back(agent.ask(request(id, "timeline.day", R"({"date":"2025-03-03"})")));
        parked.push_back(agent.ask(request(4, "tracking.setMode", R"({"mode":"manual"})")));
        auto v = agent.ask(request(5, "system.version"));
        auto t = agent.ask(request(6, "tracking.state"));
        ASSERT_EQ(v.wait_for(kPatience), std::future_status::ready);
        ASSERT_EQ(t.wait_for(kPatience), std::future_status::ready);
        version = v.get();
        tracking = t.get();
        for (auto& p : parked)
            EXPECT_EQ(p.wait_for(0s), std::future_status::timeout) << "answered without the store";
    }
    EXPECT_THAT(version, ::testing::HasSubstr(R"("id":5,"result":{"builtAt")"));
    EXPECT_THAT(tracking, ::testing::HasSubstr(R"("id":6,"result":{"mode":"automatic")"));
    for (int id = 1; id <= 4; ++id) {
        ASSERT_EQ(parked[id - 1].wait_for(kPatience), std::future_status::ready);
        EXPECT_THAT(parked[id - 1].get(),
                    ::testing::HasSubstr(R"("id":)" + std::to_string(id) + R"(,"result")"));
    }
    EXPECT_TRUE(agent.state->manual_mode());
}

TEST(Lanes, LongFramesInFlightDoNotHoldUpASmallRequest) {
    LanedAgent agent;
    const std::size_t limit = platform::ipc::kMaxFrame - 200;
    std::promise<void> send_rest;
    std::future<std::string> partial;
    std::vector<std::future<std::string>> parked;
    std::string version;
    {
        auto held = agent.state->store.lock();
        // One frame of the largest legal size half sent, and two whole ones that read the store.
        partial = agent.ask(long_request(1, limit), limit / 2, send_rest.get_future().share());
        parked.push_back(agent.ask(long_request(2, limit)));
        parked.push_back(agent.ask(long_request(3, limit)));
        auto v = agent.ask(request(4, "system.version"));
        ASSERT_EQ(v.wait_for(kPatience), std::future_status::ready);
        version = v.get();
        send_rest.set_value();
    }
    EXPECT_THAT(version, ::testing::HasSubstr(R"("id":4,"result":{"builtAt")"));
    ASSERT_EQ(partial.wait_for(kPatience), std::future_status::ready);
    EXPECT_THAT(partial.get(), ::testing::HasSubstr(R"({"jsonrpc":"2.0","id":1,"result":)"));
    for (int id = 2; id <= 3; ++id) {
        ASSERT_EQ(parked[id - 2].wait_for(kPatience), std::future_status::ready);
        EXPECT_THAT(parked[id - 2].get(),
                    ::testing::HasSubstr(R"("id":)" + std::to_string(id) + R"(,"result")"));
    }
}

TEST(Lanes, AMemoryMethodIsAnsweredWhileTheTickAndTheHeartbeatWaitForTheStore) {
    LanedAgent agent;
    testing::CaptureFakes fakes;
    std::promise<void> slept;
    std::atomic<bool> told{false};
    // The capture loop's first sleep ends at once; its tick follows.
    Sleep capture_sleep = [&slept, &told](std::chrono::milliseconds) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        if (!told.exchange(true)) slept.set_value();
    };
    Sleep sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
    };
    std::string version;
    {
        // A long write holds the store: the heartbeat's first beat and the tick's flush wait.
        auto held = agent.state->store.lock();
        spawn_task(agent.io.get_executor(), "heartbeat",
                   heartbeat_loop(agent.state, agent.writers.get_executor(), sleep));
        spawn_task(agent.io.get_executor(), "capture loop",
                   capture_loop::run(agent.state, fakes.capture_platform(),
                                     agent.capture.get_executor(), capture_sleep));
        ASSERT_EQ(slept.get_future().wait_for(kPatience), std::future_status::ready);
        std::this_thread::sleep_for(50ms);
        auto v = agent.ask(request(1, "system.version"));
        ASSERT_EQ(v.wait_for(kPatience), std::future_status::ready)
            << "system.version waited for the store";
        version = v.get();
    }
    EXPECT_THAT(version, ::testing::HasSubstr(R"("id":1,"result":{"builtAt")"));
    // The beat waited for the store and was written, not skipped.
    std::string health;
    core::testing::eventually([&] {
        health = agent.ask(request(2, "system.health")).get();
        return health.find(R"("lastHeartbeat":null)") == std::string::npos;
    });
    EXPECT_THAT(health, ::testing::HasSubstr(R"("id":2,"result":{"lastHeartbeat":)"));
    EXPECT_THAT(health, ::testing::Not(::testing::HasSubstr(R"("lastHeartbeat":null)")));
}

TEST(Lanes, ViewsShortReadsAndLongFramesPassWholeHistoryReadsThatHoldEveryThread) {
    LanedAgent agent;
    const std::uint64_t read_before = transport::request_activity();
    // By what they cost, not by their family: a day's or a week's model goes where short reads
    // go, exports and the integrity check wait apart.
    const std::vector<std::pair<std::string_view, std::string_view>> long_reads = {
        {"system.health", ""},
        {"export.csv", R"({"from":"2025-01-01","to":"2025-03-03"})"},
        {"intelligence.stats", ""},
    };
    const std::string pad = std::string(100 * 1024, 'x');
    const std::vector<std::pair<std::string_view, std::string>> views = {
        {"timeline.day", R"({"date":"2025-03-03"})"},
        {"timeline.week", R"({"date":"2025-03-03"})"},
        {"suggestions.list", R"({"date":"2025-03-03"})"},
        {"projects.list", ""},
        {"tracking.runningTimer", ""},
        // Frames of 100 KiB, parsed apart: a write and a method of State's memory.
        {"tracking.setMode", R"({"mode":"manual","pad":")" + pad + "\"}"},
        {"system.version", R"({"pad":")" + pad + "\"}"},
    };
    std::vector<std::future<std::string>> parked;
    std::vector<std::future<std::string>> passing;
    int id = 0;
    {
        auto release = agent.hold(agent.scans, 2);
        for (const auto& [method, params] : long_reads)
            parked.push_back(agent.ask(request(++id, method, params)));
        for (const auto& [method, params] : views)
            passing.push_back(agent.ask(request(++id, method, params)));
        for (std::size_t i = 0; i < passing.size(); ++i) {
            ASSERT_EQ(passing[i].wait_for(kPatience), std::future_status::ready)
                << views[i].first << " waited behind the reads of the whole history";
        }
        for (std::size_t i = 0; i < parked.size(); ++i) {
            EXPECT_EQ(parked[i].wait_for(0s), std::future_status::timeout)
                << long_reads[i].first << " passed";
        }
        release.set_value();
    }
    id = static_cast<int>(long_reads.size());
    for (auto& p : passing) {
        EXPECT_THAT(p.get(),
                    ::testing::HasSubstr(R"("id":)" + std::to_string(++id) + R"(,"result")"));
    }
    EXPECT_TRUE(agent.state->manual_mode());
    id = 0;
    for (auto& p : parked) {
        ASSERT_EQ(p.wait_for(kPatience), std::future_status::ready);
        EXPECT_THAT(p.get(),
                    ::testing::HasSubstr(R"("id":)" + std::to_string(++id) + R"(,"result")"));
    }
    // Every frame counts towards the burst after which memory is given back, those answered on
    // the io thread included.
    EXPECT_GE(transport::request_activity() - read_before, views.size());
}

TEST(Lanes, AQueuedReadOfAClientThatClosedIsNotRun) {
    LanedAgent agent;
    core::testing::LogCapture logs("quorvel_agent=trace");
    // A day text that is no date is logged by the request's prelude: a line shows that a request
    // ran.
    auto day_read = [](int id, std::string_view tag) {
        return request(id, "timeline.day", R"({"date":")" + std::string(tag) + "\"}");
    };
    std::future<std::string> kept;
    {
        auto release = agent.hold(agent.readers, 1);
        const std::uint64_t before = transport::request_activity();
        agent.send_and_close(day_read(1, "gone-client"));
        agent.send_and_close(day_read(2, "gone-client"));
        ASSERT_TRUE(core::testing::eventually(
            [&] { return transport::request_activity() >= before + 2; }, 1ms));
        kept = agent.ask(day_read(3, "kept-client"));
        ASSERT_TRUE(core::testing::eventually(
            [&] { return transport::request_activity() >= before + 3; }, 1ms));
        release.set_value();
    }
    ASSERT_EQ(kept.wait_for(kPatience), std::future_status::ready);
    EXPECT_THAT(kept.get(), ::testing::HasSubstr(R"("id":3,"result")"));
    // The lane took the closed clients' reads before this one; a read it ran would have logged
    // by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(logs.has(R"(text="kept-client")"));
    EXPECT_FALSE(logs.has(R"(text="gone-client")"));
}

// An assistant's tool reads on the long readers' lane: a write asked while it reads is made at
// once, and the tool's answer waits only for its log row on the writer.
TEST(Lanes, AWriteIsMadeWhileAnAssistantsToolReads) {
    LanedAgent agent;
    {
        auto s = agent.state->store.lock();
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kAssistantEnabled, true).ok());
    }
    std::future<std::string> summary;
    {
        // Every reader connection taken: the tool's read waits for one.
        std::vector<StoreRead> readers;
        for (std::size_t i = 0; i < store_readers(); ++i)
            readers.push_back(agent.state->read());
        const std::uint64_t before = transport::request_activity();
        summary =
            agent.ask(request(1, "assistant.call",
                              R"({"client":"test","tool":"time_summary","arguments":)"
                              R"({"from":"2025-02-02","to":"2025-03-03","group_by":"day"}})"));
        ASSERT_TRUE(core::testing::eventually(
            [&] { return transport::request_activity() >= before + 1; }, 1ms));
        auto write = agent.ask(request(2, "tracking.setMode", R"({"mode":"manual"})"));
        ASSERT_EQ(write.wait_for(kPatience), std::future_status::ready)
            << "the write waited for the assistant's read";
        EXPECT_THAT(write.get(), ::testing::HasSubstr(R"("id":2,"result":{"mode":"manual"})"));
        EXPECT_EQ(summary.wait_for(0s), std::future_status::timeout) << "answered without a read";
    }
    ASSERT_EQ(summary.wait_for(kPatience), std::future_status::ready);
    EXPECT_THAT(summary.get(), ::testing::HasSubstr(R"("id":1,"result":{"ok":true,"result":)"));
    const std::string log = agent.ask(request(3, "assistant.log")).get();
    EXPECT_THAT(log, ::testing::HasSubstr(R"("outcome":"answered")"));
    EXPECT_THAT(log, ::testing::HasSubstr(R"("tool":"time_summary")"));
}

// Whatever the tool, a call's answer leaves only after the writer has written its row, and a
// rule change goes in with its row: while the writer is held neither shows, reads still pass.
TEST(Lanes, AnAssistantsCallIsAnsweredOnlyOnceItsRowIsWritten) {
    LanedAgent agent;
    {
        auto s = agent.state->store.lock();
        db::ProjectEdit p;
        p.id = "alpha";
        p.name = "Alpha";
        ASSERT_TRUE(db::projects::insert_project(s->db, p, 1).ok());
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kAssistantEnabled, true).ok());
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kRulesAssistants, true).ok());
    }
    std::future<std::string> unknown;
    std::future<std::string> added;
    {
        auto release = agent.hold(agent.writers, 1);
        unknown = agent.ask(request(1, "assistant.call", R"({"client":"test","tool":"x"})"));
        added =
            agent.ask(request(2, "assistant.call",
                              R"({"client":"test","tool":"add_rule","arguments":{"name":"Editor",)"
                              R"("project":"Alpha","auto_file":false,"conditions":[{"field":"app",)"
                              R"("op":"is","values":["code.exe"]}]}})"));
        const std::string log = agent.ask(request(3, "assistant.log")).get();
        const std::string rules = agent.ask(request(4, "rules.list")).get();
        EXPECT_EQ(log, R"({"jsonrpc":"2.0","id":3,"result":[]})");
        EXPECT_EQ(rules, R"({"jsonrpc":"2.0","id":4,"result":[]})");
        EXPECT_EQ(unknown.wait_for(0s), std::future_status::timeout) << "answered before its row";
        EXPECT_EQ(added.wait_for(0s), std::future_status::timeout) << "answered before its row";
        release.set_value();
    }
    ASSERT_EQ(unknown.wait_for(kPatience), std::future_status::ready);
    EXPECT_THAT(unknown.get(), ::testing::HasSubstr(R"("id":1,"result":{"message":"Quorvel has )"
                                                    R"(no tool called \"x\".)"));
    ASSERT_EQ(added.wait_for(kPatience), std::future_status::ready);
    EXPECT_THAT(added.get(), ::testing::HasSubstr(R"("id":2,"result":{"ok":true,)"));
    const std::string log = agent.ask(request(5, "assistant.log")).get();
    EXPECT_THAT(log, ::testing::HasSubstr(R"("outcome":"refused","payload":null,)"
                                          R"("request":"null","summary":"Asked for a tool )"
                                          R"(Quorvel does not have","tool":"x")"));
    EXPECT_THAT(log, ::testing::HasSubstr(R"("outcome":"answered")"));
    EXPECT_THAT(agent.ask(request(6, "rules.list")).get(),
                ::testing::HasSubstr(R"("name":"Editor")"));
}

}  // namespace
}  // namespace quorvel::agent
