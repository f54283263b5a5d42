// The statements a connection keeps between its uses: the same statement run again, reset with
// its parameters cleared after each use, prepared again by SQLite once the schema changed, ready
// again after a step that failed, and finalised with its connection or when the store gives its
// memory back.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection.hpp"
#include "fixture.hpp"
#include "query.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/readers.hpp"
#include "quorvel/db/upkeep.hpp"
#include "statement_cache.hpp"

namespace quorvel::db::testing {
namespace {

namespace fs = std::filesystem;

// The statements prepared on a connection.
std::vector<sqlite3_stmt*> prepared(Db& db) {
    // sqlite3_next_stmt walks every statement that is open on the connection, including those a
    // cache keeps between uses.
    std::vector<sqlite3_stmt*> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(detail::handle(db), nullptr); s != nullptr;
         s = sqlite3_next_stmt(detail::handle(db), s))
        out.push_back(s);
    return out;
}

// Gives the SQL text each open statement was prepared from.
std::vector<std::string> texts_of(Db& db) {
    std::vector<std::string> out;
    for (sqlite3_stmt* s : prepared(db))
        out.emplace_back(sqlite3_sql(s));
    return out;
}

// The one statement kept for reading entries.
sqlite3_stmt* entries_statement(Db& db) {
    // Looks for the one open statement that reads time_entries and flags a second one if it
    // exists.
    sqlite3_stmt* found = nullptr;
    for (sqlite3_stmt* s : prepared(db)) {
        if (std::string(sqlite3_sql(s)).find("FROM time_entries") == std::string::npos) continue;
        EXPECT_EQ(found, nullptr) << "two statements read entries";
        found = s;
    }
    return found;
}

int runs(sqlite3_stmt* s) {
    // SQLITE_STMTSTATUS_RUN counts how many times the statement has been run. The last argument 0
    // leaves the counter as it is.
    return sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0);
}

std::string expanded(sqlite3_stmt* s) {
    // sqlite3_expanded_sql shows the statement's current bound values in its text. The result must
    // be freed with sqlite3_free and can be null.
    char* text = sqlite3_expanded_sql(s);
    std::string out = text != nullptr ? text : "";
    sqlite3_free(text);
    return out;
}

std::vector<std::string> ids(const std::vector<EntryRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.id);
    return out;
}

class DbStatementCache : public StoreTest {
  protected:
    // Entries e0 to e3 start at 0, 1000, 2000 and 3000, and each lasts 500.
    DbStatementCache() {
        for (int i = 0; i < 4; ++i) {
            must(entries::insert_entry(db,
                                       EntryRow{"e" + std::to_string(i), i * 1000, i * 1000 + 500,
                                                std::nullopt, "", "confirmed"},
                                       "UTC", "manual", std::nullopt, std::nullopt,
                                       entries::SegmentLinks::None));
        }
    }
    // reader is a second connection on the same file. It is opened when the fixture is built,
    // before the constructor body inserts the rows.
    Db reader = must(Db::open_reader(dir.path() / "quorvel.db"));
};

TEST_F(DbStatementCache, AReadRunsTheStatementItKeptResetWithItsParametersCleared) {
    // Window starts are half open, so an entry starting at 2000 belongs to the second window, not
    // the first.
    EXPECT_EQ(ids(must(entries::entries_started_in(reader, 0, 2000))),
              (std::vector<std::string>{"e0", "e1"}));
    sqlite3_stmt* kept = entries_statement(reader);
    ASSERT_NE(kept, nullptr);
    // Another window on the same statement: nothing of the first use's parameters is left.
    EXPECT_EQ(ids(must(entries::entries_started_in(reader, 2000, 10'000))),
              (std::vector<std::string>{"e2", "e3"}));
    EXPECT_EQ(entries_statement(reader), kept);
    // Two runs on one statement show that the second read reused the first one's statement rather
    // than preparing a new one.
    EXPECT_EQ(runs(kept), 2);
    EXPECT_FALSE(sqlite3_stmt_busy(kept));
    // After a read, the kept statement is reset and no longer busy. Its parameters read as NULL,
    // so no value from the last window is left.
    EXPECT_NE(expanded(kept).find("started_at >= NULL AND started_at < NULL"), std::string::npos)
        << expanded(kept);
}

// A row read whole holds what each column read gives, and refuses a column of another type
// with the same error.
TEST_F(DbStatementCache, ARowReadWholeIsWhatItsColumnReadsAre) {
    using Holds = Statement::Holds;
    // Gives the kind each of the four columns is read as: a plain integer, an integer or NULL, a
    // text, and a text or NULL.
    const std::array holds = {Holds::integer, Holds::opt_integer, Holds::text, Holds::opt_text};
    struct Case {
        const char* values;  // the four columns of the row
        const char* error;   // none when the row is read
    };
    const Case cases[] = {
        {"7, 8, 'a', 'b'", nullptr},
        {"-7, NULL, '', NULL", nullptr},
        {"7, 8, 'a', 2", "invalid column type Integer at index: 3"},
        {"NULL, 8, 'a', 'b'", "invalid column type Null at index: 0"},
        {"7, 'x', 'a', 'b'", "invalid column type Text at index: 1"},
        {"7, 8, X'00', 'b'", "invalid column type Blob at index: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        const std::string sql = std::string("SELECT ") + c.values;
        // Both statements are live at once, so each gets its own statement. One reads the row
        // whole and the other reads column by column.
        auto whole = must(detail::prepare(reader, sql));
        auto each = must(detail::prepare(reader, sql));
        ASSERT_TRUE(must(whole.step()));
        ASSERT_TRUE(must(each.step()));
        std::array<Statement::Cell, holds.size()> cell;
        whole.read_row(holds, cell);
        const auto read = whole.column_check();
        const std::int64_t a = each.int64(0);
        const auto b = each.opt_int64(1);
        const std::string_view t = each.text_view(2);
        const auto u = each.opt_text_view(3);
        const auto checked = each.column_check();
        // Both ways must agree on whether the row was read and, on failure, give the same error
        // text.
        ASSERT_EQ(read.ok(), checked.ok());
        if (c.error != nullptr) {
            EXPECT_EQ(read.error().text(), checked.error().text());
            EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
            continue;
        }
        EXPECT_EQ(cell[0].integer, a);
        // A NULL cell must read the same as an empty optional from the column read.
        EXPECT_EQ(cell[1].null ? std::nullopt : std::optional(cell[1].integer), b);
        EXPECT_EQ(cell[2].text, t);
        EXPECT_EQ(cell[3].null ? std::nullopt : std::optional(cell[3].text), u);
    }
}

TEST_F(DbStatementCache, AReadersShareIsKeptAndTheLeastRecentlyUsedMakesRoom) {
    // Each run prepares the SQL, steps it once and gives it back when it goes out of scope.
    auto run = [&](const std::string& sql) {
        auto stmt = must(detail::prepare(reader, sql));
        EXPECT_TRUE(must(stmt.step()));
    };
    const int capacity = static_cast<int>(detail::StatementCache::kReaderCapacity);
    for (int i = 1; i <= capacity; ++i)
        run("SELECT " + std::to_string(i));
    // Running SELECT 1 again makes it the most recently used. The next new text pushes out SELECT
    // 2, which is now the least recently used.
    run("SELECT 1");
    run("SELECT " + std::to_string(capacity + 1));
    auto kept = texts_of(reader);
    EXPECT_EQ(kept.size(), detail::StatementCache::kReaderCapacity);
    EXPECT_NE(std::find(kept.begin(), kept.end(), "SELECT 1"), kept.end());
    EXPECT_NE(std::find(kept.begin(), kept.end(), "SELECT " + std::to_string(capacity + 1)),
              kept.end());
    EXPECT_EQ(std::find(kept.begin(), kept.end(), "SELECT 2"), kept.end());

    // A statement in use is never handed out twice: the same text inside gets its own, which
    // goes when it is done.
    {
        // outer is still in use, so inner gets a second statement with the same text. This puts
        // one more statement than the capacity open at once.
        auto outer = must(detail::prepare(reader, "SELECT 1"));
        auto inner = must(detail::prepare(reader, "SELECT 1"));
        EXPECT_TRUE(must(outer.step()));
        EXPECT_TRUE(must(inner.step()));
        EXPECT_EQ(prepared(reader).size(), detail::StatementCache::kReaderCapacity + 1);
    }
    // When the scope ends, the extra statement is finalised rather than kept, which brings the
    // count back to the capacity.
    EXPECT_EQ(prepared(reader).size(), detail::StatementCache::kReaderCapacity);
}

// The writer's own change, as a migration makes, and another connection's alike.
TEST_F(DbStatementCache, AStatementKeptIsPreparedAgainAfterTheSchemaChanged) {
    // Reading on both connections makes each keep its own statement with the same text.
    must(entries::entries_started_in(reader, 0, 10'000));
    must(entries::entries_started_in(db, 0, 10'000));
    sqlite3_stmt* read = entries_statement(reader);
    ASSERT_NE(read, nullptr);
    const std::string text = sqlite3_sql(read);
    auto kept_on = [&text](Db& conn) -> sqlite3_stmt* {
        for (sqlite3_stmt* s : prepared(conn))
            if (sqlite3_sql(s) == text) return s;
        return nullptr;
    };
    sqlite3_stmt* written = kept_on(db);
    ASSERT_NE(written, nullptr);
    // The index the kept plans may walk goes, and a row comes.
    must(detail::execute_batch(db, "DROP INDEX ix_entry_time"));
    must(entries::insert_entry(db, EntryRow{"e9", 9000, 9500, std::nullopt, "", "confirmed"}, "UTC",
                               "manual", std::nullopt, std::nullopt, entries::SegmentLinks::None));
    // Each kept statement returns the new row e9 and is still the same statement. SQLite's
    // reprepare counter shows it was prepared again in place.
    for (auto [conn, kept] : {std::pair(&reader, read), std::pair(&db, written)}) {
        SCOPED_TRACE(conn == &db ? "the writer" : "a reader");
        EXPECT_EQ(ids(must(entries::entries_started_in(*conn, 0, 10'000))),
                  (std::vector<std::string>{"e0", "e1", "e2", "e3", "e9"}));
        EXPECT_EQ(kept_on(*conn), kept);
        EXPECT_GE(sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_REPREPARE, 0), 1);
    }
}

TEST_F(DbStatementCache, AStepThatFailedLeavesTheKeptStatementReady) {
    struct Case {
        const char* what;
        std::function<void()> break_it;
        std::function<void()> mend_it;
        const char* error;
    };
    sqlite3* raw = detail::handle(reader);
    // Each case breaks a read, checks the error, mends the cause and then reads again on the same
    // kept statement.
    const Case cases[] = {
        {"interrupted while it steps",
         [&] {
             // A progress handler that returns nonzero interrupts the statement. With a period of
             // 1 it is called almost at once, so every step is stopped.
             sqlite3_progress_handler(
                 raw, 1, [](void*) { return 1; }, nullptr);
         },
         [&] { sqlite3_progress_handler(raw, 0, nullptr, nullptr); }, "interrupted"},
        {"a row of another type half way",
         [&] {
             // A blob in description, partway through the rows, makes the read fail on the column
             // type at e2.
             must(detail::execute_batch(db,
                                        "UPDATE time_entries SET description = X'00' WHERE id = "
                                        "'e2'"));
         },
         [&] {
             must(detail::execute_batch(
                 db, "UPDATE time_entries SET description = NULL WHERE id = 'e2'"));
         },
         "invalid column type"},
    };
    must(entries::entries_started_in(reader, 0, 10'000));
    sqlite3_stmt* kept = entries_statement(reader);
    ASSERT_NE(kept, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.break_it();
        auto failed = entries::entries_started_in(reader, 0, 10'000);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().text().find(c.error), std::string::npos) << failed.error().text();
        EXPECT_FALSE(sqlite3_stmt_busy(kept));
        c.mend_it();
        EXPECT_EQ(ids(must(entries::entries_started_in(reader, 0, 10'000))),
                  (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
        EXPECT_EQ(entries_statement(reader), kept);
    }
}

TEST_F(DbStatementCache, KeptStatementsGoWhenTheStoreGivesItsMemoryBack) {
    // The pool holds one reader. Its statements are kept on the reader's connection after each
    // read ends.
    auto pool = must(ReaderPool::open(db, 1));
    ASSERT_NE(pool, nullptr);
    {
        auto read = must(pool->begin());
        must(entries::entries_started_in(read.db(), 0, 10'000));
        EXPECT_FALSE(prepared(read.db()).empty());
    }
    must(entries::entries_started_in(db, 0, 10'000));
    EXPECT_FALSE(prepared(db).empty());
    // release_memory clears the pool's readers and release_cache clears the writer. Only together
    // do they leave nothing kept on either.
    pool->release_memory();
    upkeep::release_cache(db);
    EXPECT_TRUE(prepared(db).empty());
    // After being cleared, the writer prepares again and reads as before.
    EXPECT_EQ(must(entries::entries_started_in(db, 0, 10'000)).size(), 4u);
    auto read = must(pool->begin());
    // The reader is the same single connection the pool held before. It now has only the statement
    // that started this read.
    EXPECT_EQ(texts_of(read.db()), std::vector<std::string>{"BEGIN"});  // this read's own
    EXPECT_EQ(must(entries::entries_started_in(read.db(), 0, 10'000)).size(), 4u);
}

// A connection that kept statements still closes: once the last one of the file has, nothing of
// the write-ahead log is left behind. (A writer whose file was taken away closes with its own:
// store_file_test.)
TEST(DbStatementCacheClose, ConnectionsCloseWithTheStatementsTheyKept) {
    TempDir dir;
    const fs::path file = dir.path() / "quorvel.db";
    {
        // The writer keeps statements from its insert, and the reader keeps one from its read.
        // Both are still open when the scope closes.
        Db writer = open_migrated(file);
        must(entries::insert_entry(writer, EntryRow{"e0", 0, 500, std::nullopt, "", "confirmed"},
                                   "UTC", "manual", std::nullopt, std::nullopt,
                                   entries::SegmentLinks::None));
        ASSERT_FALSE(prepared(writer).empty());
        Db reader = must(Db::open_reader(file));
        must(entries::entries_started_in(reader, 0, 10'000));
        ASSERT_FALSE(prepared(reader).empty());
        // Moved, the statements go with the connection.
        Db moved = std::move(reader);
        must(entries::entries_started_in(moved, 0, 10'000));
    }
    // Once every connection has closed with its statements, the -wal file is gone.
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

}  // namespace
}  // namespace quorvel::db::testing
