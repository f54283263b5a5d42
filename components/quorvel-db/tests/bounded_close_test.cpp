// The writer's close within a bound, as the agent's stop makes it: an ordinary log is folded into
// the file and removed; a log longer than can surely be folded in the time left (gathered while
// another program read) stays beside the file, and the next open reads every commit from it and
// folds it in.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace quorvel::db::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uintmax_t log_size(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(file).concat("-wal"), ec);
    return ec ? 0 : size;
}

TEST(BoundedClose, AnOrdinaryLogIsFoldedAndALongOneLeftForTheNextOpen) {
    const struct {
        const char* name;
        bool long_log;
        std::chrono::milliseconds left;
        LogAtClose expected;
    } cases[] = {
        {"an ordinary log with a second left", false, std::chrono::seconds(1), LogAtClose::folded},
        {"an ordinary log with no time left", false, std::chrono::milliseconds(-1),
         LogAtClose::left},
        {"a long log with a second left", true, std::chrono::seconds(1), LogAtClose::left},
        {"a long log with an hour left", true, std::chrono::hours(1), LogAtClose::folded}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "quorvel.db";
        std::optional<Db> db(open_migrated(file));
        must(detail::execute_batch(*db, "CREATE TABLE burst (n INTEGER PRIMARY KEY, body BLOB)"));
        {
            // Another program's read keeps the log from starting over while it grows.
            Outside outside(file);
            must(outside.run("BEGIN; SELECT count(*) FROM burst;"));
            const std::uintmax_t grow_to = c.long_log ? 40u << 20 : 64u << 10;
            while (log_size(file) < grow_to) {
                must(detail::execute(*db, "INSERT INTO burst (body) VALUES (zeroblob(?1))",
                                     1 << 20));
            }
            must(settings::put(*db, "last", "1"));
            must(outside.run("COMMIT"));
        }
        // No commit comes between the read's end and the close, which would cut the log.
        ASSERT_GE(log_size(file), c.long_log ? 40u << 20 : 1u);

        EXPECT_EQ(db->close_by(Clock::now() + c.left), c.expected);
        EXPECT_EQ(db->look_at_file(), std::nullopt) << "a closed store looks at nothing";
        db.reset();
        EXPECT_EQ(fs::exists(fs::path(file).concat("-wal")), c.expected == LogAtClose::left);
        Db again = must(Db::open(file));
        EXPECT_EQ(must(settings::get(again, "last")), "1");
        must(again.check_integrity());
    }
}

}  // namespace
}  // namespace quorvel::db::testing
