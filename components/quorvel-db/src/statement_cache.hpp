#pragma once
// The statements a connection keeps prepared between its uses. The reads of the timeline and the
// exports run the same few statements on every request, and parsing and planning each again was
// a twentieth of a day's view; the writes run the same few too, and a statement on the entries
// compiles their count triggers into itself, which made preparing it a third of a small write.
// A kept statement is the same statement prepared once: it is reset and its parameters cleared
// as each use ends, so no use sees what the last one bound or stepped, and SQLite prepares it
// again by itself after the schema changes (a migration, another program). The statements go
// with the connection, finalised before it closes, or earlier when the agent gives its memory
// back after a burst.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/statement.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::db::detail {

class StatementCache {
  public:
    // A reader: the statements of the views and short reads asked in turn, its BEGIN and COMMIT
    // among them. The five-method mix of the load driver runs 18 on a reader, and with 16 kept
    // every one was prepared again before its next use (three a request); a long session of
    // every family's reads ran 46 over all the readers. Still few enough to scan.
    static constexpr std::size_t kReaderCapacity = 32;
    // The writer: every write of the agent, its requests' and its tasks', and the reads and
    // transactions around them. A long session of every family's writes (entries, timers,
    // projects, rules, exclusions, settings, filing, the statuses' looks) ran 42 distinct
    // statements on the writer, of the 88 writes and 77 reads the store's sources hold; the
    // capture's flush and the tasks add some ten. Past that the least used gives its place up.
    static constexpr std::size_t kWriterCapacity = 64;

    explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    // Finalises every statement kept. None may be in use: a statement never outlives the
    // connection it runs on.
    ~StatementCache();

    // A statement of `sql`: the one kept from an earlier use, else one prepared now and kept
    // in place of the one used least recently. The same text in use already (a read inside a
    // read) gets one of its own, finalised after it.
    DbResult<Statement> take(sqlite3* db, std::string_view sql);
    // The end of a use: the statement is reset, its parameters cleared, and kept for the next.
    void give_back(sqlite3_stmt* stmt) noexcept;
    // Finalises the statements not in use.
    void clear() noexcept;
    // Statements kept, in use or not.
    std::size_t size() const noexcept { return entries_.size(); }

  private:
    struct Entry {
        std::size_t hash = 0;
        std::string sql;
        sqlite3_stmt* stmt = nullptr;
        std::uint64_t last_use = 0;
        bool in_use = false;
    };
    std::size_t capacity_;
    std::vector<Entry> entries_;
    std::uint64_t uses_ = 0;
};

}  // namespace quorvel::db::detail
