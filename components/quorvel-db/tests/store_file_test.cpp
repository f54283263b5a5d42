// The writer's file taken away while it runs: deleted, another store renamed over it, or moved
// elsewhere. From then on every commit is refused with one sentence naming the path, the notice
// runs once and no reader opens what lies at the path now; at its close the writer copies its
// log into its own file only, and leaves neither log nor index beside the path, so the file found
// there opens sound with its own rows and no others. A writer that does not write finds it out
// by a look. Only a missing path or another file there is a move: a path that cannot be looked
// at keeps the writer going.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
        std::vector<FileTaken> notices;
        db->on_file_gone([&notices](FileTaken how) { notices.push_back(how); });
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
        // Found without a write, and told once.
        EXPECT_EQ(db->look_at_file(), FileTaken::gone);
        EXPECT_EQ(notices, std::vector<FileTaken>{FileTaken::gone});
        auto single = settings::put(*db, "late", "1");
        ASSERT_FALSE(single);
        EXPECT_EQ(single.error().text(), refused);
        auto tx = must(db->begin());
        must(settings::put(*db, "later", "2"));
        auto committed = tx.commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().text(), refused);
        EXPECT_EQ(notices.size(), 1u);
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
    db->on_file_gone([&notices](FileTaken) { ++notices; });
    must(settings::put(*db, "k", "1"));
    EXPECT_EQ(db->look_at_file(), std::nullopt);
    db.reset();
    EXPECT_EQ(notices, 0);
    EXPECT_FALSE(beside(file, "-wal"));
    EXPECT_FALSE(beside(file, "-shm"));
    Db again = must(Db::open(file));
    EXPECT_EQ(must(settings::get(again, "k")), "1");
}

// The store's folder taken from its path in each way a path can fail: only a missing path (no
// such file, or a file where a folder was) is a move. A path that cannot be looked at (a link
// that loops, a folder made unreadable) says nothing about the file: every write is stored, the
// log says once that the path cannot be checked, and once the folder is back nothing was taken.
TEST(StoreFile, OnlyAMissingPathOrAnotherFileIsAMove) {
    enum class Way { Loops, Unreadable, Missing, FileOnTheWay };
    const struct {
        Way way;
        const char* name;
        bool moved;
    } cases[] = {{Way::Loops, "a link that loops on the way", false},
                 {Way::Unreadable, "the folder made unreadable", false},
                 {Way::Missing, "the folder gone", true},
                 {Way::FileOnTheWay, "a file where the folder was", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Root reads a folder whatever its mode.
        if (c.way == Way::Unreadable && ::geteuid() == 0) continue;
        TempDir dir;
        const fs::path folder = dir / "store";
        const fs::path aside = dir / "aside";
        fs::create_directory(folder);
        const fs::path file = folder / "quorvel.db";
        std::optional<Db> db(open_migrated(file));
        int notices = 0;
        db->on_file_gone([&notices](FileTaken) { ++notices; });
        std::vector<std::string> unchecked;
        db->on_file_unchecked([&unchecked](const std::string& e) { unchecked.push_back(e); });
        must(settings::put(*db, "before", "1"));

        switch (c.way) {
            case Way::Loops:
                fs::rename(folder, aside);
                fs::create_directory_symlink("store", folder);
                break;
            case Way::Unreadable:
                fs::permissions(folder, fs::perms::none);
                break;
            case Way::Missing:
                fs::rename(folder, aside);
                break;
            case Way::FileOnTheWay:
                fs::rename(folder, aside);
                std::ofstream(folder) << "not a folder";
                break;
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(db->look_at_file(), c.moved ? std::optional(FileTaken::gone) : std::nullopt);
            EXPECT_EQ(settings::put(*db, "during" + std::to_string(i), "1").ok(), !c.moved);
        }
        EXPECT_EQ(notices, c.moved ? 1 : 0);
        EXPECT_EQ(unchecked.size(), c.moved ? 0u : 1u);

        // The folder back where it was.
        if (c.way == Way::Unreadable) {
            fs::permissions(folder, fs::perms::owner_all);
        } else {
            fs::remove(folder);
            fs::rename(aside, folder);
        }
        if (!c.moved) {
            EXPECT_EQ(db->look_at_file(), std::nullopt);
            must(settings::put(*db, "after", "1"));
            EXPECT_EQ(unchecked.size(), 1u);
        }
        db.reset();
        Db found = must(Db::open(file));
        EXPECT_EQ(must(settings::get(found, "before")), "1");
        EXPECT_EQ(must(settings::get(found, "during2")),
                  c.moved ? std::nullopt : std::optional<std::string>("1"));
    }
}

}  // namespace
}  // namespace quorvel::db::testing
