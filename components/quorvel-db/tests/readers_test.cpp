// Reader connections beside the writer: one snapshot per read transaction, writes that never
// wait for a reader, readers that cannot write, no readers where they would block, and a
// write-ahead log that the writer keeps bounded however they overlap.
#include "quorvel/db/readers.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "connection.hpp"
#include "fixture.hpp"
#include "log_cut.hpp"
#include "query.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace quorvel::db::testing {
namespace {

class DbReaders : public StoreTest {
  protected:
    std::unique_ptr<ReaderPool> pool = must(ReaderPool::open(db, 2));
};

TEST_F(DbReaders, AReadSeesOneStateWhileTheWriterCommitsAndTheNextReadSeesTheCommit) {
    ASSERT_NE(pool, nullptr);
    must(settings::put(db, "k", "\"old\""));
    {
        auto read = must(pool->begin());
        EXPECT_EQ(must(settings::get(read.db(), "k")), "\"old\"");
        // The writer commits, in this very thread, while the read transaction is open: it
        // neither waits for the reader nor fails as busy.
        must(settings::put(db, "k", "\"new\""));
        auto tx = must(db.begin());
        must(settings::put(db, "other", "1"));
        must(tx.commit());
        EXPECT_EQ(must(settings::get(read.db(), "k")), "\"old\"");
        EXPECT_EQ(must(settings::get(read.db(), "other")), std::nullopt);
    }
    auto next = must(pool->begin());
    EXPECT_EQ(must(settings::get(next.db(), "k")), "\"new\"");
    EXPECT_EQ(must(settings::get(next.db(), "other")), "1");
}

TEST_F(DbReaders, ReadersAreOpenedWhenNeededUpToTheSizeAndReused) {
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->opened(), 0U);
    {
        auto a = must(pool->begin());
        auto b = must(pool->begin());
        EXPECT_EQ(pool->opened(), 2U);
        EXPECT_NE(&a.db(), &b.db());
    }
    for (int i = 0; i < 3; ++i)
        (void)must(settings::get(must(pool->begin()).db(), "k"));
    EXPECT_EQ(pool->opened(), 2U);
}

// After a burst of reads side by side one reader stays, its cache given back, and reads on as
// before; the others close, and open again as reads come side by side.
TEST_F(DbReaders, AfterABurstOneReaderStaysWithItsCacheGivenBackAndTheOthersClose) {
    ASSERT_NE(pool, nullptr);
    const std::string big = "\"" + std::string(500, 'x') + "\"";
    for (int i = 0; i < 200; ++i)
        must(settings::put(db, "k" + std::to_string(i), big));
    const auto cached = [](Db& reader) {
        int now = 0;
        int most = 0;
        ::sqlite3_db_status(detail::handle(reader), SQLITE_DBSTATUS_CACHE_USED, &now, &most, 0);
        return now;
    };
    int before = 0;
    const Db* last = nullptr;
    {
        auto read = must(pool->begin());
        EXPECT_EQ(must(settings::get(read.db(), "k199")), big);
        before = cached(read.db());
        last = &read.db();
        auto other = must(pool->begin());
        (void)must(settings::get(other.db(), "k0"));
    }  // `other` is handed back first, `read` last
    EXPECT_EQ(pool->opened(), 2U);
    pool->release_memory();
    EXPECT_EQ(pool->opened(), 1U);
    {
        auto read = must(pool->begin());
        EXPECT_EQ(&read.db(), last);
        EXPECT_LT(cached(read.db()), before);
        EXPECT_EQ(must(settings::get(read.db(), "k0")), big);
        auto beside = must(pool->begin());
        EXPECT_EQ(pool->opened(), 2U);
        EXPECT_EQ(must(settings::get(beside.db(), "k1")), big);
    }
    // A reader in use is left alone.
    auto held = must(pool->begin());
    pool->release_memory();
    EXPECT_EQ(pool->opened(), 2U);
    EXPECT_EQ(must(settings::get(held.db(), "k2")), big);
}

// A reader reads the schema as it opens: that first read waits for another program's lock as
// every later one does, instead of failing at once. The lock is let go only once the open is
// seen waiting for it.
TEST_F(DbReaders, AReaderOpenedWhileAnotherProgramHoldsTheFileWaitsForIt) {
    const auto file = dir.path() / "quorvel.db";
    { const Db closing = std::move(db); }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(core::path_to_utf8(file).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Set once the open waits, or once it has ended without waiting.
    std::promise<void> waiting_or_done;
    std::once_flag once;
    std::atomic<bool> waited{false};
    auto settle = [&] { std::call_once(once, [&] { waiting_or_done.set_value(); }); };
    LockWait::probe_waits([&] {
        waited = true;
        settle();
    });
    auto opened = std::async(std::launch::async, [&] {
        auto reader = Db::open_reader(file);
        settle();
        return reader;
    });
    waiting_or_done.get_future().wait();
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const auto reader = opened.get();
    LockWait::probe_waits({});
    EXPECT_TRUE(waited.load()) << "the open did not wait for the lock";
    EXPECT_TRUE(reader) << reader.error().text();
}

TEST_F(DbReaders, AReaderCannotWrite) {
    ASSERT_NE(pool, nullptr);
    auto read = must(pool->begin());
    auto put = settings::put(read.db(), "k", "1");
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().text().find("readonly"), std::string::npos) << put.error().text();
}

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kFrom = 1'700'000'000'000;
constexpr std::int64_t kTo = kFrom + kDay;

EntryRow entry(std::string id, std::int64_t start, std::optional<std::int64_t> end) {
    return EntryRow{std::move(id), start, end, std::nullopt, "", "confirmed"};
}

void insert(Db& d, const EntryRow& e) {
    must(entries::insert_entry(d, e, "UTC", "manual", std::nullopt, std::nullopt,
                               entries::SegmentLinks::None));
}

// What the reads answered before any bound was kept: every entry walked.
struct Walked {
    std::vector<EntryRow> overlapping;
    std::vector<EntrySpan> spans;
    std::optional<EntryRow> running;
    friend bool operator==(const Walked&, const Walked&) = default;
};

EntryRow read_entry(Statement& s) {
    return EntryRow{s.text(0), s.int64(1), s.opt_int64(2), s.opt_text(3), s.text(4), s.text(5)};
}

Walked walk_all(Db& d) {
    constexpr std::string_view columns =
        "SELECT id, started_at, ended_at, project_id, COALESCE(description, ''), "
        "assignment_state FROM time_entries NOT INDEXED WHERE deleted_at IS NULL ";
    Walked out;
    out.overlapping = must(detail::query_list<EntryRow>(
        d,
        std::string(columns) +
            "AND started_at < ?2 AND (ended_at IS NULL OR ended_at > ?1) ORDER BY started_at",
        read_entry, kFrom, kTo));
    out.spans = must(detail::query_list<EntrySpan>(
        d,
        "SELECT started_at, ended_at, project_id, vorna_phase_id FROM time_entries NOT INDEXED "
        "WHERE deleted_at IS NULL AND started_at < ?2 AND (ended_at IS NULL OR ended_at > ?1 OR "
        "started_at >= ?1) ORDER BY started_at",
        [](Statement& s) {
            return EntrySpan{s.int64(0), s.opt_int64(1), s.opt_text(2), s.opt_text(3)};
        },
        kFrom, kTo));
    out.running = must(detail::query_optional<EntryRow>(
        d, std::string(columns) + "AND ended_at IS NULL ORDER BY started_at DESC LIMIT 1",
        read_entry));
    return out;
}

Walked read_kept(Db& d) {
    return Walked{must(entries::entries_overlapping(d, kFrom, kTo)),
                  must(entries::entry_spans(d, kFrom, kTo)), must(entries::running_timer(d))};
}

// Whatever was written since, by the writer or by another program, every read, on a reader or
// on the writer, finds what walking every entry finds.
TEST_F(DbReaders, EntriesOverlappingAWindowAreFoundWhoeverWroteThem) {
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < 40; ++i)
        insert(db, entry("old" + std::to_string(i), kFrom - (40 - i) * kDay,
                         kFrom - (40 - i) * kDay + 3'600'000));
    insert(db, entry("in", kFrom + 3'600'000, kFrom + 7'200'000));
    auto expect_same = [&](const std::string& after) {
        const Walked all = walk_all(db);
        EXPECT_EQ(read_kept(db), all) << after << ", on the writer";
        auto read = must(pool->begin());
        EXPECT_EQ(read_kept(read.db()), all) << after;
    };
    expect_same("the first read");

    insert(db, entry("long", kFrom - 10 * kDay, kFrom + 60'000));
    expect_same("a closed entry longer than any before");
    must(entries::set_entry_description(db, "in", "renamed", kFrom));
    expect_same("an entry renamed");
    insert(db, entry("running", kFrom - 30 * kDay, std::nullopt));
    expect_same("an entry without an end, started before every other");
    insert(db, entry("later", kFrom + 1000, std::nullopt));
    expect_same("a later entry without an end");
    must(entries::stop_running_timer(db, kFrom + 120'000));
    expect_same("the later one stopped while the earlier one runs");
    must(entries::delete_entry(db, "in", kFrom));
    expect_same("an entry deleted that was neither the longest nor running");
    must(entries::stop_running_timer(db, kFrom + 180'000));
    expect_same("the earliest running entry ended inside the window");
    must(entries::delete_entry(db, "running", kFrom));
    expect_same("the longest entry deleted");

    {
        Outside outside(dir.path() / "quorvel.db");
        must(outside.entry("outside-long", kFrom - 60 * kDay, kFrom + 3000, {}));
        expect_same("a longer entry written by another program");
        must(outside.entry("outside-running", kFrom - 70 * kDay, std::nullopt, {}));
        expect_same("a running entry written by another program");
        must(
            outside.run("UPDATE time_entries SET ended_at = started_at + 1000 WHERE id = "
                        "'outside-running'"));
        must(outside.run("UPDATE time_entries SET deleted_at = 1 WHERE id = 'outside-long'"));
        expect_same("narrowed by another program");
        must(outside.run("UPDATE time_entries SET started_at = " +
                         std::to_string(kFrom - 90 * kDay) + " WHERE id = 'old39'"));
        expect_same("an entry moved back by another program");
    }
    {
        const Walked committed = walk_all(db);
        auto tx = must(db.begin());
        insert(db, entry("undone", kFrom - 50 * kDay, kTo));
        auto read = must(pool->begin());
        EXPECT_EQ(read_kept(read.db()), committed);
        must(tx.rollback());
    }
    expect_same("that entry rolled back");
    {
        // A read whose snapshot began before a commit does not see it; the next read does.
        auto read = must(pool->begin());
        const std::size_t seen = must(entries::entries_overlapping(read.db(), kFrom, kTo)).size();
        insert(db, entry("before", kFrom - 55 * kDay, kFrom + 1));
        EXPECT_EQ(must(entries::entries_overlapping(read.db(), kFrom, kTo)).size(), seen);
    }
    expect_same("a commit after a read's snapshot began");
    {
        // A longer entry written while a read is open, before its snapshot begins.
        auto read = must(pool->begin());
        must(Outside(dir.path() / "quorvel.db").entry("during", kFrom - 70 * kDay, kFrom + 2, {}));
        EXPECT_EQ(read_kept(read.db()), walk_all(db));
    }
    expect_same("an entry written between a read's start and its snapshot");
}

// A rollback to a savepoint brings rows back: a read after it finds them again.
TEST_F(DbReaders, ARollbackToASavepointBringsTheEntriesBackForTheWritersReads) {
    insert(db, entry("wide", kFrom - 20 * kDay, kFrom + 2000));
    insert(db, entry("running", kFrom - 5 * kDay, std::nullopt));
    insert(db, entry("short", kFrom + 5000, kFrom + 6000));
    const Walked all = walk_all(db);
    EXPECT_EQ(read_kept(db), all);
    auto tx = must(db.begin());
    must(detail::execute_batch(db, "SAVEPOINT undo"));
    must(detail::execute(db,
                         "UPDATE time_entries SET ended_at = started_at + 1000 WHERE id IN "
                         "('wide', 'running')"));
    EXPECT_EQ(read_kept(db), walk_all(db)) << "shortened and ended";
    must(detail::execute_batch(db, "ROLLBACK TO undo; RELEASE undo"));
    EXPECT_EQ(read_kept(db), all) << "brought back";
    must(tx.commit());
    EXPECT_EQ(read_kept(db), all);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(read_kept(must(pool->begin()).db()), all);
}

// What one read built from the rules, examples and calibration holds for another read exactly
// when both read the same count of changes to them: counted by the store in the transaction that
// makes the change, whichever program makes it, and read in each read's own snapshot.
TEST_F(DbReaders, SuggestionInputsHoldBetweenReadsOnlyWithoutAChangeBetween) {
    ASSERT_NE(pool, nullptr);
    must(detail::execute(db,
                         "INSERT INTO projects (id, name, color_index, created_at, updated_at) "
                         "VALUES ('p1', 'P1', 0, 0, 0)"));
    RuleRow rule;
    rule.id = "r1";
    rule.matcher_json = R"({"any":false,"lines":[]})";
    rule.project_id = "p1";
    rule.origin = "user";
    rule.enabled = 1;
    must(rules::insert_rule_last(db, rule, 1));
    auto version = [](Db& d) { return must(learning::suggestion_inputs_version(d)); };
    auto read_version = [&] {
        auto read = must(pool->begin());
        return version(read.db());
    };
    const auto first = read_version();
    ASSERT_TRUE(first);
    EXPECT_EQ(read_version(), first) << "nothing written";
    must(settings::put(db, "k", "1"));
    insert(db, entry("e", kFrom, kFrom + 1000));
    EXPECT_EQ(read_version(), first) << "written, but nothing suggestions are built from";

    std::optional<std::int64_t> last = first;
    auto changed = [&](const std::string& what) {
        const auto now = read_version();
        EXPECT_NE(now, last) << what;
        EXPECT_EQ(version(db), now) << what << ", on the writer";
        last = now;
    };
    {
        // A read whose snapshot began before a change keeps the count it began with.
        auto read = must(pool->begin());
        EXPECT_EQ(version(read.db()), first);
        must(rules::set_rule_enabled(db, "r1", false));
        EXPECT_EQ(version(read.db()), first);
        EXPECT_NE(must(rules::all(read.db())).front().enabled, 0);
    }
    changed("a rule switched off");
    must(learning::insert_example(db, ExampleRow{"x1", "code.exe", "T", std::nullopt, "p1", 1}));
    changed("an example stored");
    must(learning::count_calibration(db, "rule", true));
    changed("a suggestion counted");
    {
        Outside outside(dir.path() / "quorvel.db");
        must(
            outside.run("UPDATE rules SET project_id = 'p1', matcher_json = '{}' WHERE id = 'r1'"));
        changed("a rule changed by another program");
        must(outside.run("DELETE FROM classification_examples"));
        changed("the examples deleted by another program");
        must(outside.run("UPDATE calibration SET shown = 0"));
        changed("the calibration reset by another program");
    }

    // Inside a write the count may still be taken back; a rollback takes it back.
    {
        auto undone = must(db.begin());
        must(rules::set_rule_enabled(db, "r1", true));
        EXPECT_EQ(version(db), std::nullopt);
        EXPECT_EQ(read_version(), last);
        must(undone.rollback());
    }
    EXPECT_EQ(read_version(), last);
    EXPECT_EQ(must(rules::set_rule_enabled(db, "nobody", true)), 0);
    EXPECT_EQ(read_version(), last) << "no row changed";

    // Another store in this process counts its own changes only.
    TempDir other_dir;
    Db other = open_migrated(other_dir.path() / "quorvel.db");
    must(learning::count_calibration(other, "rule", false));
    EXPECT_EQ(read_version(), last);
    EXPECT_NE(version(other), last);
}

// Commits beside reads that keep the log from starting over let it grow; once no reader holds a
// snapshot, what they let the log gather is copied beside the writes, the next commit starts the
// log over and its file is given back. A transaction under way keeps the log until its commit.
TEST_F(DbReaders, TheLogIsCutBackOnceNoReaderHoldsASnapshot) {
    ASSERT_NE(pool, nullptr);
    const auto wal = dir.path() / "quorvel.db-wal";
    auto log_size = [&] { return static_cast<std::int64_t>(std::filesystem::file_size(wal)); };
    must(detail::execute_batch(db, "CREATE TABLE burst (n INTEGER PRIMARY KEY, body BLOB)"));
    int rows = 0;
    // Each commit about five pages: a few hundred outgrow the limit.
    auto burst = [&](int commits) {
        for (int i = 0; i < commits; ++i, ++rows)
            must(detail::execute(db, "INSERT INTO burst (body) VALUES (zeroblob(?1))", 16'384));
    };
    auto rows_read = [&] {
        auto read = must(pool->begin());
        return must(detail::query_one<std::int64_t>(read.db(), "SELECT count(*) FROM burst",
                                                    detail::read_int0));
    };
    auto snapshot = [](ReadTransaction& read) { (void)must(settings::get(read.db(), "k")); };

    {
        auto first = must(pool->begin());
        snapshot(first);
        burst(250);
        {
            auto second = must(pool->begin());
            snapshot(second);
            burst(250);
        }
        EXPECT_GT(log_size(), detail::kLogSizeLimit) << "a reader still holds a snapshot";
    }
    EXPECT_GT(log_size(), detail::kLogSizeLimit) << "no commit since";
    // The log started over, and its file given back.
    auto cut_back = [&] {
        detail::settle_log_copier(db);
        burst(2);
        detail::settle_log_copier(db);
        return log_size() <= detail::kLogSizeLimit + detail::kLogSizeLimit / 8;
    };
    EXPECT_TRUE(cut_back()) << "no reader left";
    EXPECT_EQ(rows_read(), rows);

    {
        std::optional<ReadTransaction> read = must(pool->begin());
        snapshot(*read);
        burst(500);
        auto tx = must(db.begin());
        burst(1);
        const auto before = log_size();
        ASSERT_GT(before, detail::kLogSizeLimit);
        read.reset();
        burst(1);
        EXPECT_EQ(log_size(), before) << "the log is not cut under the writer's transaction";
        must(tx.commit());
    }
    EXPECT_TRUE(cut_back());
    EXPECT_EQ(rows_read(), rows);
}

// Writers at full speed beside six readers that never leave a gap together, for a minute: the
// log stays bounded, no write is refused (timer clicks among them, which read before they
// write), no read fails, and every write is in the store. The writes replace rows in place, so
// the log grows with each commit and the file does not.
TEST_F(DbReaders, TheLogStaysBoundedAtFullWriteSpeedBesideReadersThatNeverPause) {
    pool = must(ReaderPool::open(db, 6));
    ASSERT_NE(pool, nullptr);
    const auto wal = dir.path() / "quorvel.db-wal";
    must(detail::execute_batch(db, "CREATE TABLE burst (slot INTEGER PRIMARY KEY, body BLOB)"));
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> reads{0};
    std::atomic<std::int64_t> failed_reads{0};
    std::mutex failure_lock;
    std::string first_failed_read;
    auto read_failed = [&](const char* where, const DbError& e) {
        std::lock_guard held(failure_lock);
        if (failed_reads++ == 0) first_failed_read = std::string(where) + ": " + e.text();
    };
    std::atomic<std::int64_t> worst_read_us{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto start = std::chrono::steady_clock::now();
                auto read = pool->begin();
                if (!read) {
                    read_failed("begin", read.error());
                    continue;
                }
                auto newest = detail::query_one<std::int64_t>(
                    read->db(), "SELECT coalesce(max(slot), 0) FROM burst", detail::read_int0);
                if (!newest) read_failed("read", newest.error());
                ++reads;
                const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                std::int64_t worst = worst_read_us;
                while (took > worst && !worst_read_us.compare_exchange_weak(worst, took)) {
                }
                // The answer is built while the snapshot is held.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    // Four clients, one writer: they take turns on it, as the agent's store lock makes them.
    std::mutex writer;
    std::int64_t writes = 0;
    std::int64_t timers = 0;
    std::int64_t refused = 0;
    std::string first_refusal;
    std::uintmax_t largest_log = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto write = [&] {
        while (std::chrono::steady_clock::now() < until) {
            std::lock_guard lock(writer);
            const std::int64_t n = writes++;
            std::optional<DbError> error;
            if (n % 8 == 0) {
                ++timers;
                const EntryRow timer{
                    "t" + std::to_string(n), n, std::nullopt, std::nullopt, "", "confirmed"};
                if (auto r = entries::start_timer(db, timer, "UTC"); !r) error = r.error();
            } else if (n % 8 == 4) {
                if (auto r = entries::stop_running_timer(db, n); !r) error = r.error();
            } else if (auto r = detail::execute(
                           db,
                           "INSERT OR REPLACE INTO burst (slot, body) VALUES (?1, randomblob(?2))",
                           n % 2000, 4'096);
                       !r) {
                error = r.error();
            }
            if (error && refused++ == 0) first_refusal = error->text();
            std::error_code ec;
            const auto size = std::filesystem::file_size(wal, ec);
            if (!ec) largest_log = std::max(largest_log, size);
        }
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back(write);
    for (auto& t : clients)
        t.join();
    stop = true;
    for (auto& t : readers)
        t.join();
    RecordProperty("writes_per_s", static_cast<int>(writes / 60));
    RecordProperty("reads_per_s", static_cast<int>(reads.load() / 60));
    RecordProperty("largest_log_kib", static_cast<int>(largest_log / 1024));
    RecordProperty("worst_read_us", static_cast<int>(worst_read_us.load()));
    // What the cuts did, for a run that nears the bound.
    const detail::CutCounts cuts = detail::Connection::log_cut(db)->counts();
    RecordProperty("cuts",
                   "tried " + std::to_string(cuts.tried) + " made " + std::to_string(cuts.made) +
                       " waited " + std::to_string(cuts.waited) + " longest " +
                       std::to_string(cuts.longest) + " folded " + std::to_string(cuts.folded) +
                       " writer_frames " + std::to_string(cuts.writer_frames) + " copies " +
                       std::to_string(cuts.copies) + " trims " + std::to_string(cuts.trims));
    EXPECT_LT(largest_log, std::uintmax_t{64} << 20);
    EXPECT_EQ(refused, 0) << first_refusal;
    EXPECT_EQ(failed_reads.load(), 0) << first_failed_read;
    pool.reset();
    EXPECT_EQ(must(detail::query_one<std::int64_t>(db, "SELECT count(*) FROM time_entries",
                                                   detail::read_int0)),
              timers);
}

// A stop: the read under way, and every later statement of a read already begun, end as
// interrupted; no read begins; the writer writes on.
TEST_F(DbReaders, AnInterruptEndsEveryReadAndNoReadBeginsAfterIt) {
    ASSERT_NE(pool, nullptr);
    auto read = must(pool->begin());
    EXPECT_EQ(must(settings::get(read.db(), "k")), std::nullopt);
    pool->interrupt();
    auto cut = read_until_interrupted(read.db());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code() & 0xff, SQLITE_INTERRUPT) << cut.error().text();
    auto refused = pool->begin();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code() & 0xff, SQLITE_INTERRUPT) << refused.error().text();
    must(settings::put(db, "k", "1"));
}

// Closing waits for the read under way, which it interrupts, and for a reader waited for;
// then no reader is open.
TEST(DbReaderPool, ClosingInterruptsTheReadUnderWayAndWaitsForIt) {
    TempDir dir;
    Db db = open_migrated(dir.path() / "quorvel.db");
    auto pool = must(ReaderPool::open(db, 1));
    ASSERT_NE(pool, nullptr);
    std::promise<void> began;
    std::promise<DbResult<>> ended;
    std::thread reading([&] {
        auto read = must(pool->begin());
        began.set_value();
        // Set before the reader goes back, which the close waits for.
        ended.set_value(read_until_interrupted(read.db()));
    });
    began.get_future().wait();
    // The only reader is out: this one waits for it until the close.
    std::promise<DbResult<ReadTransaction>> waiting;
    std::thread waiter([&] { waiting.set_value(pool->begin()); });
    pool->close();
    auto cut = ended.get_future().get();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code() & 0xff, SQLITE_INTERRUPT) << cut.error().text();
    EXPECT_FALSE(waiting.get_future().get());
    EXPECT_EQ(pool->opened(), 0U);
    reading.join();
    waiter.join();
}

TEST(DbReaderPool, NoReadersWhereTheStoreIsNotAFileInWalMode) {
    Db memory = must(Db::open("file::memory:"));
    EXPECT_EQ(must(ReaderPool::open(memory, 2)), nullptr);

    // In rollback-journal mode a reader's lock would hold up the writer's commit.
    TempDir dir;
    Db rollback = open_migrated(dir.path() / "quorvel.db");
    must(detail::execute_batch(rollback, "PRAGMA journal_mode = DELETE"));
    EXPECT_EQ(must(ReaderPool::open(rollback, 2)), nullptr);
}

}  // namespace
}  // namespace quorvel::db::testing
