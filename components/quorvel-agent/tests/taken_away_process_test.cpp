// The real agent when its store file or its endpoint is taken away while it runs. Another store
// renamed over its file is noticed at the next write, which is refused with a sentence naming the
// file, or within a second while nothing writes; the agent ends with an error and leaves that
// store as it found it, with no log of its own beside it and no socket. So does a store written
// over in place (a copy put over it, bytes written into it), while work done through SQLite keeps
// the agent going. A store cut short by another program takes no write after it. Its log or the
// log's index taken away ends the agent with nothing answered lost. A folder that cannot be looked
// at for a while moves nothing: the agent keeps every write. A socket file removed, alone or with
// its folder, is made again.
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace quorvel::agent::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// The projects clients were answered as made, and of them those asked for once `after` was set.
struct Written {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;
    std::vector<std::string> after_names;
    std::atomic<bool> after{false};
    int writers_left = 0;

    std::size_t answered() {
        std::lock_guard held(lock);
        return names.size();
    }
    // Whether `n` were answered (after `after` was set, with `since_mark`) before every writer
    // had ended.
    bool wait_for(std::size_t n, bool since_mark = false) {
        std::unique_lock held(lock);
        changed.wait(held, [&] {
            return (since_mark ? after_names.size() : names.size()) >= n || writers_left == 0;
        });
        return (since_mark ? after_names.size() : names.size()) >= n;
    }
};

// Writers on connections of their own, each asking for one project after the other until the
// agent closes its connection; a refusal does not stop them.
class Writers {
  public:
    Writers(const std::string& endpoint, int count, Written& written) {
        written.writers_left = count;
        for (int c = 0; c < count; ++c)
            threads_.emplace_back([&written, endpoint, c] { write(endpoint, c, written); });
    }
    ~Writers() { join(); }
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    static void write(const std::string& endpoint, int c, Written& written) {
        const auto name = [c](int i) { return "w" + std::to_string(c) + "-" + std::to_string(i); };
        std::vector<bool> asked_after;
        ask_until_closed(
            endpoint,
            [&](int i) {
                asked_after.push_back(written.after);
                return R"({"jsonrpc":"2.0","id":1,"method":"projects.create","params":{"name":")" +
                       name(i) + R"("}})";
            },
            [&](int i) {
                std::lock_guard held(written.lock);
                written.names.push_back(name(i));
                if (asked_after[static_cast<std::size_t>(i)])
                    written.after_names.push_back(name(i));
                written.changed.notify_all();
            });
        std::lock_guard held(written.lock);
        --written.writers_left;
        written.changed.notify_all();
    }

    std::vector<std::thread> threads_;
};

// The names of the projects in the store.
std::set<std::string> stored_projects(const fs::path& file) {
    std::set<std::string> out;
    auto db = db::Db::open(file);
    if (!db) {
        ADD_FAILURE() << db.error().text();
        return out;
    }
    auto projects = db::projects::all(*db, true);
    if (!projects) {
        ADD_FAILURE() << projects.error().text();
        return out;
    }
    for (const auto& p : *projects)
        out.insert(p.name);
    return out;
}

// Runs `body` as a user who is not root: the test's own user when it is none, else "nobody" in
// a child process, whose failures are the test's.
void as_a_user_who_is_not_root(const std::function<void()>& body) {
    if (::geteuid() != 0) {
        body();
        return;
    }
    constexpr uid_t kNobody = 65534;
    constexpr int kCannotRun = 77;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(2);
        }
        // A checkout in a folder only root may enter cannot be run so.
        if (::access(QUORVEL_AGENT_EXE, X_OK) != 0) ::_exit(kCannotRun);
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child as another user ended with " << status;
    if (WEXITSTATUS(status) == kCannotRun) {
        GTEST_SKIP() << QUORVEL_AGENT_EXE << " cannot be run by another user here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed as another user (above)";
}

TEST(TakenAway, AStoreReplacedUnderTheAgentIsLeftAsFoundAndTheAgentEndsWithAnError) {
    core::testing::TempDir scratch;
    // Another sound store, as a person would put one in place.
    const fs::path other = scratch / "other.db";
    {
        auto db = db::Db::open(other);
        ASSERT_TRUE(db && db->migrate());
        ASSERT_TRUE(db::settings::put(*db, "theirs", "\"kept\""));
    }
    auto started = AgentProcess::start({.exe = QUORVEL_AGENT_EXE});
    ASSERT_TRUE(started.ok()) << started.error().text();
    AgentProcess& agent = **started;
    ASSERT_TRUE(agent.ask("projects.create", R"({"name":"Before"})"));
    const fs::path file = agent.data_dir() / "quorvel.db";
    fs::rename(other, file);

    const std::string refused = "sqlite: the store file " + file.string() +
                                " was deleted or replaced while in use, so nothing more is "
                                "written to it";
    const auto answer = agent.ask_frame(
        R"({"jsonrpc":"2.0","id":1,"method":"projects.create","params":{"name":"After"}})");
    // Answered with the refusal, or not at all once the agent has stopped: never as stored.
    if (answer) {
        EXPECT_THAT(*answer, HasSubstr(refused));
    }
    auto status = agent.wait_for_end();
    ASSERT_TRUE(status.ok()) << status.error().text();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string log = agent.log_text();
    EXPECT_THAT(log, HasSubstr("method=\"projects.create\" e=\"" + refused + "\""));
    EXPECT_THAT(log, HasSubstr("ERROR quorvel_agent: the store file was deleted or replaced while "
                               "the agent ran"));
    EXPECT_THAT(agent.terminal_text(), HasSubstr("quorvel-agent: the store file " + file.string() +
                                                 " was deleted or replaced; stopping"));
    EXPECT_FALSE(fs::exists(agent.endpoint())) << "the socket was left";

    EXPECT_FALSE(fs::exists(fs::path(file).concat("-wal")));
    EXPECT_FALSE(fs::exists(fs::path(file).concat("-shm")));
    auto found = db::Db::open(file);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->check_integrity());
    EXPECT_EQ(db::settings::get(*found, "theirs").value_or(std::nullopt), "\"kept\"");
    auto projects = db::projects::all(*found, true);
    ASSERT_TRUE(projects);
    EXPECT_TRUE(projects->empty());
}

// With nothing written, a store replaced is found by the look a second: the agent ends within
// moments and takes its log away from beside the new file, so another program that opens the
// path and folds what it finds there gets the replacement's rows, not the agent's.
TEST(TakenAway, AStoreReplacedUnderAnIdleAgentIsNoticedWithoutAWrite) {
    core::testing::TempDir scratch;
    const fs::path other = scratch / "other.db";
    {
        auto db = db::Db::open(other);
        ASSERT_TRUE(db && db->migrate());
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(db::settings::put(*db, "theirs" + std::to_string(i), "1"));
    }
    auto started = AgentProcess::start({.exe = QUORVEL_AGENT_EXE});
    ASSERT_TRUE(started.ok()) << started.error().text();
    AgentProcess& agent = **started;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(agent.ask("projects.create", R"({"name":"ours)" + std::to_string(i) + R"("})"));
    const fs::path file = agent.data_dir() / "quorvel.db";
    ASSERT_TRUE(fs::exists(fs::path(file).concat("-wal")));

    const auto replaced = Clock::now();
    fs::rename(other, file);
    auto status = agent.wait_for_end(std::chrono::seconds(2));
    const auto ended_ms = ms_since(replaced);
    RecordProperty("ended_ms", std::to_string(ended_ms));
    EXPECT_TRUE(status.ok()) << status.error().text() << " within 2 s of the replacement";
    if (status.ok()) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_FALSE(fs::exists(fs::path(file).concat("-wal")));
        EXPECT_FALSE(fs::exists(fs::path(file).concat("-shm")));
        EXPECT_THAT(agent.log_text(),
                    HasSubstr("ERROR quorvel_agent: the store file was deleted or replaced while "
                              "the agent ran"));
        EXPECT_THAT(agent.terminal_text(),
                    HasSubstr("quorvel-agent: the store file " + file.string() +
                              " was deleted or replaced; stopping"));
        EXPECT_FALSE(fs::exists(agent.endpoint())) << "the socket was left";
    }

    // Another program opens the path and folds the log it finds beside the file into it.
    {
        db::testing::Outside outside(file);
        ASSERT_TRUE(outside.run("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    auto found = db::Db::open(file);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->check_integrity());
    EXPECT_EQ(db::settings::get(*found, "theirs49").value_or(std::nullopt), "1");
    auto projects = db::projects::all(*found, true);
    EXPECT_TRUE(projects && projects->empty()) << "the agent's rows went into the replacement";
}

// A store of another program's, with `rows` settings of its own.
void make_store(const fs::path& file, int rows) {
    auto db = db::Db::open(file);
    ASSERT_TRUE(db && db->migrate());
    for (int i = 0; i < rows; ++i)
        ASSERT_TRUE(db::settings::put(*db, "theirs" + std::to_string(i), "1"));
}

// Writes into the file as `cp` and `dd conv=notrunc` do: the same file, opened for writing.
void copy_over(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}
void random_over_start(const fs::path& file, std::size_t bytes) {
    std::string noise(bytes, '\0');
    std::mt19937 random(7);
    for (auto& c : noise)
        c = static_cast<char>(random());
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// The store's file written over in place while the agent runs, idle or under writes: a backup of
// its own put back, another store copied over it, random bytes over its first pages. Not one
// write asked for afterwards is answered as stored; the agent says the file was changed and ends
// with an error, leaving no log of its own beside the file, and a copy put there is found as it
// was put.
TEST(TakenAway, AStoreWrittenOverInPlaceIsLeftAsFoundAndTheAgentEndsWithAnError) {
    enum class Over { own_backup, another_store, random_bytes };
    const struct {
        const char* name;
        Over over;
        bool writing;
    } cases[] = {{"idle, a backup of its own put back", Over::own_backup, false},
                 {"idle, another store copied over it", Over::another_store, false},
                 {"idle, random bytes over its first pages", Over::random_bytes, false},
                 {"under writes, a backup of its own put back", Over::own_backup, true},
                 {"under writes, random bytes over its first pages", Over::random_bytes, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::testing::TempDir scratch;
        const fs::path other = scratch / "other.db";
        make_store(other, 50);
        auto started = AgentProcess::start({.exe = QUORVEL_AGENT_EXE});
        ASSERT_TRUE(started.ok()) << started.error().text();
        AgentProcess& agent = **started;
        const fs::path file = agent.data_dir() / "quorvel.db";
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(
                agent.ask("projects.create", R"({"name":"kept)" + std::to_string(i) + R"("})"));
        const fs::path backup = scratch / "backup.db";
        {
            db::testing::Outside outside(file);
            ASSERT_TRUE(outside.run("VACUUM INTO '" + backup.string() + "'"));
        }
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE(
                agent.ask("projects.create", R"({"name":"later)" + std::to_string(i) + R"("})"));

        Written written;
        std::optional<Writers> writers;
        if (c.writing) {
            writers.emplace(agent.endpoint(), 4, written);
            ASSERT_TRUE(written.wait_for(300));
        }
        const auto changed = Clock::now();
        switch (c.over) {
            case Over::own_backup:
                copy_over(backup, file);
                break;
            case Over::another_store:
                copy_over(other, file);
                break;
            case Over::random_bytes:
                random_over_start(file, 8192);
                break;
        }
        written.after = true;
        auto status = agent.wait_for_end();
        RecordProperty(std::string("ended_ms ") + c.name, std::to_string(ms_since(changed)));
        if (!status.ok()) (void)agent.stop_with(SIGKILL);
        writers.reset();
        ASSERT_TRUE(status.ok()) << status.error().text();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_EQ(written.after_names.size(), 0u)
            << "writes answered as stored though asked for after the file was written over";
        const std::string said = agent.terminal_text();
        const std::string changed_line =
            "quorvel-agent: the store file " + file.string() + " was changed by another program";
        if (c.writing) {
            // Under writes a commit may find the copy under way, the file still short.
            EXPECT_THAT(
                said, ::testing::AnyOf(HasSubstr(changed_line),
                                       HasSubstr("quorvel-agent: the store file " + file.string() +
                                                 " was cut short by another program")));
        } else {
            EXPECT_THAT(said, HasSubstr(changed_line + "; stopping"));
            EXPECT_THAT(agent.log_text(),
                        HasSubstr("ERROR quorvel_agent: the store file was changed by another "
                                  "program while the agent ran"));
        }
        EXPECT_FALSE(fs::exists(fs::path(file).concat("-wal")));
        EXPECT_FALSE(fs::exists(fs::path(file).concat("-shm")));
        if (c.over == Over::random_bytes) continue;

        auto found = db::Db::open(file);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->check_integrity());
        auto projects = db::projects::all(*found, true);
        ASSERT_TRUE(projects);
        if (c.over == Over::another_store) {
            EXPECT_EQ(db::settings::get(*found, "theirs49").value_or(std::nullopt), "1");
            EXPECT_TRUE(projects->empty()) << "the agent's rows went into the copy";
        } else {
            EXPECT_EQ(projects->size(), 10u) << "the agent's rows went into the backup";
        }
    }
}

// What another program does through SQLite changes the file too, and keeps the agent going:
// every write asked for afterwards is stored.
TEST(TakenAway, WorkThroughSqliteKeepsTheAgentGoing) {
    core::testing::TempDir scratch;
    const fs::path other = scratch / "other.db";
    make_store(other, 50);
    auto started = AgentProcess::start({.exe = QUORVEL_AGENT_EXE});
    ASSERT_TRUE(started.ok()) << started.error().text();
    AgentProcess& agent = **started;
    const fs::path file = agent.data_dir() / "quorvel.db";
    // SQLite's backup API, as the sqlite3 shell's .backup and .restore use it.
    auto backup = [](const fs::path& from, const fs::path& to) {
        sqlite3* source = nullptr;
        sqlite3* dest = nullptr;
        ASSERT_EQ(sqlite3_open(from.c_str(), &source), SQLITE_OK);
        ASSERT_EQ(sqlite3_open(to.c_str(), &dest), SQLITE_OK);
        sqlite3_busy_timeout(dest, 5000);
        sqlite3_backup* b = sqlite3_backup_init(dest, "main", source, "main");
        ASSERT_NE(b, nullptr) << sqlite3_errmsg(dest);
        EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
        EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
        sqlite3_close(source);
        sqlite3_close(dest);
    };
    const struct {
        const char* name;
        std::function<void()> work;
    } cases[] = {
        {"another program's writes, copied into the file by it",
         [&] {
             db::testing::Outside outside(file);
             ASSERT_TRUE(
                 outside.run("INSERT INTO settings (key, value_json) VALUES ('outside', '1')"));
             ASSERT_TRUE(outside.run("PRAGMA wal_checkpoint(TRUNCATE)"));
         }},
        {"another program's VACUUM",
         [&] {
             db::testing::Outside outside(file);
             ASSERT_TRUE(outside.run("VACUUM"));
             ASSERT_TRUE(outside.run("PRAGMA wal_checkpoint(TRUNCATE)"));
         }},
        {"VACUUM INTO another file",
         [&] {
             db::testing::Outside outside(file);
             ASSERT_TRUE(outside.run("VACUUM INTO '" + (scratch / "into.db").string() + "'"));
         }},
        {"a backup read out (.backup)", [&] { backup(file, scratch / "out.db"); }},
        {"another store restored into it (.restore)",
         [&] {
             backup(other, file);
             db::testing::Outside outside(file);
             ASSERT_TRUE(outside.run("PRAGMA wal_checkpoint(TRUNCATE)"));
         }},
        {"a copy read out", [&] { fs::copy_file(file, scratch / "copy.db"); }},
        {"touched", [&] { fs::last_write_time(file, fs::file_time_type::clock::now()); }},
        {"made longer", [&] { fs::resize_file(file, fs::file_size(file) + (10 << 20)); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.work();
        // Each write looks at the file before it commits, as the look between writes does.
        for (int i = 0; i < 3; ++i, ++n) {
            EXPECT_TRUE(
                agent.ask("projects.create", R"({"name":"after)" + std::to_string(n) + R"("})"))
                << "a write refused after " << c.name;
        }
    }
    auto status = agent.stop_with(SIGTERM);
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_THAT(agent.terminal_text(), Not(HasSubstr("by another program")));
    EXPECT_THAT(agent.log_text(), Not(HasSubstr("by another program")));
}

// The log or its index deleted, or replaced by a copy of itself, under writes: the agent says so
// and ends with an error, answers nothing as stored after, and every write it answered is in the
// store, folded in from the log it still had open.
TEST(TakenAway, ALogOrIndexTakenAwayEndsTheAgentWithNothingAnsweredLost) {
    const struct {
        const char* name;
        const char* suffix;
        bool copy;
        const char* said;
    } cases[] = {{"the log deleted", "-wal", false, "the store's log file "},
                 {"the log replaced by a copy", "-wal", true, "the store's log file "},
                 {"the index deleted", "-shm", false, "the store's index file "},
                 {"the index replaced by a copy", "-shm", true, "the store's index file "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::testing::TempDir scratch;
        auto started = AgentProcess::start({.exe = QUORVEL_AGENT_EXE});
        ASSERT_TRUE(started.ok()) << started.error().text();
        AgentProcess& agent = **started;
        const fs::path file = agent.data_dir() / "quorvel.db";
        const fs::path taken = fs::path(file).concat(c.suffix);
        Written written;
        std::optional<Writers> writers(std::in_place, agent.endpoint(), 4, written);
        ASSERT_TRUE(written.wait_for(300));
        if (c.copy) {
            fs::copy_file(taken, scratch / "copy");
            fs::rename(scratch / "copy", taken);
        } else {
            fs::remove(taken);
        }
        written.after = true;
        auto status = agent.wait_for_end();
        if (!status.ok()) (void)agent.stop_with(SIGKILL);
        writers.reset();
        ASSERT_TRUE(status.ok()) << status.error().text();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_EQ(written.after_names.size(), 0u)
            << "writes answered as stored though asked for after " << c.name;
        EXPECT_THAT(agent.terminal_text(),
                    HasSubstr(std::string("quorvel-agent: ") + c.said + taken.string() +
                              " was deleted or replaced by another program; stopping"));
        auto found = db::Db::open(file);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->check_integrity());
        found = db::Db::none();
        const auto stored = stored_projects(file);
        std::size_t missing = 0;
        for (const auto& name : written.names)
            missing += stored.count(name) == 0 ? 1 : 0;
        EXPECT_EQ(missing, 0u) << "of " << written.names.size() << " answered writes";
    }
}

// Truncated in place by another program while writes come in: not one write asked for after it
// is answered as stored, the agent says why and ends with an error, and writes nothing more into
// the file.
TEST(TakenAway, AStoreCutShortTakesNoWriteAfterIt) {
    auto started = AgentProcess::start({.exe = QUORVEL_AGENT_EXE});
    ASSERT_TRUE(started.ok()) << started.error().text();
    AgentProcess& agent = **started;
    const fs::path file = agent.data_dir() / "quorvel.db";
    Written written;
    Writers writers(agent.endpoint(), 4, written);
    ASSERT_TRUE(written.wait_for(400));

    const auto cut = Clock::now();
    std::ofstream(file, std::ios::binary | std::ios::trunc).close();
    written.after = true;
    auto status = agent.wait_for_end(std::chrono::seconds(10));
    const auto ended_ms = ms_since(cut);
    // An agent that goes on would keep the writers going.
    if (!status.ok()) (void)agent.stop_with(SIGKILL);
    writers.join();
    RecordProperty("ended_ms", std::to_string(ended_ms));
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(written.after_names.size(), 0u)
        << "writes answered as stored though asked for after the store was cut short";
    EXPECT_THAT(agent.log_text(), HasSubstr("ERROR quorvel_agent: the store file was cut short by "
                                            "another program while the agent ran"));
    EXPECT_THAT(agent.terminal_text(), HasSubstr("quorvel-agent: the store file " + file.string() +
                                                 " was cut short by another program; stopping"));
    EXPECT_FALSE(fs::exists(agent.endpoint())) << "the socket was left";
    EXPECT_EQ(fs::file_size(file), 0u) << "written into after it was cut short";
}

// The data folder made unreadable for a while, as a user who is not root (root reads it all the
// same): nothing moved, so the agent keeps answering, says once that it cannot check the path,
// and stores every write it answered.
TEST(TakenAway, AFolderThatCannotBeLookedAtForAWhileMovesNothing) {
    as_a_user_who_is_not_root([] {
        auto started = AgentProcess::start({.exe = QUORVEL_AGENT_EXE});
        ASSERT_TRUE(started.ok()) << started.error().text();
        AgentProcess& agent = **started;
        const fs::path data = agent.data_dir();
        Written written;
        Writers writers(agent.endpoint(), 2, written);
        ASSERT_TRUE(written.wait_for(50));

        fs::permissions(data, fs::perms::none);
        written.after = true;
        // Unreadable for a few seconds, over several of the looks the agent makes each second,
        // while writes are answered.
        const auto unreadable = Clock::now();
        bool answering = true;
        for (std::size_t n = 50; answering && Clock::now() - unreadable < std::chrono::seconds(3);
             n += 50) {
            answering = written.wait_for(n, true);
        }
        fs::permissions(data, fs::perms::owner_all);
        EXPECT_TRUE(answering) << "the agent stopped answering while its folder was unreadable";
        const std::size_t before = written.answered();
        EXPECT_TRUE(written.wait_for(before + 50)) << "the agent stopped answering afterwards";

        auto status = agent.stop_with(SIGTERM);
        writers.join();
        ASSERT_TRUE(status.ok()) << status.error().text();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
        const std::string log = agent.log_text();
        EXPECT_THAT(log, Not(HasSubstr("deleted or replaced")));
        std::size_t said = 0;
        for (auto at = log.find("cannot look at the store file's path"); at != std::string::npos;
             at = log.find("cannot look at the store file's path", at + 1)) {
            ++said;
        }
        EXPECT_EQ(said, 1u);
        const auto stored = stored_projects(data / "quorvel.db");
        std::size_t missing = 0;
        for (const auto& name : written.names)
            missing += stored.count(name) == 0 ? 1 : 0;
        EXPECT_EQ(missing, 0u) << "of " << written.names.size() << " answered writes, "
                               << written.after_names.size() << " while the folder was unreadable";
        RecordProperty("answered_while_unreadable", static_cast<int>(written.after_names.size()));
    });
}

TEST(TakenAway, ARemovedEndpointIsMadeAgain) {
    auto started =
        AgentProcess::start({.exe = QUORVEL_AGENT_EXE,
                             .log_filter = "quorvel_agent=debug,quorvel_platform_posix=info"});
    ASSERT_TRUE(started.ok()) << started.error().text();
    AgentProcess& agent = **started;
    const fs::path socket = agent.endpoint();
    auto answers = [&agent] { return agent.ask("system.version").has_value(); };
    // The socket file alone, then its folder with the lock beside it.
    fs::remove(socket);
    ASSERT_TRUE(agent.wait_until("the socket made again", answers).ok());
    fs::remove_all(socket.parent_path());
    ASSERT_TRUE(agent.wait_until("the socket and its folder made again", answers).ok());
    EXPECT_TRUE(fs::exists(fs::path(socket).concat(".lock")));
    EXPECT_EQ(fs::status(socket.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_THAT(agent.log_text(), HasSubstr("the endpoint was removed; made it again"));
    EXPECT_THAT(agent.log_text(), Not(HasSubstr("another agent took the endpoint")));
}

}  // namespace
}  // namespace quorvel::agent::testing
