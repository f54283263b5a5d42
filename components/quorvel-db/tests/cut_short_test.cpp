// The writer's file cut short by another program while it runs (truncated in place): from then
// on every commit is refused with one sentence naming the path and the notice runs once, found
// by a write or by a look; nothing more goes into the file, and its log goes with the writer. A
// file that is shorter for a good reason keeps the writer going: a VACUUM by the writer or by
// another program, copied into the file by either.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "query.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace quorvel::db::testing {
namespace {

namespace fs = std::filesystem;

// Rows enough for a file of many pages, copied into it.
void fill(Db& db, const std::string& prefix) {
    auto tx = must(db.begin());
    for (int i = 0; i < 1000; ++i)
        must(settings::put(db, prefix + std::to_string(i), "\"" + std::string(1000, 'x') + "\""));
    must(tx.commit());
    must(detail::execute_batch(db, "PRAGMA wal_checkpoint(TRUNCATE)"));
}

TEST(CutShort, AFileCutShortStoresNothingMore) {
    const struct {
        const char* name;
        bool to_nothing;
        bool by_look;
    } cases[] = {{"emptied, found by a write", true, false},
                 {"emptied, found by a look", true, true},
                 {"cut to half, found by a write", false, false},
                 {"cut to half, found by a look", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "quorvel.db";
        std::optional<Db> db(open_migrated(file));
        std::vector<FileTaken> notices;
        db->on_file_gone([&notices](FileTaken how) { notices.push_back(how); });
        fill(*db, "k");
        const auto size = fs::file_size(file);
        ASSERT_GT(size, 64u * 1024u);
        must(settings::put(*db, "before", "1"));

        if (c.to_nothing) {
            // As another program opening it for writing from the start would.
            std::ofstream(file, std::ios::binary | std::ios::trunc).close();
        } else {
            fs::resize_file(file, size / 2);
        }
        const auto cut = fs::file_size(file);
        if (c.by_look) {
            EXPECT_EQ(db->look_at_file(), FileTaken::cut_short);
            EXPECT_EQ(notices, std::vector<FileTaken>{FileTaken::cut_short});
        }
        // Refused at its commit, or said so where SQLite finds the file damaged before that.
        const std::string refused = "sqlite: the store file " + core::path_to_utf8(file) +
                                    " was cut short by another program while in use, so nothing "
                                    "more is written to it";
        for (int i = 0; i < 2; ++i) {
            auto late = settings::put(*db, "late", "1");
            ASSERT_FALSE(late);
            EXPECT_EQ(late.error().text(), refused);
        }
        EXPECT_EQ(db->look_at_file(), FileTaken::cut_short);
        EXPECT_EQ(notices, std::vector<FileTaken>{FileTaken::cut_short});
        db.reset();
        EXPECT_EQ(fs::file_size(file), cut) << "written into after it was cut short";
        // Nor is its log left to be read with whatever is put back at the path.
        EXPECT_FALSE(fs::exists(fs::path(file).concat("-wal")));
        EXPECT_FALSE(fs::exists(fs::path(file).concat("-shm")));
    }
}

// Cut short, then extended again by a copy of the log before any look: the copy writes the pages
// the log holds past the cut, and those before them read as zeros. The shortening is seen right
// before the copy writes, which it then does not.
TEST(CutShort, AShorteningACopyWouldCoverIsSeenBeforeTheCopy) {
    TempDir dir;
    const fs::path file = dir / "quorvel.db";
    Db db = open_migrated(file);
    std::vector<FileTaken> notices;
    db.on_file_gone([&notices](FileTaken how) { notices.push_back(how); });
    fill(db, "k");
    const auto pages = static_cast<std::uintmax_t>(
        must(detail::query_one<std::int64_t>(db, "PRAGMA page_size", detail::read_int0)));
    // One more row on a page of its own, in the log only: a copy would write it past the end.
    must(settings::put(db, "last", "\"" + std::string(3 * pages / 4, 'y') + "\""));
    const auto size = fs::file_size(file);
    fs::resize_file(file, size - 2 * pages);
    // A copy made without a commit, so without the commit's look.
    (void)detail::execute_batch(db, "PRAGMA wal_checkpoint");
    EXPECT_EQ(fs::file_size(file), size - 2 * pages) << "the copy wrote past the cut";
    EXPECT_EQ(notices, std::vector<FileTaken>{FileTaken::cut_short});
    EXPECT_EQ(db.look_at_file(), FileTaken::cut_short);
}

// Written over in place, as a copy put over it or bytes written into it: the same file, of the
// same length or longer. Found by a look or by a write; nothing of the writer's goes into what
// was put there, its log included.
TEST(CutShort, AFileWrittenOverInPlaceStoresNothingMore) {
    const struct {
        const char* name;
        bool another_store;
        bool by_look;
    } cases[] = {{"another store copied over it, found by a look", true, true},
                 {"another store copied over it, found by a write", true, false},
                 {"bytes over its first page, found by a look", false, true},
                 {"bytes over its first page, found by a write", false, false}};
    TempDir theirs;
    const fs::path other = theirs / "other.db";
    {
        Db db = open_migrated(other);
        fill(db, "theirs");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "quorvel.db";
        std::optional<Db> db(open_migrated(file));
        std::vector<FileTaken> notices;
        db->on_file_gone([&notices](FileTaken how) { notices.push_back(how); });
        fill(*db, "k");
        must(settings::put(*db, "before", "1"));

        {
            // Into the same file, as cp and dd conv=notrunc write.
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            if (c.another_store) {
                const auto bytes = read_file(other);
                out.write(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<std::streamsize>(bytes.size()));
            } else {
                out.write(std::string(512, 'x').data(), 512);
            }
        }
        const auto put = read_file(file);
        if (c.by_look) {
            EXPECT_EQ(db->look_at_file(), FileTaken::changed);
        }
        auto late = settings::put(*db, "late", "1");
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().text(), "sqlite: the store file " + core::path_to_utf8(file) +
                                           " was changed by another program while in use, so "
                                           "nothing more is written to it");
        EXPECT_EQ(notices, std::vector<FileTaken>{FileTaken::changed});
        db.reset();
        EXPECT_TRUE(read_file(file) == put) << "written into after it was written over";
        EXPECT_FALSE(fs::exists(fs::path(file).concat("-wal")));
        EXPECT_FALSE(fs::exists(fs::path(file).concat("-shm")));
    }
}

TEST(CutShort, AFileShorterForAGoodReasonKeepsTheWriterGoing) {
    const struct {
        const char* name;
        bool outside_vacuum;
        bool outside_copies;
    } cases[] = {{"the writer's VACUUM", false, false},
                 {"another program's VACUUM, copied by the writer", true, false},
                 {"another program's VACUUM, copied by it", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "quorvel.db";
        Db db = open_migrated(file);
        int notices = 0;
        db.on_file_gone([&notices](FileTaken) { ++notices; });
        fill(db, "k");
        must(detail::execute_batch(db, "DELETE FROM settings WHERE key LIKE 'k%'"));
        must(settings::put(db, "before", "1"));
        const auto full = fs::file_size(file);
        {
            Outside outside(file);
            if (c.outside_vacuum) {
                must(outside.run("VACUUM"));
            } else {
                must(detail::execute_batch(db, "VACUUM"));
            }
            if (c.outside_copies) {
                must(outside.run("PRAGMA wal_checkpoint(TRUNCATE)"));
            } else {
                must(detail::execute_batch(db, "PRAGMA wal_checkpoint(TRUNCATE)"));
            }
        }
        ASSERT_LT(fs::file_size(file), full);
        EXPECT_EQ(db.look_at_file(), std::nullopt);
        must(settings::put(db, "after", "1"));
        // And it grows again, copied into the file a little at a time.
        fill(db, "again");
        EXPECT_EQ(db.look_at_file(), std::nullopt);
        EXPECT_EQ(notices, 0);
    }
}

}  // namespace
}  // namespace quorvel::db::testing
