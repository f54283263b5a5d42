// The look at the store's files comes on the platform watch's word, not on a timer, and on a
// timer only where no watch can be had or the watch ends. The sleeps are the test's: each is
// recorded and returns at once, and what the test changes while the task sleeps is what the look
// after it must find.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "quorvel/agent/runtime/store_look.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A State whose store says how it was taken, and a task that looks at it.
struct Looked {
    testing::StateFixture f;
    std::shared_ptr<State> state = f.make();
    fs::path file = f.dir / "quorvel.db";
    std::optional<db::FileTaken> taken;
    std::size_t timed_before = 0;  // timed looks' sleeps before the look that found it
    std::vector<milliseconds> sleeps;
    std::function<void()> while_asleep;  // run at the first sleep of a timed look
    asio::io_context io;

    Looked() {
        testing::on_store(*state, [](db::Db& db) { return db::settings::put(db, "a", "1"); });
        auto s = state->store.lock();
        s->db.watch_log(store_look::identify_store_file);
        s->db.on_file_gone([this](db::FileTaken how) {
            taken = how;
            timed_before = timed();
        });
    }
    Sleep sleep() {
        return [this](milliseconds span) -> asio::awaitable<void> {
            sleeps.push_back(span);
            if (span == store_look::kLookEvery && while_asleep) std::exchange(while_asleep, {})();
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        };
    }
    void start(std::unique_ptr<platform::FileWatch> watch) {
        spawn_task(io.get_executor(), "store file",
                   store_look::task(state, std::move(watch), sleep()));
    }
    // Runs the task until the look finds the store taken.
    void until_taken() {
        while (!taken && io.run_one() > 0) {
        }
    }
    std::size_t timed() const {
        return static_cast<std::size_t>(
            std::count(sleeps.begin(), sleeps.end(), store_look::kLookEvery));
    }
};

void replace(const fs::path& file) {
    const fs::path copy = fs::path(file).concat(".copy");
    fs::copy_file(file, copy);
    fs::rename(copy, file);
}
void remove_log(const fs::path& file) {
    fs::remove(fs::path(file).concat("-wal"));
}

const struct {
    const char* name;
    void (*change)(const fs::path&);
    db::FileTaken taken;
} kChanges[] = {{"the store replaced", replace, db::FileTaken::gone},
                {"the log deleted", remove_log, db::FileTaken::log_taken}};

TEST(StoreLook, AChangeBringsALookWithoutATimer) {
    for (const auto& c : kChanges) {
        SCOPED_TRACE(c.name);
        Looked l;
        auto watch = store_look::watch_store(l.io.get_executor(), *l.state);
        ASSERT_TRUE(watch) << watch.error().display();
        l.start(std::move(watch).value());
        l.io.poll();  // the first look, then the wait for a change
        ASSERT_FALSE(l.taken);
        c.change(l.file);
        l.until_taken();
        EXPECT_EQ(l.taken, c.taken);
        EXPECT_EQ(l.timed_before, 0u) << "a timed look";
        EXPECT_FALSE(l.sleeps.empty()) << "no settling before the look";
    }
}

// Tells that its folder can tell nothing more, at the first wait.
class EndedWatch final : public platform::FileWatch {
  public:
    asio::awaitable<platform::PResult<>> changed() override {
        co_return core::fail(platform::PlatformError::failed("the watch ended"));
    }
    bool changed_since() override { return false; }
    void close() override {}
};

TEST(StoreLook, WithoutAWatchItLooksEverySecond) {
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "a watch that ended" : "no watch");
        for (const auto& c : kChanges) {
            SCOPED_TRACE(c.name);
            Looked l;
            l.while_asleep = [&] { c.change(l.file); };
            l.start(ended ? std::make_unique<EndedWatch>() : nullptr);
            l.until_taken();
            EXPECT_EQ(l.taken, c.taken);
            EXPECT_EQ(l.timed_before, 1u);
        }
    }
}

}  // namespace
}  // namespace quorvel::agent
