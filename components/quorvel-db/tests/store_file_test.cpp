// The writer's file taken away while it runs: deleted, another store renamed over it, or moved
// elsewhere. From then on every commit is refused with one sentence naming the path, the notice
// runs once and no reader opens what lies at the path now; at its close the writer copies its
// log into its own file only, and leaves neither log nor index beside the path, so the file found
// there opens sound with its own rows and no others.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/db/readers.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::db::testing {
namespace {

namespace fs = std::filesystem;

enum class Away { Deleted, Replaced, MovedAway };

bool beside(const fs::path& file, const char* suffix) {
    return fs::exists(fs::path(file).concat(suffix));
}

TEST(StoreFile, AWriterWhoseFileIsTakenAwayStoresNothingMoreAndLeavesNothingBesideThePath) {
    const struct {
        Away away;
        const char* name;
    } cases[] = {
        {Away::Deleted, "deleted"}, {Away::Replaced, "replaced"}, {Away::MovedAway, "moved away"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "quorvel.db";
        const fs::path moved = dir / "moved.db";
        {
            Db other = open_migrated(dir / "other.db");
            must(settings::put(other, "theirs", "7"));
        }
        std::optional<Db> db(open_migrated(file));
        int notices = 0;
        db->on_file_gone([&notices] { ++notices; });
        auto readers = must(ReaderPool::open(*db, 1));
        ASSERT_NE(readers, nullptr);
        for (int i = 0; i < 50; ++i)
            must(settings::put(*db, "ours" + std::to_string(i), std::to_string(i)));
        ASSERT_TRUE(beside(file, "-wal"));

        switch (c.away) {
            case Away::Deleted:
                fs::remove(file);
                break;
            case Away::Replaced:
                fs::rename(dir / "other.db", file);
                break;
            case Away::MovedAway:
                fs::rename(file, moved);
                break;
        }
        const std::string refused = "sqlite: the store file " + core::path_to_utf8(file) +
                                    " was deleted or replaced while in use, so nothing more is "
                                    "written to it";
        auto single = settings::put(*db, "late", "1");
        ASSERT_FALSE(single);
        EXPECT_EQ(single.error().text(), refused);
        auto tx = must(db->begin());
        must(settings::put(*db, "later", "2"));
        auto committed = tx.commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().text(), refused);
        EXPECT_EQ(notices, 1);
        if (c.away == Away::Replaced) {
            auto read = readers->begin();
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), refused);
        }

        readers.reset();
        db.reset();
        EXPECT_FALSE(beside(file, "-wal"));
        EXPECT_FALSE(beside(file, "-shm"));
        switch (c.away) {
            case Away::Deleted:
                EXPECT_FALSE(fs::exists(file));
                break;
            case Away::Replaced: {
                // The store renamed over the path, as it was: its own row, none of ours.
                Db found = must(Db::open(file));
                must(found.check_integrity());
                EXPECT_EQ(must(settings::get(found, "theirs")), "7");
                EXPECT_EQ(must(settings::get(found, "ours0")), std::nullopt);
                break;
            }
            case Away::MovedAway: {
                // Every commit made before the move went with the file, none after it.
                Db found = must(Db::open(moved));
                must(found.check_integrity());
                EXPECT_EQ(must(settings::get(found, "ours49")), "49");
                EXPECT_EQ(must(settings::get(found, "late")), std::nullopt);
                EXPECT_EQ(must(settings::get(found, "later")), std::nullopt);
                break;
            }
        }
    }
}

// A file left where it was keeps the usual close: the log folded in and removed.
TEST(StoreFile, AWriterWhoseFileStaysClosesAsAlways) {
    TempDir dir;
    const fs::path file = dir / "quorvel.db";
    std::optional<Db> db(open_migrated(file));
    int notices = 0;
    db->on_file_gone([&notices] { ++notices; });
    must(settings::put(*db, "k", "1"));
    db.reset();
    EXPECT_EQ(notices, 0);
    EXPECT_FALSE(beside(file, "-wal"));
    EXPECT_FALSE(beside(file, "-shm"));
    Db again = must(Db::open(file));
    EXPECT_EQ(must(settings::get(again, "k")), "1");
}

}  // namespace
}  // namespace quorvel::db::testing
