// Reader connections beside the writer: one snapshot per read transaction, writes that never
// wait for a reader, readers that cannot write, and no readers where they would block.
#include "quorvel/db/readers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "connection.hpp"
#include "fixture.hpp"
#include "query.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/settings.hpp"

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

TEST_F(DbReaders, AReaderCannotWrite) {
    ASSERT_NE(pool, nullptr);
    auto read = must(pool->begin());
    auto put = settings::put(read.db(), "k", "1");
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().text().find("readonly"), std::string::npos) << put.error().text();
}

// A reader keeps how far back an entry overlapping a window can start; whatever the writer
// does to the entries, a later read finds what the writer itself finds.
TEST_F(DbReaders, EntriesOverlappingAWindowAreFoundWhateverTheWriterDidSinceTheLastRead) {
    ASSERT_NE(pool, nullptr);
    constexpr std::int64_t kDay = 86'400'000;
    constexpr std::int64_t from = 1'700'000'000'000;
    constexpr std::int64_t to = from + kDay;
    auto entry = [](std::string id, std::int64_t start, std::optional<std::int64_t> end) {
        return EntryRow{std::move(id), start, end, std::nullopt, "", "confirmed"};
    };
    auto insert = [&](Db& d, const EntryRow& e) {
        must(entries::insert_entry(d, e, "UTC", "manual", std::nullopt, std::nullopt,
                                   entries::SegmentLinks::None));
    };
    for (int i = 0; i < 40; ++i)
        insert(db, entry("old" + std::to_string(i), from - (40 - i) * kDay,
                         from - (40 - i) * kDay + 3'600'000));
    insert(db, entry("in", from + 3'600'000, from + 7'200'000));
    std::uint64_t finds = 0;
    // Each read compared with the writer's own answer, which walks every entry.
    auto expect_same = [&](const std::string& after) {
        auto read = must(pool->begin());
        EXPECT_EQ(must(entries::entries_overlapping(read.db(), from, to)),
                  must(entries::entries_overlapping(db, from, to)))
            << after;
        EXPECT_EQ(must(entries::entry_spans(read.db(), from, to)),
                  must(entries::entry_spans(db, from, to)))
            << after;
        finds = detail::Connection::state(read.db()).reach_finds;
    };
    expect_same("the first read");
    const std::uint64_t first = finds;
    expect_same("a read with nothing written");
    EXPECT_EQ(finds, first) << "the kept bound is used while nothing was written";

    insert(db, entry("long", from - 10 * kDay, from + 60'000));
    expect_same("a closed entry longer than any before");
    EXPECT_GT(finds, first);
    insert(db, entry("running", from - 30 * kDay, std::nullopt));
    expect_same("an entry without an end, started long before");
    must(entries::stop_running_timer(db, from + 120'000));
    expect_same("that entry ended inside the window");
    must(entries::delete_entry(db, "long", from));
    expect_same("an entry deleted");
    {
        const auto committed = must(entries::entries_overlapping(db, from, to));
        auto tx = must(db.begin());
        insert(db, entry("undone", from - 50 * kDay, to));
        auto read = must(pool->begin());
        EXPECT_EQ(must(entries::entries_overlapping(read.db(), from, to)), committed);
        must(tx.rollback());
    }
    expect_same("that entry rolled back");
    {
        // A read that begins while the writer's transaction is open and does not see it; the
        // next read does.
        auto tx = must(db.begin());
        insert(db, entry("later", from - 55 * kDay, from + 1));
        {
            auto read = must(pool->begin());
            EXPECT_EQ(must(entries::entries_overlapping(read.db(), from, to)).size(),
                      must(entries::entries_overlapping(db, from, to)).size() - 1);
        }
        must(tx.commit());
    }
    expect_same("a commit after a read that did not see it began");
}

// Commits beside reads that keep the log from starting over let it grow; once no reader holds a
// snapshot it is cut back on disk, at once or, with the writer inside a transaction then, by the
// writer's next commits.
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
    // The cut runs beside the reader that finished last; a pool dropped waits for it.
    auto settle = [&] {
        pool.reset();
        pool = must(ReaderPool::open(db, 2));
    };

    {
        auto first = must(pool->begin());
        snapshot(first);
        burst(300);
        {
            auto second = must(pool->begin());
            snapshot(second);
            burst(300);
        }
        EXPECT_GT(log_size(), detail::kLogSizeLimit) << "a reader still holds a snapshot";
    }
    settle();
    EXPECT_LE(log_size(), detail::kLogSizeLimit) << "no reader left";
    EXPECT_EQ(rows_read(), rows);

    {
        std::optional<ReadTransaction> read = must(pool->begin());
        snapshot(*read);
        burst(600);
        auto tx = must(db.begin());
        burst(1);
        const auto before = log_size();
        ASSERT_GT(before, detail::kLogSizeLimit);
        read.reset();
        settle();
        EXPECT_EQ(log_size(), before) << "the log is not reset under the writer's transaction";
        must(tx.commit());
    }
    burst(1);  // starts the log over
    EXPECT_LE(log_size(), detail::kLogSizeLimit);
    EXPECT_EQ(rows_read(), rows);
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
