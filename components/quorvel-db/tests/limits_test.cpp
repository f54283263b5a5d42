// The connection limits that make the store full or give up on a lock, and that a segment is
// written whole or not at all when the store refuses it.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/testing/faults.hpp"

namespace quorvel::db::testing {
namespace {

SegmentWrite segment(std::string exe, std::size_t title_bytes) {
    SegmentWrite w;
    w.device_id = "local";
    w.started_at = 1000;
    w.ended_at = 61'000;
    w.duration_ms = 60'000;
    w.tz_name = "UTC";
    w.exe_name = exe;
    w.display_name = std::move(exe);
    w.window_title = std::string(title_bytes, 't');
    w.host = "example.com";
    w.close_reason = "focus";
    w.created_at = 61'000;
    return w;
}

std::int64_t rows(Db& db, std::string_view table) {
    auto st = must(detail::prepare(db, "SELECT COUNT(*) FROM " + std::string(table)));
    EXPECT_TRUE(must(st.step()));
    return st.int64(0);
}

class Limits : public StoreTest {
  protected:
    int next = 0;
    DbResult<std::string> write(const SegmentWrite& w) {
        return activity::write_segment(db, w, std::nullopt,
                                       [this] { return "id-" + std::to_string(next++); });
    }
};

TEST_F(Limits, AFullStoreRefusesTheWholeSegmentAndTakesItWhenRoomIsMade) {
    const std::int64_t pages = must(page_count(db));
    EXPECT_EQ(must(set_max_page_count(db, pages)), pages);
    // Small enough for the program and host rows to fit, too big for the segment's.
    auto refused = write(segment("new.exe", 20'000));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), SQLITE_FULL);
    EXPECT_EQ(refused.error().text(), "sqlite: database or disk is full");
    EXPECT_EQ(rows(db, "apps"), 0);
    EXPECT_EQ(rows(db, "domains"), 0);
    EXPECT_EQ(rows(db, "activity_segments"), 0);
    EXPECT_TRUE(detail::is_autocommit(db));

    EXPECT_GT(must(set_max_page_count(db, 1'000'000)), pages);
    EXPECT_TRUE(write(segment("new.exe", 20'000)).ok());
    EXPECT_EQ(rows(db, "apps"), 1);
    EXPECT_EQ(rows(db, "activity_segments"), 1);
}

TEST_F(Limits, AStoreLockedByAnotherConnectionFailsAsBusyAfterTheWaitSet) {
    Db other = must(Db::open(dir.path() / "quorvel.db"));
    must(detail::execute_batch(other, "BEGIN IMMEDIATE"));
    must(set_busy_timeout(db, std::chrono::milliseconds(20)));
    auto refused = write(segment("new.exe", 10));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code() & 0xff, SQLITE_BUSY);
    EXPECT_EQ(refused.error().text(), "sqlite: database is locked");
    EXPECT_TRUE(detail::is_autocommit(db));
    must(detail::execute_batch(other, "COMMIT"));
    EXPECT_TRUE(write(segment("new.exe", 10)).ok());
    EXPECT_EQ(rows(db, "apps"), 1);
}

}  // namespace
}  // namespace quorvel::db::testing
