// Opening the file, its errors, the integrity check, transactions and the move out of the old
// folder.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::db::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binary mode writes the bytes without newline translation and replaces any existing content.
void write_text(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// Reads the first column of the first row as text; the query is expected to return at least one
// row.
std::string query_text(Db& db, std::string_view sql) {
    auto stmt = must(detail::prepare(db, sql));
    EXPECT_TRUE(must(stmt.step()));
    return stmt.text(0);
}

std::int64_t query_int(Db& db, std::string_view sql) {
    auto stmt = must(detail::prepare(db, sql));
    EXPECT_TRUE(must(stmt.step()));
    return stmt.int64(0);
}

TEST(DbOpen, NewFileIsInWalModeWithForeignKeysAndBusyTimeout) {
    TempDir dir;
    Db db = must(Db::open(dir.path() / "quorvel.db"));
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(db, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(query_int(db, "PRAGMA temp_store"), 2);   // MEMORY
    // The agent's own wait, which a stop can end; SQLite's pragma does not see it.
    ASSERT_NE(db.lock_wait(), nullptr);
    // The wait is 5000 ms, which bounds how long the locked-write test below blocks.
    EXPECT_EQ(db.lock_wait()->timeout(), std::chrono::milliseconds(5000));
    EXPECT_TRUE(fs::exists(dir.path() / "quorvel.db"));
}

TEST(DbOpen, DatabaseThatStaysOutOfWalStillOpens) {
    // An in-memory database (named as a URI) can never be in WAL mode; the answer is read and
    // ignored.
    Db db = must(Db::open("file::memory:"));
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "memory");
    must(db.migrate());
}

// 4096 bytes of 'x' do not form an SQLite header, so the open fails. The bytes are compared
// afterwards to show the open did not rewrite the file.
TEST(DbOpen, FileThatIsNotADatabaseIsRefusedAndLeftAsItWas) {
    TempDir dir;
    const fs::path file = dir.path() / "quorvel.db";
    std::string junk(4096, 'x');
    write_text(file, junk);
    auto db = Db::open(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DbError::Kind::Sqlite);
    EXPECT_EQ(db.error().text(), "sqlite: file is not a database");
    EXPECT_EQ(read_file(file), std::vector<std::uint8_t>(junk.begin(), junk.end()));
}

TEST(DbOpen, ReadOnlyFolderIsRefused) {
    TempDir dir;
    const fs::path folder = dir.path() / "locked";
    fs::create_directories(folder);
    // Leaves the folder readable and listable but not writable for the owner.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    {
        std::ofstream probe(folder / "probe");
        // A process that can still write here, e.g. one running with administrator rights, cannot
        // show the refusal, so the test is skipped.
        if (probe) GTEST_SKIP() << "this user can write into read-only folders";
    }
    auto db = Db::open(folder / "quorvel.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "sqlite: unable to open database file");
    EXPECT_FALSE(fs::exists(folder / "quorvel.db"));
}

TEST(DbOpen, WriteAgainstALockHeldPastTheBusyTimeoutFailsAndWritesNothing) {
    TempDir dir;
    const fs::path file = dir.path() / "quorvel.db";
    Db db = open_migrated(file);

    sqlite3* other = nullptr;
    // A second raw connection takes the write lock with BEGIN IMMEDIATE and holds it while put
    // runs.
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // put waits out the busy timeout and then fails. The lock is released and the connection
    // closed before any ASSERT, so a failing assertion cannot leave it held.
    auto put = settings::put(db, "tracking.mode", "\"manual\"");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().code(), SQLITE_BUSY);
    EXPECT_EQ(put.error().text(), "sqlite: database is locked");
    // The failed write left nothing behind.
    EXPECT_EQ(must(settings::get(db, "tracking.mode")), std::nullopt);
}

TEST(DbOpen, IntegrityCheckPassesOnAHealthyStore) {
    TempDir dir;
    Db db = open_migrated(dir.path() / "quorvel.db");
    must(db.check_integrity());
}

TEST(DbOpen, IntegrityCheckReportsOnlyTheFirstProblemOfADamagedPage) {
    TempDir dir;
    const fs::path file = dir.path() / "quorvel.db";
    {
        Db db = open_migrated(file);
        // With a rollback journal, every committed row lands in the main file, where the byte
        // search below can find it.
        must(detail::execute_batch(db, "PRAGMA journal_mode = DELETE"));
        auto tx = must(db.begin());
        for (int i = 0; i < 2000; ++i) {
            must(detail::execute(db, "INSERT INTO settings (key, value_json) VALUES (?1, ?2)",
                                 "key." + std::to_string(i), std::string(40, 'v')));
        }
        must(tx.commit());
    }
    {
        // Change two keys inside a table page, behind the back of its index.
        auto bytes = read_file(file);
        // Each needle is a key followed by its 40-character value as stored in a row. Offset 2 is
        // the 'y' of "key", so "key.1234" becomes "kez.1234" in the table while the index still
        // holds the old key.
        for (std::string key : {"key.1234", "key.567"}) {
            const std::string needle = key + std::string(40, 'v');
            auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
            ASSERT_NE(at, bytes.end());
            *(at + 2) = 'z';
        }
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    Db db = must(Db::open(file));
    std::vector<std::string> reported;
    {
        auto stmt = must(detail::prepare(db, "PRAGMA integrity_check"));
        while (must(stmt.step()))
            reported.push_back(stmt.text(0));
    }
    // Two damaged rows give two reported problems, so the next checks can show that only the first
    // is kept.
    ASSERT_EQ(reported.size(), 2u);
    auto checked = db.check_integrity();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), DbError::Kind::Integrity);
    EXPECT_EQ(checked.error().message(), reported.front());
    EXPECT_EQ(checked.error().text(), "integrity check failed: " + reported.front());
}

TEST(DbErrors, DisplayTexts) {
    EXPECT_EQ(DbError::sqlite(SQLITE_ERROR, "no such table: x").text(), "sqlite: no such table: x");
    EXPECT_EQ(DbError::migration("boom").text(), "migration: boom");
    EXPECT_EQ(DbError::integrity("row 3 missing").text(), "integrity check failed: row 3 missing");
    EXPECT_TRUE(DbError::no_rows().is_no_rows());
    EXPECT_FALSE(DbError::sqlite(SQLITE_ERROR, "x").is_no_rows());
}

// Callers tell a store that fails from other errors by this code alone (a failing method is
// logged on it), so every way SQLite fails must map to Store with its text unchanged.
TEST(DbErrors, GeneralErrorKeepsTheTextAndMarksStoreFailures) {
    using Code = core::Error::Code;
    const struct {
        DbError error;
        Code code;
    } cases[] = {
        {DbError::sqlite(SQLITE_BUSY, "database is locked"), Code::Store},
        {DbError::sqlite(SQLITE_IOERR_WRITE, "disk I/O error"), Code::Store},
        {DbError::no_rows(), Code::Store},
        {DbError::migration("V3 failed"), Code::Store},
        {DbError::integrity("row 3 missing"), Code::Internal},
    };
    // Every case keeps its display text. Integrity maps to Internal while the other kinds map to
    // Store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.text());
        const core::Error general = to_core(c.error);
        EXPECT_EQ(general.code, c.code);
        EXPECT_EQ(general.text(), c.error.text());
    }
}

TEST(DbStatements, ColumnOfTheWrongTypeFailsTheRead) {
    TempDir dir;
    Db db = open_migrated(dir.path() / "quorvel.db");
    // 'long' is text in duration_ms. The insert succeeds, and the failure only appears when the
    // row is read.
    must(detail::execute_batch(
        db,
        "INSERT INTO activity_segments (id, device_id, started_at, ended_at, tz_name, "
        "duration_ms, created_at) VALUES ('s1', 'local', 5, 10, 'UTC', 'long', 0)"));
    auto rows = activity::segments_started_in(db, 0, 100);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), DbError::Kind::Sqlite);
    EXPECT_THAT(rows.error().text(), HasSubstr("duration_ms"));
}

TEST(DbStatements, OnlyOneStatementIsPrepared) {
    TempDir dir;
    Db db = open_migrated(dir.path() / "quorvel.db");
    // A second statement after the first is refused as a whole rather than the first being run
    // alone.
    auto stmt = detail::prepare(db, "SELECT 1; DELETE FROM settings");
    ASSERT_FALSE(stmt);
    EXPECT_THAT(stmt.error().text(), StartsWith("sqlite: "));
}

class DbTransaction : public StoreTest {
  protected:
    std::int64_t settings_rows() { return query_int(db, "SELECT count(*) FROM settings"); }
};

TEST_F(DbTransaction, CommitKeepsRollbackAndDropDiscard) {
    {
        // Inside the transaction the connection is out of autocommit. Back in autocommit after the
        // scope, it has no transaction left open.
        auto tx = must(db.begin());
        EXPECT_FALSE(detail::is_autocommit(db));
        must(settings::put(db, "a", "1"));
        must(tx.commit());
    }
    EXPECT_TRUE(detail::is_autocommit(db));
    {
        auto tx = must(db.begin());
        must(settings::put(db, "b", "1"));
        must(tx.rollback());
    }
    {
        // Letting the transaction go out of scope without commit or rollback discards c, as
        // rollback did for b.
        auto tx = must(db.begin());
        must(settings::put(db, "c", "1"));
    }  // dropped unfinished
    EXPECT_TRUE(detail::is_autocommit(db));
    // Only a, the committed key, survives.
    EXPECT_EQ(settings_rows(), 1);
    EXPECT_EQ(must(settings::get(db, "a")), "1");
}

TEST_F(DbTransaction, FinishingTwiceIsAnErrorNotACrash) {
    auto tx = must(db.begin());
    must(tx.commit());
    // Once committed, both a rollback and a second commit return errors instead of acting again.
    EXPECT_FALSE(tx.rollback());
    EXPECT_FALSE(tx.commit());
}

// --- moving the database out of the old folder ---

class DbRelocate : public ::testing::Test {
  protected:
    // Default member initialisers run before this body, and root is declared first, so old_dir and
    // data_dir are built from an existing root.
    DbRelocate() {
        fs::create_directories(old_dir);
        fs::create_directories(data_dir);
    }
    void put(const fs::path& file, std::string_view text) { write_text(file, text); }
    std::string content(const fs::path& file) {
        auto bytes = read_file(file);
        return {bytes.begin(), bytes.end()};
    }
    TempDir root;
    fs::path old_dir = root.path() / "old";
    fs::path data_dir = root.path() / "new" / "data";
    LogCapture logs{"quorvel_db=trace"};
};

TEST_F(DbRelocate, MovesAllThreeFilesAndSaysSo) {
    // With data_dir gone, the move must create it first.
    fs::remove(data_dir);
    put(old_dir / "quorvel.db", "db");
    put(old_dir / "quorvel.db-wal", "wal");
    put(old_dir / "quorvel.db-shm", "shm");
    relocate_database(old_dir, data_dir);
    EXPECT_EQ(content(data_dir / "quorvel.db"), "db");
    EXPECT_EQ(content(data_dir / "quorvel.db-wal"), "wal");
    EXPECT_EQ(content(data_dir / "quorvel.db-shm"), "shm");
    EXPECT_FALSE(fs::exists(old_dir / "quorvel.db"));
    EXPECT_EQ(logs.count("moved an existing database out of the install directory"), 1u);
    // Text fields are logged quoted, with backslashes (Windows paths) escaped.
    std::string logged;
    // Builds the expected log text by doubling each backslash, so Windows paths match the escaped
    // field.
    for (char c : old_dir.string()) {
        if (c == '\\') logged += '\\';
        logged += c;
    }
    EXPECT_EQ(logs.count(logged), 1u);
}

TEST_F(DbRelocate, SameFolderOrNoOldFolderMovesNothingAndLogsNothing) {
    put(data_dir / "quorvel.db", "db");
    // A trailing separator still names the same folder, so nothing moves. With no old folder at
    // all, nothing moves either, and neither call logs.
    relocate_database(data_dir / "", data_dir);
    relocate_database(std::nullopt, data_dir);
    EXPECT_EQ(content(data_dir / "quorvel.db"), "db");
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DbRelocate, OnlyACompanionFileMovesNothing) {
    put(old_dir / "quorvel.db-wal", "wal");
    relocate_database(old_dir, data_dir);
    EXPECT_TRUE(fs::exists(old_dir / "quorvel.db-wal"));
    EXPECT_FALSE(fs::exists(data_dir / "quorvel.db-wal"));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DbRelocate, ExistingDatabaseInTheDataDirectoryLeavesTheOldOneAlone) {
    // Checks both a regular file and a folder named quorvel.db. Each counts as an existing
    // database, and the old files stay put.
    for (bool as_folder : {false, true}) {
        fs::remove_all(data_dir / "quorvel.db");
        if (as_folder) {
            fs::create_directories(data_dir / "quorvel.db");
        } else {
            put(data_dir / "quorvel.db", "new");
        }
        put(old_dir / "quorvel.db", "old");
        put(old_dir / "quorvel.db-wal", "wal");
        relocate_database(old_dir, data_dir);
        EXPECT_EQ(content(old_dir / "quorvel.db"), "old");
        EXPECT_TRUE(fs::exists(old_dir / "quorvel.db-wal"));
        EXPECT_FALSE(fs::exists(data_dir / "quorvel.db-wal"));
    }
    const auto warned = logs.count(
        "a database exists in both the old and the new location; leaving the old one alone");
    // One warning per pass, each with a legacy= field.
    EXPECT_EQ(warned, 2u);
    EXPECT_EQ(logs.count("legacy="), 2u);
}

TEST_F(DbRelocate, FileThatCannotMoveIsNamedAndTheRestStillMoves) {
    // A non-empty folder where the -wal file should go makes that one rename fail.
    fs::create_directories(data_dir / "quorvel.db-wal" / "inside");
    {
        // Seeds a real database in the old folder with one setting. The empty -wal and -shm files
        // then overwrite the companions.
        Db seed = open_migrated(old_dir / "quorvel.db");
        must(settings::put(seed, "tracking.mode", "\"manual\""));
    }
    put(old_dir / "quorvel.db-wal", "");
    put(old_dir / "quorvel.db-shm", "");
    relocate_database(old_dir, data_dir);

    EXPECT_TRUE(fs::exists(old_dir / "quorvel.db-wal"));
    EXPECT_TRUE(fs::exists(data_dir / "quorvel.db-shm"));
    EXPECT_FALSE(fs::exists(old_dir / "quorvel.db-shm"));
    bool named = false;
    // The last matching line decides, and it must name the -wal file.
    for (const auto& line : logs.lines()) {
        if (line.find("could not move an existing database file; it is still in the old "
                      "directory") != std::string::npos) {
            named = line.find("quorvel.db-wal") != std::string::npos;
        }
    }
    EXPECT_TRUE(named);
    // A failing companion file does not stop the success line, since the database itself moved.
    EXPECT_EQ(logs.count("moved an existing database out of the install directory"), 1u);
    // Removing the blocking folder lets the moved database open, and the setting written before
    // the move is still there.
    fs::remove_all(data_dir / "quorvel.db-wal");
    Db moved = open_migrated(data_dir / "quorvel.db");
    EXPECT_EQ(must(settings::get(moved, "tracking.mode")), "\"manual\"");
}

TEST_F(DbRelocate, DataDirectoryThatCannotBeCreatedIsLogged) {
    put(old_dir / "quorvel.db", "db");
    put(root.path() / "file", "not a folder");
    // The parent of the target is a regular file, so the data directory cannot be created. The
    // failure is logged and the old database stays where it was.
    relocate_database(old_dir, root.path() / "file" / "data");
    EXPECT_EQ(logs.count("could not create the data directory to migrate into"), 1u);
    EXPECT_TRUE(fs::exists(old_dir / "quorvel.db"));
}

}  // namespace
}  // namespace quorvel::db::testing
