// A stop while the writer has a queue: 32 clients write as fast as they are answered when the
// signal comes. The agent ends by that signal, the store is closed (no write-ahead log is left
// for the next start), and every write it answered is in the store.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/platform/ipc.hpp"

namespace quorvel::agent::testing {
namespace {

namespace fs = std::filesystem;
namespace ipc = platform::ipc;

constexpr int kWriters = 32;

// What the writers were answered, and a wake for the test once enough is under way.
struct Answered {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;
};

// One client: a connection of its own, one projects.create after the other until the agent
// closes the connection. Each name it was answered for goes into `answered`.
void write_until_closed(const std::string& endpoint, int client, Answered& answered) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto stream = co_await ipc::connect(endpoint);
            if (!stream) co_return;
            for (int i = 0;; ++i) {
                const std::string name = "w" + std::to_string(client) + "-" + std::to_string(i);
                const std::string body =
                    R"({"jsonrpc":"2.0","id":1,"method":"projects.create","params":{"name":")" +
                    name + R"("}})";
                if (!co_await ipc::write_frame(**stream, body)) co_return;
                auto frame = co_await ipc::read_frame(**stream);
                if (!frame || !*frame) co_return;
                auto answer = core::json::parse(std::string_view(
                    reinterpret_cast<const char*>((*frame)->data()), (*frame)->size()));
                if (!answer || !answer->contains("result")) co_return;
                {
                    std::lock_guard held(answered.lock);
                    answered.names.push_back(name);
                }
                answered.changed.notify_all();
            }
        },
        asio::detached);
    io.run();
}

TEST(Stop, QueuedWritesAreMadeAndTheStoreClosesForEachStopSignal) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        auto agent =
            AgentProcess::start({.exe = QUORVEL_AGENT_EXE, .log_filter = "quorvel_agent=info"});
        ASSERT_TRUE(agent.ok()) << agent.error().text();

        Answered answered;
        std::vector<std::thread> writers;
        for (int c = 0; c < kWriters; ++c)
            writers.emplace_back([&, c] { write_until_closed((*agent)->endpoint(), c, answered); });
        {
            // Every writer has been answered a few times over: the writer's queue is full.
            std::unique_lock held(answered.lock);
            answered.changed.wait(held, [&] { return answered.names.size() >= kWriters * 8; });
        }
        auto status = (*agent)->stop_with(signal);
        for (auto& w : writers)
            w.join();
        ASSERT_TRUE(status.ok()) << status.error().text();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;

        const fs::path store = (*agent)->data_dir() / "quorvel.db";
        EXPECT_FALSE(fs::exists(fs::path(store).concat("-wal")))
            << "the store was left open: " << fs::file_size(fs::path(store).concat("-wal"))
            << " bytes of log";
        EXPECT_NE((*agent)->log_text().find("the agent stopped"), std::string::npos);
        EXPECT_NE((*agent)->terminal_text().find("quorvel-agent: stopped"), std::string::npos);

        auto db = db::Db::open(store);
        ASSERT_TRUE(db.ok()) << db.error().text();
        auto projects = db::projects::all(*db, true);
        ASSERT_TRUE(projects.ok()) << projects.error().text();
        std::set<std::string> stored;
        for (const auto& p : *projects)
            stored.insert(p.name);
        std::size_t missing = 0;
        for (const auto& name : answered.names)
            missing += stored.count(name) == 0 ? 1 : 0;
        EXPECT_EQ(missing, 0u) << "of " << answered.names.size() << " answered writes";
    }
}

}  // namespace
}  // namespace quorvel::agent::testing
