// The stop's order on a real store, whatever is queued or running: the write under way is made
// and those queued are not, reads under way are interrupted and none reads once the stop began,
// another program's lock holds nothing up, and the store closes whoever still holds State.
#include "quorvel/agent/runtime/stop.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "fixture.hpp"
#include "quorvel/agent/runtime/pools.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"

namespace quorvel::agent::testing {
namespace {

namespace fs = std::filesystem;

// How many pieces of work got somewhere, for the test to wait on.
struct Count {
    std::mutex lock;
    std::condition_variable changed;
    unsigned n = 0;

    void add() {
        std::lock_guard held(lock);
        ++n;
        changed.notify_all();
    }
    void wait_for(unsigned at_least) {
        std::unique_lock held(lock);
        changed.wait(held, [&] { return n >= at_least; });
    }
    unsigned now() {
        std::lock_guard held(lock);
        return n;
    }
};

// A running agent's stop around `state`, driven step by step: the platform asks on a thread of
// its own, the io loop leaves for it, then the test does what it must while the pools are stopped
// and before the store closes.
struct Stopping {
    std::shared_ptr<State> state;
    asio::io_context io;
    Pools pools;
    Stop stop{io};

    explicit Stopping(std::shared_ptr<State> s) : state(std::move(s)) { stop.serves(state); }

    void run(const std::function<void()>& once_pools_stopped = {}) {
        auto work = asio::make_work_guard(io);
        std::thread platform([this] { stop.ask(std::chrono::hours(1)); });
        io.run();  // until the stop stops serving
        ASSERT_TRUE(stop.asked());
        pools.stop();
        if (once_pools_stopped) once_pools_stopped();
        stop.close(pools);
        platform.join();
        // The threads may still be leaving their work, whose locks and promises are the test's:
        // they have ended before the test looks at them and lets them go.
        pools.finish();
    }
};

std::optional<std::string> setting(const fs::path& store, const std::string& key) {
    auto db = db::Db::open(store);
    if (!db) {
        ADD_FAILURE() << db.error().text();
        return std::nullopt;
    }
    auto kept = db::settings::get(*db, key);
    if (!kept) ADD_FAILURE() << kept.error().text();
    return kept ? *kept : std::nullopt;
}

TEST(Stop, TheWriteUnderWayIsMadeTheQueuedOnesAreNotAndTheStoreCloses) {
    StateFixture f;
    Stopping s(f.make());
    const fs::path store = f.dir.path() / "quorvel.db";

    // A write under way, holding the writer, while 32 writes queue behind it.
    std::promise<void> go;
    Count under_way;
    asio::post(s.pools.executor(Pool::writers), [&, released = go.get_future().share()] {
        auto held = s.state->store.lock();
        under_way.add();
        released.wait();
        auto put = db::settings::put(held->db, "under-way", "true");
        EXPECT_TRUE(put.ok()) << put.error().text();
    });
    constexpr int kQueued = 32;
    Count ran;
    for (int i = 0; i < kQueued; ++i) {
        asio::post(s.pools.executor(Pool::writers), [&, i] {
            ran.add();
            auto held = s.state->store.lock();
            (void)db::settings::put(held->db, "queued." + std::to_string(i), "true");
        });
    }
    under_way.wait_for(1);
    s.run([&] { go.set_value(); });

    EXPECT_EQ(ran.now(), 0U);
    // State is still held here, and the store is closed all the same: no log is left, and a
    // write that comes now writes nothing.
    EXPECT_FALSE(fs::exists(fs::path(store).concat("-wal")));
    auto late = db::settings::put(s.state->store.lock()->db, "late", "true");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text(), "sqlite: the store is closed");
    EXPECT_EQ(setting(store, "under-way"), "true");
    for (int i = 0; i < kQueued; ++i)
        EXPECT_EQ(setting(store, "queued." + std::to_string(i)), std::nullopt) << i;
    EXPECT_EQ(setting(store, "late"), std::nullopt);
}

TEST(Stop, ReadsUnderWayAreInterruptedAndNoneReadsOnceTheStopBegan) {
    StateFixture f;
    Stopping s(f.make());
    const unsigned threads = s.pools.threads(Pool::scans);

    // A read on every thread of the long reads' pool that would never end, and more behind them.
    Count begun;
    std::mutex lock;
    std::vector<std::string> ended;
    const unsigned reads = threads + 4;
    for (unsigned i = 0; i < reads; ++i) {
        asio::post(s.pools.executor(Pool::scans), [&] {
            auto read = s.state->read();
            begun.add();
            auto r = db::testing::read_until_interrupted(read.db());
            std::lock_guard held(lock);
            ended.push_back(r ? "read to its end" : r.error().text());
        });
    }
    begun.wait_for(threads);
    s.run();

    // Each read under way was interrupted and ended before the store closed. One that a freed
    // thread took up once the stop began found no store; the pools' stop left the rest unbegun.
    std::lock_guard held(lock);
    EXPECT_EQ(ended.size(), begun.now());
    const auto count = [&ended](const char* text) {
        return static_cast<std::size_t>(std::count(ended.begin(), ended.end(), text));
    };
    EXPECT_EQ(count("sqlite: interrupted"), threads);
    EXPECT_EQ(count("sqlite: the store is closed"), ended.size() - threads);
    EXPECT_FALSE(fs::exists(f.dir.path() / "quorvel.db-wal"));
}

TEST(Stop, AnotherProgramsLockHoldsNeitherTheWriteUnderWayNorTheStopUp) {
    StateFixture f;
    Stopping s(f.make());
    const fs::path store = f.dir.path() / "quorvel.db";
    // Only the stop can end this write's wait.
    ASSERT_TRUE(db::testing::set_busy_timeout(s.state->store.lock()->db, std::chrono::hours(1)));
    auto other = db::testing::WriteLock::take(store);
    ASSERT_TRUE(other.ok()) << other.error().text();

    Count under_way;
    std::promise<db::DbResult<>> written;
    asio::post(s.pools.executor(Pool::writers), [&] {
        auto held = s.state->store.lock();
        under_way.add();
        auto put = db::settings::put(held->db, "under-way", "true");
        written.set_value(put ? db::DbResult<>() : core::propagate(put));
    });
    under_way.wait_for(1);
    s.run();

    // The stop is done while the other program still holds its lock.
    auto refused = written.get_future().get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "sqlite: database is locked");
    // The other program's connection, closed last, takes the log with it.
    ASSERT_TRUE(other->release());
    EXPECT_FALSE(fs::exists(fs::path(store).concat("-wal")));
    EXPECT_EQ(setting(store, "under-way"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::agent::testing
