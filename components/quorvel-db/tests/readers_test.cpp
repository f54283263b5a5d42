// Reader connections beside the writer: one snapshot per read transaction, writes that never
// wait for a reader, readers that cannot write, and no readers where they would block.
#include "quorvel/db/readers.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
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
