// A stop of the real agent, signalled while clients keep it busy: writers that write as fast as
// they are answered, readers of long exports queued behind each other, another program holding
// the store's write lock. Each time the agent ends by the signal and says it stopped, within
// moments by its own count, the store is closed (no write-ahead log is left for the next start),
// its socket is gone, every write it answered is in the store and none it did not answer, and no
// read asked for once the stop had begun is answered, nor logged as an error.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace quorvel::agent::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What the clients were answered, and a wake for the test once enough is under way.
struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> written;  // the names of the projects answered as made
    int reads = 0;
    std::atomic<bool> signalled{false};
    // A reader's connection ended after the signal: only the stop ends one, so it had begun.
    std::atomic<bool> stop_seen{false};
    int reads_asked_after_stop_seen = 0;
    int reads_answered_after_stop_seen = 0;

    void wait_for(int writes, int reads_at_least) {
        std::unique_lock held(lock);
        changed.wait(held, [&] {
            return static_cast<int>(written.size()) >= writes && reads >= reads_at_least;
        });
    }
};

class Clients {
  public:
    Clients(const std::string& endpoint, int writers, int readers, Answers& answers) {
        for (int c = 0; c < writers; ++c) {
            threads_.emplace_back([&answers, endpoint, c] {
                const auto name = [c](int i) {
                    return "w" + std::to_string(c) + "-" + std::to_string(i);
                };
                ask_until_closed(
                    endpoint,
                    [&](int i) {
                        return R"({"jsonrpc":"2.0","id":1,"method":"projects.create","params":{"name":")" +
                               name(i) + R"("}})";
                    },
                    [&](int i) {
                        std::lock_guard held(answers.lock);
                        answers.written.push_back(name(i));
                        answers.changed.notify_all();
                    });
            });
        }
        for (int c = 0; c < readers; ++c) {
            threads_.emplace_back([&answers, endpoint] {
                std::set<int> asked_after_stop_seen;
                // The heavy day's history, two months of entries: a long read.
                ask_until_closed(
                    endpoint,
                    [&](int i) {
                        if (answers.stop_seen) {
                            asked_after_stop_seen.insert(i);
                            std::lock_guard held(answers.lock);
                            ++answers.reads_asked_after_stop_seen;
                        }
                        return std::string(
                            R"({"jsonrpc":"2.0","id":2,"method":"export.csv","params":{"from":"2024-12-01","to":"2025-03-03"}})");
                    },
                    [&](int i) {
                        std::lock_guard held(answers.lock);
                        ++answers.reads;
                        if (asked_after_stop_seen.count(i) != 0)
                            ++answers.reads_answered_after_stop_seen;
                        answers.changed.notify_all();
                    });
                if (answers.signalled) answers.stop_seen = true;
            });
        }
    }
    ~Clients() { join(); }
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    std::vector<std::thread> threads_;
};

// The number a field of the log's "the agent stopped" line holds; none without the line.
std::optional<long> stop_field(const std::string& log, const std::string& field) {
    const auto line = log.find("the agent stopped");
    if (line == std::string::npos) return std::nullopt;
    const auto end = log.find('\n', line);
    const std::string text = log.substr(line, end == std::string::npos ? end : end - line);
    const auto at = text.find(" " + field + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(text.c_str() + at + field.size() + 2, nullptr, 10);
}

// The agent ended by the signal and said it stopped within moments, its store closed and its
// socket gone.
void expect_stopped(AgentProcess& agent, int signal, const core::Res<int>& status) {
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
    const std::string log = agent.log_text();
    EXPECT_NE(agent.terminal_text().find("quorvel-agent: stopped"), std::string::npos);
    EXPECT_NE(log.find("the agent stopped store=\"closed\""), std::string::npos);
    EXPECT_FALSE(fs::exists(agent.endpoint())) << "the socket was left";
    // A generous bound, on the agent's own count from the moment serving stopped: what the stop
    // itself takes, whatever the machine's load did to the capture loop's last tick.
    const auto closing = stop_field(log, "closing_ms");
    ASSERT_TRUE(closing.has_value()) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_LE(*closing, 3000);
    ::testing::Test::RecordProperty("closing_ms", std::to_string(*closing));
    ::testing::Test::RecordProperty("ms", std::to_string(stop_field(log, "ms").value_or(-1)));
}

// No write-ahead log is left for the next start, and the store holds exactly the writes the
// agent answered.
void expect_answered_writes_alone(AgentProcess& agent, Answers& answers) {
    const fs::path store = agent.data_dir() / "quorvel.db";
    EXPECT_FALSE(fs::exists(fs::path(store).concat("-wal")))
        << "the store was left open: " << fs::file_size(fs::path(store).concat("-wal"))
        << " bytes of log";
    auto db = db::Db::open(store);
    ASSERT_TRUE(db.ok()) << db.error().text();
    auto projects = db::projects::all(*db, true);
    ASSERT_TRUE(projects.ok()) << projects.error().text();
    std::set<std::string> stored;
    for (const auto& p : *projects)
        stored.insert(p.name);
    std::lock_guard held(answers.lock);
    const std::set<std::string> answered(answers.written.begin(), answers.written.end());
    std::size_t missing = 0;
    for (const auto& name : answered)
        missing += stored.count(name) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered writes";
    std::size_t unanswered = 0;
    for (const auto& name : stored)
        unanswered += name.starts_with("w") && answered.count(name) == 0 ? 1 : 0;
    EXPECT_EQ(unanswered, 0u) << "writes made without an answer";
}

TEST(Stop, QueuedWritesHoldNoStopUpForEachStopSignal) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        auto agent =
            AgentProcess::start({.exe = QUORVEL_AGENT_EXE, .log_filter = "quorvel_agent=info"});
        ASSERT_TRUE(agent.ok()) << agent.error().text();

        Answers answers;
        constexpr int kWriters = 32;
        Clients clients((*agent)->endpoint(), kWriters, 0, answers);
        // Every writer has been answered a few times over: the writer's queue is full.
        answers.wait_for(kWriters * 8, 0);
        auto status = (*agent)->stop_with(signal);
        clients.join();
        expect_stopped(**agent, signal, status);
        expect_answered_writes_alone(**agent, answers);
    }
}

TEST(Stop, LongReadsQueuedAndUnderWayAreNotWaitedFor) {
    core::testing::TempDir dir;
    auto made = make_heavy_day_file(dir / "heavy.db");
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto agent = AgentProcess::start(
        {.exe = QUORVEL_AGENT_EXE, .store = dir / "heavy.db", .log_filter = "quorvel_agent=info"});
    ASSERT_TRUE(agent.ok()) << agent.error().text();

    // More readers of two months than the long reads' lane has threads (four at most): a queue
    // of them behind those under way, and writers beside.
    Answers answers;
    constexpr int kReaders = 24;
    Clients clients((*agent)->endpoint(), 8, kReaders, answers);
    answers.wait_for(64, 8);
    answers.signalled = true;
    auto status = (*agent)->stop_with(SIGTERM);
    clients.join();
    expect_stopped(**agent, SIGTERM, status);
    expect_answered_writes_alone(**agent, answers);
    // The reads the stop interrupted are its own doing, not a store that failed.
    EXPECT_THAT((*agent)->log_text(), Not(HasSubstr(" ERROR ")));
    // How many reads were answered after the signal depends on when the agent's threads and the
    // clients' ran; a read asked for after a connection was seen closed by the stop is never
    // answered.
    std::lock_guard held(answers.lock);
    EXPECT_EQ(answers.reads_answered_after_stop_seen, 0)
        << "of " << answers.reads_asked_after_stop_seen
        << " reads asked for once the stop had closed a connection";
    RecordProperty("reads_asked_after_stop_seen", answers.reads_asked_after_stop_seen);
}

// A log of some 600 MiB, gathered while another program read, takes seconds to fold into the
// file, longer than the stop may take. The stop leaves it beside the file, says so and that it
// stopped, within its bound; nothing answered is lost, and the next start folds the log in.
TEST(Stop, ALogTooLongToFoldInTimeIsLeftForTheNextStart) {
    auto agent =
        AgentProcess::start({.exe = QUORVEL_AGENT_EXE, .log_filter = "quorvel_agent=info"});
    ASSERT_TRUE(agent.ok()) << agent.error().text();
    const fs::path store = (*agent)->data_dir() / "quorvel.db";
    const fs::path log = fs::path(store).concat("-wal");

    Answers answers;
    for (int i = 0; i < 64; ++i) {
        const std::string name = "w-" + std::to_string(i);
        ASSERT_TRUE((*agent)->ask("projects.create", R"({"name":")" + name + R"("})"));
        answers.written.push_back(name);
    }
    {
        // Another program reads from before its own writes to after them: the log cannot start
        // over meanwhile, and holds every page written.
        db::testing::Outside reader(store);
        ASSERT_TRUE(reader.run("BEGIN; SELECT count(*) FROM projects;"));
        db::testing::Outside writer(store);
        ASSERT_TRUE(writer.run("CREATE TABLE scratch (body BLOB)"));
        // In six transactions: a sync of the log for each, not for each megabyte.
        for (int t = 0; t < 6; ++t) {
            ASSERT_TRUE(writer.run("BEGIN"));
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE(writer.run("INSERT INTO scratch VALUES (zeroblob(1048576))"));
            ASSERT_TRUE(writer.run("COMMIT"));
        }
    }
    ASSERT_GT(fs::file_size(log), std::uintmax_t{600} << 20);

    auto status = (*agent)->stop_with(SIGTERM);
    expect_stopped(**agent, SIGTERM, status);
    EXPECT_NE((*agent)->log_text().find("the agent stopped store=\"closed\""), std::string::npos);
    EXPECT_NE((*agent)->log_text().find("log=\"left for the next start\""), std::string::npos);
    EXPECT_NE((*agent)->terminal_text().find("the store's log was left for the next start"),
              std::string::npos);
    ASSERT_TRUE(fs::exists(log));

    // The next start reads every commit from the log and folds it into the file, beside writes
    // that go on (the log is cut back at a commit once it is folded).
    ASSERT_TRUE((*agent)->start_again());
    int more = 0;
    ASSERT_TRUE((*agent)->wait_until("the log folded in", [&] {
        const std::string name = "w-again-" + std::to_string(more++);
        if ((*agent)->ask("projects.create", R"({"name":")" + name + R"("})")) {
            answers.written.push_back(name);
        }
        std::error_code ec;
        return fs::file_size(log, ec) <= std::uintmax_t{8} << 20;
    }));
    status = (*agent)->stop_with(SIGTERM);
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    expect_answered_writes_alone(**agent, answers);
}

TEST(Stop, AnotherProgramHoldingTheWriteLockHoldsNoStopUp) {
    auto agent =
        AgentProcess::start({.exe = QUORVEL_AGENT_EXE, .log_filter = "quorvel_agent=info"});
    ASSERT_TRUE(agent.ok()) << agent.error().text();
    const fs::path store = (*agent)->data_dir() / "quorvel.db";

    Answers answers;
    Clients clients((*agent)->endpoint(), 8, 0, answers);
    answers.wait_for(64, 0);
    // Another program takes the store's write lock and keeps it past the agent's end: the
    // writes wait for it, and so would the stop.
    auto other = db::testing::WriteLock::take(store);
    ASSERT_TRUE(other.ok()) << other.error().text();
    auto status = (*agent)->stop_with(SIGTERM);
    clients.join();
    expect_stopped(**agent, SIGTERM, status);
    // The other program's connection, closed last, takes the log with it.
    ASSERT_TRUE(other->release());
    expect_answered_writes_alone(**agent, answers);
}

}  // namespace
}  // namespace quorvel::agent::testing
