// The stop's order on a real store: serving stops, the writes already handed to the writer are
// made, then the store closes, whoever still holds State.
#include "quorvel/agent/runtime/stop.hpp"

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "fixture.hpp"
#include "quorvel/agent/runtime/pools.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::testing {
namespace {

namespace fs = std::filesystem;

TEST(Stop, WritesHandedToTheWriterAreMadeThenTheStoreCloses) {
    StateFixture f;
    std::shared_ptr<State> state = f.make();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    Pools pools;
    Stop stop(io);
    stop.serves(state);

    // The writer is busy while 32 writes queue behind it.
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    asio::post(pools.executor(Pool::writers), [released] { released.wait(); });
    constexpr int kQueued = 32;
    for (int i = 0; i < kQueued; ++i) {
        asio::post(pools.executor(Pool::writers), [state, i] {
            auto s = state->store.lock();
            auto put = db::settings::put(s->db, "queued." + std::to_string(i), "true");
            ASSERT_TRUE(put.ok()) << put.error().text();
        });
    }
    std::thread platform([&stop] { stop.ask(); });
    io.run();  // until the stop stops serving
    ASSERT_TRUE(stop.asked());
    go.set_value();
    stop.close(pools);
    platform.join();

    // State is still held here, and the store is closed all the same: no log is left.
    const fs::path store = f.dir.path() / "quorvel.db";
    EXPECT_FALSE(fs::exists(fs::path(store).concat("-wal")));
    auto db = db::Db::open(store);
    ASSERT_TRUE(db.ok()) << db.error().text();
    for (int i = 0; i < kQueued; ++i) {
        auto kept = db::settings::get(*db, "queued." + std::to_string(i));
        ASSERT_TRUE(kept.ok()) << kept.error().text();
        EXPECT_EQ(kept->value_or("missing"), "true") << i;
    }
}

}  // namespace
}  // namespace quorvel::agent::testing
