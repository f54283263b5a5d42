// The agent killed with SIGKILL at random moments while it records and files, over and over on
// one store: after each restart the file is sound, nothing that was stored is gone, the open
// row is closed as 'crash' at the last heartbeat, and only the time after that heartbeat is lost.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <new>
#include <random>
#include <thread>

#include "fixture.hpp"
#include "quorvel/agent/capture_loop.hpp"
#include "quorvel/agent/handlers.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::agent {
namespace {

namespace fakes = platform::testing;
using testing::kMonday9;

constexpr int kRounds = 50;
constexpr std::uint32_t kSeed = 23;
constexpr std::int64_t kRoundSpacing = 3'600'000;  // each run starts an hour after the last
constexpr int kMaxTicks = 1500;                    // 50 minutes, well inside that hour
constexpr int kHeartbeatTicks = 15;                // 30 s of 2 s ticks
constexpr int kEntryTicks = 25;
constexpr int kMaxEntries = 128;

// What the child knows it has stored, in memory shared with the parent.
struct Progress {
    std::atomic<std::int64_t> ticks;
    std::atomic<std::int64_t> now;
    std::atomic<std::int64_t> heartbeat;      // the last heartbeat written, 0 for none
    std::atomic<std::int64_t> stored_closed;  // closed segments known to be in the store
    std::atomic<int> entries;
    char entry_ids[kMaxEntries][48];
};

struct Row {
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::int64_t duration_ms = 0;
    std::string reason;  // "" while open
    friend bool operator==(const Row&, const Row&) = default;
};

std::map<std::string, Row> read_rows(db::Db& db) {
    std::map<std::string, Row> out;
    auto st = db.prepare(
        "SELECT id, started_at, ended_at, COALESCE(duration_ms, 0), COALESCE(close_reason, '') "
        "FROM activity_segments");
    EXPECT_TRUE(st.ok());
    if (!st) return out;
    while (*st->step()) {
        Row r{st->int64(1), std::nullopt, st->int64(3), st->text(4)};
        if (!st->is_null(2)) r.ended_at = st->int64(2);
        out.emplace(st->text(0), r);
    }
    return out;
}

std::int64_t count(db::Db& db, const std::string& sql, const std::string& arg = {}) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!arg.empty()) {
        EXPECT_TRUE(st->bind_all(arg).ok());
    }
    EXPECT_TRUE(*st->step());
    return st->int64(0);
}

db::Db open_store(const std::filesystem::path& file) {
    auto db = db::Db::open(file);
    if (!db || !db->migrate()) std::abort();
    return std::move(db).value();
}

// The agent's recording: the real capture loop and store, a fast clock, four windows taking
// turns, the heartbeat every 30 s and an entry filed now and then. Never returns.
[[noreturn]] void run_agent(const std::filesystem::path& file, int round, Progress& progress) {
    core::ManualClock clock{kMonday9 + round * kRoundSpacing};
    core::SeededRandom random{static_cast<std::uint64_t>(round) + 1};
    auto made = State::create(open_store(file), StateOptions{&clock, &random, "Europe/Berlin"});
    if (!made) ::_exit(2);
    std::shared_ptr<State> state = std::move(made).value();
    if (!state->touch_heartbeat()) ::_exit(3);
    progress.heartbeat = clock.now_ms();

    auto watcher = std::make_shared<fakes::FakeWindowWatcher>();
    capture_loop::Loop loop{state,
                            capture_loop::Platform{watcher,
                                                   std::make_shared<fakes::FakeIdleClock>(),
                                                   std::make_shared<fakes::FakeSessionEvents>(),
                                                   std::make_shared<fakes::FakeProbes>(),
                                                   std::make_shared<fakes::FakeAppInfo>(),
                                                   nullptr,
                                                   nullptr,
                                                   nullptr,
                                                   {}}};
    static const char* const kWindows[][2] = {{"code.exe", "main.cpp - quorvel"},
                                              {"chrome.exe", "Design review"},
                                              {"winword.exe", "Quarterly report"},
                                              {"outlook.exe", "Inbox"}};
    std::mt19937 rng(kSeed + static_cast<std::uint32_t>(round));
    int window = 0;
    int next_focus = 0;
    int pushes = 0;
    for (int tick = 0; tick < kMaxTicks; ++tick) {
        const std::int64_t now = clock.now_ms();
        if (tick == next_focus) {
            window = (window + 1 + static_cast<int>(rng() % 3)) % 4;
            platform::ForegroundChange c;
            c.exe_name = kWindows[window][0];
            c.display_name = c.exe_name;
            c.title = kWindows[window][1];
            c.at = now;
            c.hwnd = static_cast<platform::WindowHandle>(window + 1);
            watcher->push(std::move(c));
            ++pushes;
            next_focus += 4 + static_cast<int>(rng() % 20);  // 8 to 46 s: long enough to keep
        }
        loop.tick();
        // Every window change before the present one closed a segment; with none waiting in
        // memory after the flush, all of them are in the store.
        if (state->capture.segmenter.lock()->closed.empty()) progress.stored_closed = pushes - 1;
        if (tick % kHeartbeatTicks == kHeartbeatTicks - 1 && state->touch_heartbeat()) {
            progress.heartbeat = now;
        }
        if (tick % kEntryTicks == kEntryTicks - 1 && progress.entries < kMaxEntries) {
            auto answer =
                handlers::handle(*state, Request{"2.0", tick, "entries.create",
                                                 core::json::Value{{"startedAt", now - 120'000},
                                                                   {"endedAt", now},
                                                                   {"description", "work"}}});
            if (answer.result) {
                const std::string id = (*answer.result)["id"].get<std::string>();
                const int n = progress.entries;
                std::snprintf(progress.entry_ids[n], sizeof progress.entry_ids[n], "%s",
                              id.c_str());
                progress.entries = n + 1;
            }
        }
        progress.now = now;
        progress.ticks = tick + 1;
        clock.advance(2000);
    }
    // Waits for the kill; should the test have stopped early, goes away by itself.
    ::sleep(120);
    ::_exit(6);
}

TEST(CrashRounds, SigkillDuringCaptureFlushesAndFilingLosesOnlyTheTimeAfterTheLastHeartbeat) {
    core::testing::TempDir dir;
    const auto file = dir.path() / "quorvel.db";
    (void)open_store(file);
    void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    Progress* progress = nullptr;
    std::mt19937 rng(kSeed);
    std::map<std::string, Row> kept;  // every row after the last restart
    std::vector<std::string> entries;
    int recovered_rounds = 0;
    int rounds_past_a_heartbeat = 0;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::int64_t base = kMonday9 + round * kRoundSpacing;
        progress = new (shared) Progress{};
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) run_agent(file, round, *progress);

        // A random moment of its recording: after a random number of ticks, inside the next.
        const std::int64_t ticks = 1 + static_cast<std::int64_t>(rng() % 45);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (progress->ticks.load() < ticks && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the agent ended by itself, status " << status;
        ASSERT_GT(progress->ticks.load(), 0) << "the agent never recorded";
        ASSERT_LT(progress->ticks.load(), kMaxTicks);

        // What the killed run left, before anything opens it again.
        std::map<std::string, Row> left;
        std::optional<std::int64_t> beat;
        {
            auto opened = db::Db::open(file);
            ASSERT_TRUE(opened.ok());
            db::Db db = std::move(opened).value();
            ASSERT_TRUE(db.check_integrity().ok());
            left = read_rows(db);
            auto h = db::activity::heartbeat_at(db);
            ASSERT_TRUE(h.ok() && h->has_value());
            beat = **h;
        }
        EXPECT_GE(*beat, progress->heartbeat.load());

        // The restart.
        std::map<std::string, Row> now;
        {
            core::testing::LogCapture logs("quorvel_agent=warn");
            core::ManualClock clock{base + kRoundSpacing - 1000};
            core::SeededRandom random{99};
            auto state = State::create(open_store(file), StateOptions{&clock, &random, "UTC"});
            ASSERT_TRUE(state.ok());
            auto s = (*state)->store.lock();
            ASSERT_TRUE(s->db.check_integrity().ok());
            now = read_rows(s->db);
            EXPECT_EQ(count(s->db, "SELECT COUNT(*) FROM activity_segments WHERE ended_at IS NULL"),
                      0);
            const int open_left = static_cast<int>(std::count_if(
                left.begin(), left.end(), [](const auto& kv) { return !kv.second.ended_at; }));
            EXPECT_EQ(logs.count("recovered segments left open by a previous run closed=" +
                                 std::to_string(open_left) + " at=" + std::to_string(*beat)),
                      open_left > 0 ? 1u : 0u);
            recovered_rounds += open_left > 0 ? 1 : 0;

            for (int i = 0; i < progress->entries.load(); ++i)
                entries.emplace_back(progress->entry_ids[i]);
            for (const auto& id : entries) {
                EXPECT_EQ(count(s->db,
                                "SELECT COUNT(*) FROM time_entries WHERE id = ?1 AND deleted_at "
                                "IS NULL",
                                id),
                          1)
                    << "entry " << id;
            }
        }

        // Nothing stored before the kill, in this run or an earlier one, is missing or changed;
        // the open row is closed at the heartbeat as 'crash'.
        for (const auto& [id, row] : kept) {
            auto it = now.find(id);
            ASSERT_NE(it, now.end()) << "lost " << id;
            EXPECT_EQ(it->second, row) << id;
        }
        for (const auto& [id, row] : left) {
            auto it = now.find(id);
            ASSERT_NE(it, now.end()) << "lost " << id;
            if (row.ended_at) {
                EXPECT_EQ(it->second, row) << id;
                continue;
            }
            const Row crash{row.started_at, std::max(row.started_at, *beat),
                            std::max<std::int64_t>(0, *beat - row.started_at), "crash"};
            EXPECT_EQ(it->second, crash) << id;
        }
        EXPECT_EQ(now.size(), left.size());

        // This run's segments follow each other without a gap from its first window up to the
        // last heartbeat at least: only the time after that heartbeat is lost.
        std::vector<Row> run;
        for (const auto& [id, row] : now)
            if (row.started_at >= base) run.push_back(row);
        std::sort(run.begin(), run.end(),
                  [](const Row& a, const Row& b) { return a.started_at < b.started_at; });
        const std::int64_t closed_by_run =
            std::count_if(run.begin(), run.end(), [](const Row& r) { return r.reason == "focus"; });
        EXPECT_GE(closed_by_run, progress->stored_closed.load());
        if (progress->heartbeat.load() > base) {
            ASSERT_FALSE(run.empty());
            ++rounds_past_a_heartbeat;
            EXPECT_EQ(run.front().started_at, base);
            for (std::size_t i = 1; i < run.size(); ++i)
                EXPECT_EQ(run[i].started_at, *run[i - 1].ended_at) << i;
            EXPECT_GE(*run.back().ended_at, progress->heartbeat.load());
        }
        kept = std::move(now);
    }
    // The kills fell while a segment was open in most runs, so recovery was really exercised.
    EXPECT_GE(recovered_rounds, kRounds / 2);
    EXPECT_GE(rounds_past_a_heartbeat, kRounds / 2);
    EXPECT_GT(entries.size(), 0u);
    ::munmap(shared, sizeof(Progress));
}

}  // namespace
}  // namespace quorvel::agent
