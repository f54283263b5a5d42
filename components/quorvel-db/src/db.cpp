// The connection: errors, statements, opening, transactions and the integrity check.
#include "quorvel/db/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "log_copier.hpp"
#include "open_reads.hpp"
#include "query.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/path.hpp"
#include "statement_cache.hpp"
#include "store_file.hpp"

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
    if (rc == SQLITE_CONSTRAINT_COMMITHOOK && db != nullptr) return gone_error(db);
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
    for (std::size_t i = 0; i < cells.size() && i < holds.size(); ++i) {
        const int col = static_cast<int>(i);
        const int type = sqlite3_column_type(stmt_, col);
        Cell& cell = cells[i];
        cell = Cell{};
        switch (holds[i]) {
            case Holds::opt_integer:
                if (type == SQLITE_NULL) {
                    cell.null = true;
                    break;
                }
                [[fallthrough]];
            case Holds::integer:
                if (is(col, type, SQLITE_INTEGER)) cell.integer = sqlite3_column_int64(stmt_, col);
                break;
            case Holds::opt_text:
                if (type == SQLITE_NULL) {
                    cell.null = true;
                    break;
                }
                [[fallthrough]];
            case Holds::text:
                if (is(col, type, SQLITE_TEXT)) cell.text = text_here(col);
                break;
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

// --- waiting for another connection's lock ---

void LockWait::end_by(std::chrono::steady_clock::time_point by) noexcept {
    const auto at = by.time_since_epoch().count();
    auto now = ends_by_.load(std::memory_order_relaxed);
    while (at < now && !ends_by_.compare_exchange_weak(now, at, std::memory_order_relaxed)) {
    }
}

bool LockWait::wait_again(int count) {
    // SQLite's own steps: a lock held for a moment is taken soon, a long one costs few wakes.
    static constexpr std::array<int, 12> kStepsMs = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    using std::chrono::steady_clock;
    const auto now = steady_clock::now();
    if (count == 0) began_ = now;
    const steady_clock::time_point ends_by{
        steady_clock::duration(ends_by_.load(std::memory_order_relaxed))};
    const auto until = std::min(began_ + timeout_, ends_by);
    if (now >= until) return false;
    const int last = static_cast<int>(kStepsMs.size()) - 1;
    const auto step =
        std::chrono::milliseconds(kStepsMs[static_cast<std::size_t>(std::min(count, last))]);
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, until - now));
    return true;
}

namespace {

int wait_for_lock(void* arg, int count) {
    return static_cast<LockWait*>(arg)->wait_again(count) ? 1 : 0;
}

}  // namespace

namespace detail {

int wait_for_locks(sqlite3* db, LockWait* wait) {
    return sqlite3_busy_handler(db, wait == nullptr ? nullptr : wait_for_lock, wait);
}

}  // namespace detail

// --- the writer's cut of the log ---

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A frame's header in the log, before its page.
constexpr std::int64_t kFrameHeaderBytes = 24;
// SQLite's own automatic checkpoint, which the commit hook below takes the place of: a passive
// one, after every commit that leaves this many frames in the log.
constexpr int kAutoCheckpointFrames = 1000;
// A cut resets the log, which it can do only once no read holds a snapshot older than the last
// commit or reads from the log at all; meanwhile every write waits behind it. It waits a moment
// for the reads in flight, most of which are short, and not again for a read that outlasts that:
// - The agent's own reads are counted (OpenReads). After a cut that some of them outlasted, or
//   that they held up by taking over the snapshots of those that ended (the pages it copied went
//   further than last time), the next cut that waits comes once every read open then has ended.
//   When those reads ended within kLongestCutWait, it waits twice as long as the last of them
//   lasted, up to kLongestCutWait, so on a busy machine, where a short read takes hundreds of
//   milliseconds, the log is still cut; after longer reads it waits kCutWait again.
// - Another program's read cannot be seen ending. Once the agent's reads a cut waited for have
//   ended, it waits kOutsideWait more and gives up; when the pages it copied stopped where they
//   stopped the last time, the read that holds them is not the agent's: the next cut that waits
//   comes once the log has grown kFirstRetryBytes further, twice as far each time after that, or
//   as soon as a cut copies pages past that point, which means the read has ended.
// Every other commit past the limit tries a cut without waiting, which costs what SQLite's own
// checkpoint after a commit costs and is all it takes once nothing reads.
// Once a long read has let the log grow, more than kAutoCheckpointFrames of it are still to be
// copied into the file when it ends, and the cut that copied them would hold every write up for
// as long as the disk takes (a second or more for the log of a 20 s read). The writer leaves such
// a log to the copier (log_copier.hpp), which copies it beside the writes, and cuts it once
// little is left; only when the copier cannot keep up with the writes does the writer copy it
// itself, and the writes wait for the disk.
constexpr milliseconds kCutWait{50};
constexpr milliseconds kLongestCutWait{1000};
constexpr milliseconds kOutsideWait{10};
constexpr std::int64_t kFirstRetryBytes = detail::kLogSizeLimit / 8;
constexpr std::int64_t kLongestRetryBytes = detail::kLogSizeLimit << 10;  // growing, in effect

}  // namespace

namespace detail {

struct LogCut {
    // The bytes one page takes in the log.
    std::int64_t frame_bytes = 0;
    // The connection's own wait for a lock, put back after a cut.
    int busy_timeout_ms = kBusyTimeoutMs;
    LockWait* lock_wait = nullptr;
    // The reads of the readers beside this writer.
    std::shared_ptr<OpenReads> reads = std::make_shared<OpenReads>();

    // After a cut that could not be made: the frames of the log it copied into the file (-1 when
    // unknown). When the agent's reads held it up: the last read begun by then (the next cut
    // that waits comes once every read up to it has ended) and since when the last of them
    // still open then read. When something else did: the log's length, in frames, at which a
    // cut waits again, and how far the log grew before it.
    int copied = -1;
    std::optional<std::uint64_t> held_through;
    Clock::time_point held_since;
    std::int64_t retry_at = 0;
    std::int64_t retry_step = 0;

    // The cut under way: the end of its wait, and which of the agent's reads it waits for: those
    // open as it began (generation 0), then those begun before they had all ended, which may
    // still read from the log (1); 2 once these have ended too.
    Clock::time_point wait_until;
    std::uint64_t waits_for = 0;
    int generation = 2;
    std::int64_t sleeps_now = 0;

    // The frames of the log known to be in the file, and its length at the last commit: a log
    // shorter than that has started over.
    std::int64_t backfilled = 0;
    std::int64_t last_frames = 0;
    std::unique_ptr<LogCopier> copier;

    CutCounts counts;

    void made() {
        copied = -1;
        held_through.reset();
        retry_at = 0;
        retry_step = 0;
    }
};

}  // namespace detail

namespace {

using detail::LogCopier;
using detail::LogCut;

// Follows the cut under way through the generations of the agent's reads it waits for; when the
// last of them still open began, or none once all have ended.
std::optional<Clock::time_point> own_reads_holding(LogCut& cut, Clock::time_point now) {
    while (cut.generation < 2) {
        if (auto since = cut.reads->open_through(cut.waits_for)) return since;
        cut.waits_for = cut.reads->last();
        if (++cut.generation == 2) cut.wait_until = std::min(cut.wait_until, now + kOutsideWait);
    }
    return std::nullopt;
}

int wait_for_cut(void* arg, int) {
    auto& cut = *static_cast<LogCut*>(arg);
    const auto now = Clock::now();
    own_reads_holding(cut, now);
    if (now >= cut.wait_until) return 0;
    std::this_thread::sleep_for(milliseconds(1));
    ++cut.sleeps_now;
    return 1;
}

struct Tried {
    bool made = false;
    int copied = -1;  // frames of the log in the file, -1 when unknown
};

// Resets the log and cuts it to nothing: its pages go into the file once the reads of older
// snapshots have ended, waited for up to `wait`. What could be copied is copied either way.
Tried cut_back_log(sqlite3* db, const char* schema, LogCut& cut, milliseconds wait) {
    cut.wait_until = Clock::now() + wait;
    cut.waits_for = cut.reads->last();
    cut.generation = wait > milliseconds(0) ? 0 : 2;
    cut.sleeps_now = 0;
    sqlite3_busy_handler(db, wait_for_cut, &cut);
    int frames = -1;
    int copied = -1;
    const int rc =
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
    detail::wait_for_locks(db, cut.lock_wait);
    if (rc == SQLITE_OK) ++cut.counts.made;
    if (cut.sleeps_now > 0) ++cut.counts.waited;
    cut.counts.sleeps += cut.sleeps_now;
    cut.counts.longest = std::max(cut.counts.longest, cut.sleeps_now);
    return {rc == SQLITE_OK, copied};
}

// Leaves the log to the copier while more of it is still to be copied than the writer copies
// after a commit; whether it did.
bool hand_over(sqlite3* db, const char* schema, LogCut& cut, int frames) {
    std::int64_t backfilled = cut.backfilled;
    if (cut.copier) backfilled = std::max(backfilled, cut.copier->copied());
    if (frames - backfilled <= kAutoCheckpointFrames) return false;
    if (!cut.copier) {
        const char* file = sqlite3_db_filename(db, schema);
        if (file == nullptr || *file == '\0') return false;
        cut.copier = std::make_unique<LogCopier>(file, kAutoCheckpointFrames);
    }
    if (cut.copier->behind()) return false;
    cut.copier->wake();
    ++cut.counts.handed_over;
    return true;
}

// Called by SQLite after each commit of the writer that added to the log, with the frames the
// log holds. The commit stands whatever happens here.
int after_commit(void* arg, sqlite3* db, const char* schema, int frames) {
    auto& cut = *static_cast<LogCut*>(arg);
    if (frames < cut.last_frames) {
        cut.backfilled = 0;
        if (cut.copier) cut.copier->forget();
    }
    cut.last_frames = frames;
    if (detail::kLogHeaderBytes + frames * cut.frame_bytes <= detail::kLogSizeLimit) {
        cut.made();
        if (frames >= kAutoCheckpointFrames) {
            int copied = -1;
            sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
            cut.backfilled = std::max<std::int64_t>(cut.backfilled, copied);
        }
        return SQLITE_OK;
    }
    if (hand_over(db, schema, cut, frames)) return SQLITE_OK;
    // Whether this commit's cut waits, and how long.
    milliseconds wait = kCutWait;
    bool due = frames >= cut.retry_at;
    if (cut.held_through) {
        due = !cut.reads->open_through(*cut.held_through);
        const auto lasted = Clock::now() - cut.held_since;
        if (due && lasted <= kLongestCutWait) {
            wait =
                std::clamp(std::chrono::ceil<milliseconds>(2 * lasted), kCutWait, kLongestCutWait);
        }
    }
    if (!due) {
        const Tried quick = cut_back_log(db, schema, cut, milliseconds(0));
        cut.backfilled = std::max<std::int64_t>(cut.backfilled, quick.copied);
        if (quick.made) {
            cut.made();
            return SQLITE_OK;
        }
        if (cut.held_through || cut.copied < 0 || quick.copied <= cut.copied) return SQLITE_OK;
    }
    const Tried tried = cut_back_log(db, schema, cut, wait);
    cut.backfilled = std::max<std::int64_t>(cut.backfilled, tried.copied);
    if (tried.made) {
        cut.made();
        return SQLITE_OK;
    }
    const auto now = Clock::now();
    const auto since = own_reads_holding(cut, now);
    if (since || (tried.copied >= 0 && tried.copied != cut.copied)) {
        cut.held_through = cut.reads->last();
        cut.held_since = since.value_or(now);
    } else {
        const std::int64_t first_step = kFirstRetryBytes / cut.frame_bytes;
        cut.held_through.reset();
        cut.retry_step = std::min(std::max(cut.retry_step * 2, first_step),
                                  kLongestRetryBytes / cut.frame_bytes);
        cut.retry_at = frames + cut.retry_step;
    }
    cut.copied = tried.copied;
    return SQLITE_OK;
}

}  // namespace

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
        // Readers beside the writer can keep the log from starting over for a while, and it
        // grows meanwhile; without a limit it would keep that size on disk for good.
        if (auto b = detail::execute_batch(
                db, "PRAGMA journal_size_limit = " + std::to_string(detail::kLogSizeLimit));
            !b) {
            return core::propagate(b);
        }
    }
    if (!reader) {
        auto page = detail::query_one<std::int64_t>(db, "PRAGMA page_size", detail::read_int0);
        if (!page) return core::propagate(page);
        db.cut_ = std::make_unique<detail::LogCut>();
        db.cut_->frame_bytes = kFrameHeaderBytes + *page;
        sqlite3_wal_hook(raw, after_commit, db.cut_.get());
        // A temporary or in-memory store has no path to lose.
        if (db.file()) db.watch_ = detail::watch_file(raw);
    }
    if (auto b = detail::set_busy_timeout(db, detail::kBusyTimeoutMs); !b) {
        return core::propagate(b);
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

void Db::close() noexcept {
    // Kept statements would keep SQLite from closing the connection.
    statements_.reset();
    if (db_ == nullptr) return;
    // The hook's state goes with this object; a connection SQLite keeps until its last statement
    // is finalised must not reach it.
    if (cut_) {
        sqlite3_wal_hook(db_, nullptr, nullptr);
        cut_->copier.reset();  // so that the writer closes last and takes the log with it
    }
    if (watch_) {
        sqlite3_commit_hook(db_, nullptr, nullptr);
        if (detail::file_gone(*watch_)) {
            detail::close_gone(std::exchange(db_, nullptr));
            return;
        }
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Db::on_file_gone(std::function<void()> notice) {
    if (watch_) watch_->notice = std::move(notice);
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
    if (LogCut* cut = Connection::log_cut(db); cut != nullptr) {
        cut->busy_timeout_ms = ms;
        cut->lock_wait = wait.get();
    }
    return {};
}

CutCounts cut_counts(const Db& writer) {
    const LogCut* cut = Connection::log_cut(writer);
    return cut != nullptr ? cut->counts : CutCounts{};
}

void settle_log_copier(const Db& writer) {
    const LogCut* cut = Connection::log_cut(writer);
    if (cut != nullptr && cut->copier) cut->copier->settle();
}

std::shared_ptr<OpenReads> open_reads(const Db& writer) {
    const LogCut* cut = Connection::log_cut(writer);
    return cut != nullptr ? cut->reads : nullptr;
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
        if (code == SQLITE_CONSTRAINT_COMMITHOOK) return core::fail(gone_error(raw));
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
