// The connection: errors, statements, opening, transactions and the integrity check.
#include "quorvel/db/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "log_cut.hpp"
#include "log_fold.hpp"
#include "open_reads.hpp"
#include "query.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/path.hpp"
#include "statement_cache.hpp"
#include "store_file.hpp"
#include "watch_vfs.hpp"

namespace quorvel::db {

namespace fs = std::filesystem;
namespace log = core::log;

// --- DbError ---

DbError DbError::sqlite(int code, std::string message) {
    return DbError(Kind::Sqlite, code, std::move(message));
}
DbError DbError::migration(std::string message) {
    return DbError(Kind::Migration, 0, std::move(message));
}
DbError DbError::integrity(std::string text) {
    return DbError(Kind::Integrity, 0, std::move(text));
}
DbError DbError::no_rows() {
    return DbError(Kind::Sqlite, SQLITE_DONE, "query returned no rows");
}

bool DbError::is_no_rows() const noexcept {
    return kind_ == Kind::Sqlite && code_ == SQLITE_DONE;
}

bool DbError::is_already_there() const noexcept {
    // SQLite gives this no code of its own, only SQLITE_ERROR and its message; the message is
    // read here, where the library's texts are known, and nowhere else.
    if (kind_ != Kind::Sqlite || (code_ & 0xff) != SQLITE_ERROR) return false;
    return message_.find("duplicate column name") != std::string::npos ||
           message_.find("already exists") != std::string::npos;
}

std::string DbError::text() const {
    switch (kind_) {
        case Kind::Sqlite:
            return "sqlite: " + message_;
        case Kind::Migration:
            return "migration: " + message_;
        case Kind::Integrity:
            return "integrity check failed: " + message_;
    }
    return message_;
}

core::Error to_core(const DbError& e) {
    switch (e.kind()) {
        case DbError::Kind::Sqlite:
        case DbError::Kind::Migration:
            return core::Error::store(e.text());
        case DbError::Kind::Integrity:
            // The check ran and found the file damaged: its answer, not a call the store failed.
            return core::Error::internal(e.text());
    }
    return core::Error::internal(e.text());
}

namespace detail {
DbError closed_store() {
    return DbError::sqlite(SQLITE_MISUSE, "the store is closed");
}

DbError last_error(sqlite3* db, int rc) {
    // Only the file watch refuses commits.
    if (rc == SQLITE_CONSTRAINT_COMMITHOOK && db != nullptr) return refused_error(db);
    if (db != nullptr) {
        if (auto taken = taken_instead(db, rc)) return std::move(*taken);
    }
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return DbError::sqlite(rc, msg != nullptr ? msg : sqlite3_errstr(rc));
}
}  // namespace detail

using detail::last_error;

// --- Statement ---

DbResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    if (db == nullptr) return core::fail(detail::closed_store());
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return core::fail(last_error(db, rc));
    if (stmt == nullptr) return core::fail(DbError::sqlite(SQLITE_MISUSE, "no statement given"));
    Statement out(db, stmt);
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    for (char c : rest) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') {
            return core::fail(DbError::sqlite(SQLITE_MISUSE, "multiple statements provided"));
        }
    }
    return out;
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      column_error_(std::move(other.column_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cache_ = std::exchange(other.cache_, nullptr);
        column_error_ = std::move(other.column_error_);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() noexcept {
    if (stmt_ == nullptr) return;
    if (cache_ != nullptr) {
        cache_->give_back(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
}

DbResult<> Statement::bind_status(int rc) {
    if (rc != SQLITE_OK) return core::fail(last_error(db_, rc));
    return {};
}

DbResult<> Statement::bind_int(int index, std::int64_t value) {
    return bind_status(sqlite3_bind_int64(stmt_, index, value));
}
DbResult<> Statement::bind_real(int index, double value) {
    return bind_status(sqlite3_bind_double(stmt_, index, value));
}
DbResult<> Statement::bind_text(int index, std::string_view value) {
    return bind_status(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                           SQLITE_TRANSIENT, SQLITE_UTF8));
}
DbResult<> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    // A zero-length blob is still a blob, not NULL.
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : value.data();
    return bind_status(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}
DbResult<> Statement::bind_null(int index) {
    return bind_status(sqlite3_bind_null(stmt_, index));
}

DbResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return core::fail(last_error(db_, rc));
}

DbResult<> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return core::propagate(row);
        if (!*row) return {};
    }
}

DbResult<> Statement::reset() {
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return core::fail(last_error(db_, rc));
    return {};
}

bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

namespace {
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}
}  // namespace

bool Statement::expect(int col, int type) {
    return is(col, sqlite3_column_type(stmt_, col), type);
}

bool Statement::is(int col, int actual, int type) {
    if (actual == type) return true;
    if (!column_error_) {
        const char* name = sqlite3_column_name(stmt_, col);
        column_error_ = DbError::sqlite(SQLITE_MISMATCH,
                                        std::string("invalid column type ") + type_name(actual) +
                                            " at index: " + std::to_string(col) +
                                            ", name: " + (name != nullptr ? name : "?"));
    }
    return false;
}

std::int64_t Statement::int64(int col) {
    return expect(col, SQLITE_INTEGER) ? sqlite3_column_int64(stmt_, col) : 0;
}

double Statement::real(int col) {
    int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
    expect(col, SQLITE_FLOAT);
    return 0.0;
}

std::string Statement::text(int col) {
    return std::string(text_view(col));
}

std::string_view Statement::text_view(int col) {
    if (!expect(col, SQLITE_TEXT)) return {};
    return text_here(col);
}

std::string_view Statement::text_here(int col) {
    const auto* p = sqlite3_column_text(stmt_, col);
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return p != nullptr ? std::string_view(reinterpret_cast<const char*>(p), n)
                        : std::string_view();
}

Bytes Statement::bytes(int col) {
    if (!expect(col, SQLITE_BLOB)) return {};
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return p != nullptr ? Bytes(p, p + n) : Bytes();
}

// The optional reads ask for the column's type once.
std::optional<std::int64_t> Statement::opt_int64(int col) {
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return std::nullopt;
    return is(col, type, SQLITE_INTEGER) ? sqlite3_column_int64(stmt_, col) : 0;
}

std::optional<std::string> Statement::opt_text(int col) {
    auto text = opt_text_view(col);
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::string_view> Statement::opt_text_view(int col) {
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return std::nullopt;
    return is(col, type, SQLITE_TEXT) ? text_here(col) : std::string_view();
}

void Statement::read_row(std::span<const Holds> holds, std::span<Cell> cells) {
    const std::size_t n = std::min(cells.size(), holds.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int col = static_cast<int>(i);
        const int type = sqlite3_column_type(stmt_, col);
        const Holds holds_here = holds[i];
        const bool integer = holds_here == Holds::integer || holds_here == Holds::opt_integer;
        Cell& cell = cells[i];
        cell.null = type == SQLITE_NULL &&
                    (holds_here == Holds::opt_integer || holds_here == Holds::opt_text);
        cell.integer = 0;
        cell.text = {};
        // The type is compared here and `is` called only for a mismatch, which it remembers:
        // rows are read by the thousand.
        if (cell.null) continue;
        if (integer && type == SQLITE_INTEGER) {
            cell.integer = sqlite3_column_int64(stmt_, col);
        } else if (!integer && type == SQLITE_TEXT) {
            cell.text = text_here(col);
        } else {
            is(col, type, integer ? SQLITE_INTEGER : SQLITE_TEXT);
        }
    }
}

DbResult<> Statement::column_check() {
    if (column_error_) {
        DbError e = std::move(*column_error_);
        column_error_.reset();
        return core::fail(std::move(e));
    }
    return {};
}

// --- Transaction ---

namespace {

// A statement of no parameters and no rows (BEGIN, COMMIT, ROLLBACK), run as the connection
// keeps it: each is prepared once, not again on every transaction.
DbResult<> run_kept(sqlite3* db, detail::StatementCache* kept, std::string_view sql) {
    auto stmt = kept != nullptr ? kept->take(db, sql) : Statement::prepare(db, sql);
    if (!stmt) return core::propagate(stmt);
    return stmt->run();
}

}  // namespace

Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), kept_(other.kept_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
    if (active_) (void)run_kept(db_, kept_, "ROLLBACK");
}

DbResult<> Transaction::commit() {
    if (!active_) return core::fail(DbError::sqlite(SQLITE_MISUSE, "transaction already ended"));
    if (auto r = run_kept(db_, kept_, "COMMIT"); !r) {
        // A commit refused outright (the file's watch refuses it) took the transaction with it;
        // otherwise it is still open, and the drop rolls it back.
        if (sqlite3_get_autocommit(db_) != 0) active_ = false;
        return r;
    }
    active_ = false;
    return {};
}

DbResult<> Transaction::rollback() {
    if (!active_) return core::fail(DbError::sqlite(SQLITE_MISUSE, "transaction already ended"));
    active_ = false;
    return run_kept(db_, kept_, "ROLLBACK");
}

// --- Db ---

DbResult<Db> Db::open(const fs::path& file) {
    return open_with(file, false);
}

DbResult<Db> Db::open_reader(const fs::path& file) {
    return open_with(file, true);
}

namespace {

// SQLite counts every allocation under one process-wide mutex unless told not to; nothing here
// reads the counts, and readers on several threads would queue on it.
void configure_sqlite_once() {
    static const bool done = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        // Every connection's files through the layer that lets the writer's watch look before a
        // copy into its file.
        detail::install_watch_vfs();
        return true;
    }();
    (void)done;
}

}  // namespace

DbResult<Db> Db::open_with(const fs::path& file, bool reader) {
    configure_sqlite_once();
    // A reader opens read-write all the same: in WAL mode it takes part in the shared index of
    // the log, which a read-only connection can only do where the -shm file is writable anyway.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (!reader) flags |= SQLITE_OPEN_CREATE;
    const bool exrescode_flag = sqlite3_libversion_number() >= 3037000;
#ifdef SQLITE_OPEN_EXRESCODE
    if (exrescode_flag) flags |= SQLITE_OPEN_EXRESCODE;
#endif
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(core::path_to_utf8(file).c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        DbError e = last_error(raw, rc);
        sqlite3_close_v2(raw);
        return core::fail(std::move(e));
    }
    Db db(raw);
#ifdef SQLITE_OPEN_EXRESCODE
    if (!exrescode_flag) sqlite3_extended_result_codes(raw, 1);
#else
    (void)exrescode_flag;
    sqlite3_extended_result_codes(raw, 1);
#endif
    // First: the pragmas below read the schema, and that read waits for a lock as any other.
    if (auto b = detail::set_busy_timeout(db, detail::kBusyTimeoutMs); !b) {
        return core::propagate(b);
    }

    if (reader) {
        // The writer copies the log into the file at its close. A reader never does: one opened
        // after another file was put at the path would copy the writer's log into that file.
        sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // A day's rows fit in a megabyte of pages; several readers each holding SQLite's
        // default two would be most of the agent's memory.
        if (auto b = detail::execute_batch(
                db,
                "PRAGMA query_only = ON; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY; "
                "PRAGMA cache_size = -1024;");
            !b) {
            return core::propagate(b);
        }
    } else {
        // The answer is the mode in force; another mode is accepted as it is.
        if (auto b = detail::execute_batch(db, "PRAGMA journal_mode = WAL"); !b) {
            return core::propagate(b);
        }
        if (auto b = detail::execute_batch(db,
                                           "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
                                           "PRAGMA temp_store = MEMORY;");
            !b) {
            return core::propagate(b);
        }
        // The log's file keeps its length when the log starts over: the cut's copier gives back
        // what it need not keep, a step at a time (log_cut.hpp).
        if (auto b = detail::execute_batch(db, "PRAGMA journal_size_limit = -1"); !b) {
            return core::propagate(b);
        }
    }
    if (!reader) {
        auto page = detail::query_one<std::int64_t>(db, "PRAGMA page_size", detail::read_int0);
        if (!page) return core::propagate(page);
        db.cut_ = std::make_unique<detail::LogCut>(raw, *page);
        db.cut_->set_lock_wait(db.lock_wait_.get());
        // A temporary or in-memory store has no path to lose.
        if (db.file()) db.watch_ = detail::watch_file(raw, *page);
    }
    // Made last: what the opening ran is not kept.
    db.statements_ = std::make_unique<detail::StatementCache>(
        reader ? detail::StatementCache::kReaderCapacity : detail::StatementCache::kWriterCapacity);
    return db;
}

Db::Db(sqlite3* db) : db_(db) {}

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cut_(std::move(other.cut_)),
      watch_(std::move(other.watch_)),
      lock_wait_(std::move(other.lock_wait_)),
      statements_(std::move(other.statements_)) {}

Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cut_ = std::move(other.cut_);
        watch_ = std::move(other.watch_);
        lock_wait_ = std::move(other.lock_wait_);
        statements_ = std::move(other.statements_);
    }
    return *this;
}

Db::~Db() {
    close();
}

LogAtClose Db::close_by(std::chrono::steady_clock::time_point by) noexcept {
    return close_within(by);
}

LogAtClose Db::close_within(std::optional<std::chrono::steady_clock::time_point> by) noexcept {
    // Kept statements would keep SQLite from closing the connection.
    statements_.reset();
    if (db_ == nullptr) return LogAtClose::folded;
    // What of the log is not yet in the file, as the writer's cut knows it; its copier closes
    // first, so that the writer's close folds the log. Within a bound, a copy that is syncing to
    // disk is not waited for past it: it ends with the process, and the log stays.
    std::optional<std::int64_t> unfolded;
    if (cut_) {
        unfolded = cut_->unfolded_bytes();
        if (by) cut_->end_copier_by(*by);
        cut_.reset();
    }
    if (watch_) {
        sqlite3_commit_hook(db_, nullptr, nullptr);
        detail::unwatch_file(db_);
        if (detail::file_gone(*watch_)) {
            detail::close_gone(std::exchange(db_, nullptr));
            return LogAtClose::folded;
        }
        if (watch_->taken) {
            switch (watch_->how.load()) {
                case FileTaken::cut_short:
                case FileTaken::changed:
                    detail::close_cut_short(std::exchange(db_, nullptr));
                    return LogAtClose::dropped;
                case FileTaken::log_taken:
                case FileTaken::index_taken:
                    // Its own log, still open to it, goes into the file; what the copy cannot
                    // take stays in the log, which only a log still at its path keeps.
                    if (detail::close_log_taken(std::exchange(db_, nullptr), *watch_)) {
                        return LogAtClose::folded;
                    }
                    return watch_->how == FileTaken::index_taken ? LogAtClose::left
                                                                 : LogAtClose::dropped;
                case FileTaken::gone:
                    break;
            }
        }
    }
    const bool fold = !by || !unfolded || detail::fold_log_by(db_, *unfolded, *by);
    if (!fold) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return fold ? LogAtClose::folded : LogAtClose::left;
}

void Db::on_file_gone(std::function<void(FileTaken)> notice) {
    if (watch_) watch_->notice = std::move(notice);
}

void Db::on_file_unchecked(std::function<void(const std::string& reason)> notice) {
    if (watch_) watch_->unchecked_notice = std::move(notice);
}

void Db::watch_log(IdentifyFile identify) {
    if (watch_) detail::watch_log(*watch_, std::move(identify));
}

std::optional<FileTaken> Db::look_at_file() {
    if (!watch_ || db_ == nullptr) return std::nullopt;
    return detail::look_at_file(*watch_);
}

namespace detail {

DbResult<> set_busy_timeout(Db& db, int ms) {
    sqlite3* raw = handle(db);
    if (raw == nullptr) return core::fail(closed_store());
    std::shared_ptr<LockWait>& wait = Connection::lock_wait(db);
    if (!wait) {
        wait = std::make_shared<LockWait>(std::chrono::milliseconds(ms));
    } else {
        wait->set_timeout(std::chrono::milliseconds(ms));
    }
    if (int rc = wait_for_locks(raw, wait.get()); rc != SQLITE_OK) {
        return core::fail(last_error(raw, rc));
    }
    if (LogCut* cut = Connection::log_cut(db); cut != nullptr) cut->set_lock_wait(wait.get());
    return {};
}

std::shared_ptr<OpenReads> open_reads(const Db& writer) {
    const LogCut* cut = Connection::log_cut(writer);
    return cut != nullptr ? cut->reads() : nullptr;
}

CutCounts cut_counts(const Db& writer) {
    const LogCut* cut = Connection::log_cut(writer);
    return cut != nullptr ? cut->counts() : CutCounts{};
}

void settle_log_copier(const Db& writer) {
    if (LogCut* cut = Connection::log_cut(writer); cut != nullptr) cut->settle_copier();
}

DbResult<Statement> prepare(Db& db, std::string_view sql) {
    if (StatementCache* kept = Connection::statements(db); kept != nullptr) {
        return kept->take(handle(db), sql);
    }
    return Statement::prepare(handle(db), sql);
}

void drop_kept_statements(Db& db) noexcept {
    if (StatementCache* kept = Connection::statements(db); kept != nullptr) kept->clear();
}

DbResult<> execute_batch(Db& db, std::string_view sql) {
    sqlite3* raw = handle(db);
    if (raw == nullptr) return core::fail(closed_store());
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(raw, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        const int code = sqlite3_extended_errcode(raw);
        if (code == SQLITE_CONSTRAINT_COMMITHOOK) return core::fail(refused_error(raw));
        if (auto taken = taken_instead(raw, code)) return core::fail(std::move(*taken));
        return core::fail(DbError::sqlite(code, std::move(msg)));
    }
    return {};
}

std::int64_t changes(const Db& db) {
    sqlite3* raw = handle(db);
    return raw != nullptr ? sqlite3_changes64(raw) : 0;
}
std::int64_t last_insert_rowid(const Db& db) {
    sqlite3* raw = handle(db);
    return raw != nullptr ? sqlite3_last_insert_rowid(raw) : 0;
}
bool is_autocommit(const Db& db) {
    // A closed store holds no transaction.
    sqlite3* raw = handle(db);
    return raw == nullptr || sqlite3_get_autocommit(raw) != 0;
}

}  // namespace detail

DbResult<Transaction> Db::begin() {
    // The write lock is taken here, where a lock held elsewhere is waited for. A transaction that
    // read first and took it only at its first write would be refused at once instead: SQLite
    // cannot wait there without risking a deadlock with the holder.
    if (db_ == nullptr) return core::fail(detail::closed_store());
    if (auto r = run_kept(db_, statements_.get(), "BEGIN IMMEDIATE"); !r) {
        return core::propagate(r);
    }
    return Transaction(db_, statements_.get());
}

std::optional<fs::path> Db::file() const {
    if (db_ == nullptr) return std::nullopt;
    const char* name = sqlite3_db_filename(db_, "main");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return core::path_from_utf8(name);
}

DbResult<std::string> Db::journal_mode() {
    return detail::query_one<std::string>(*this, "PRAGMA journal_mode", detail::read_text0);
}

DbResult<> Db::check_integrity() {
    auto text = detail::query_one<std::string>(*this, "PRAGMA integrity_check", detail::read_text0);
    if (!text) return core::propagate(text);
    if (*text != "ok") return core::fail(DbError::integrity(std::move(*text)));
    return {};
}

// --- moving the database out of the old folder ---

namespace {

// Component by component, ignoring empty and "." components (trailing separators).
bool same_path(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<fs::path> out;
        for (const auto& c : p) {
            if (c.empty() || c == ".") continue;
            out.push_back(c);
        }
        return out;
    };
    return parts(a) == parts(b);
}

}  // namespace

void relocate_database(const std::optional<fs::path>& legacy_dir, const fs::path& data_dir) {
    if (!legacy_dir || same_path(*legacy_dir, data_dir)) return;
    std::error_code ec;
    if (!fs::is_regular_file(*legacy_dir / kDatabaseFile, ec)) return;
    if (fs::exists(fs::symlink_status(data_dir / kDatabaseFile, ec))) {
        log::warn(kLogTarget,
                  "a database exists in both the old and the new location; leaving "
                  "the old one alone",
                  {{"legacy", core::path_to_utf8(*legacy_dir)}});
        return;
    }
    ec.clear();
    fs::create_directories(data_dir, ec);
    if (ec) {
        log::error(kLogTarget, "could not create the data directory to migrate into",
                   {{"e", core::os_error_text(ec)}});
        return;
    }
    bool moved = false;
    static constexpr std::array<std::string_view, 3> names = {"quorvel.db", "quorvel.db-wal",
                                                              "quorvel.db-shm"};
    for (std::string_view name : names) {
        fs::path from = *legacy_dir / name;
        ec.clear();
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        ec.clear();
        fs::rename(from, data_dir / name, ec);
        if (ec) {
            log::error(kLogTarget,
                       "could not move an existing database file; it is still in the old directory",
                       {{"e", core::os_error_text(ec)}, {"file", name}});
            continue;
        }
        moved = true;
    }
    if (moved) {
        log::info(kLogTarget, "moved an existing database out of the install directory",
                  {{"from", core::path_to_utf8(*legacy_dir)}});
    }
}

}  // namespace quorvel::db
