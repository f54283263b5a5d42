#pragma once
// How far back an entry that overlaps a window can start. The entries' time index bounds only
// their start, so without a bound a read of the entries overlapping a day walks every earlier
// entry. A reader keeps the bound between its read transactions, tagged with a count of the
// writes to time_entries, and finds it again when the count says it may have moved.
#include <cstdint>
#include <limits>

#include "connection.hpp"

struct sqlite3;

namespace quorvel::db::detail {

// The writer's hooks on time_entries: a row written, and the transaction that wrote it made
// visible to readers or rolled back.
void entries_written(ConnectionState& writer);
void entries_settled(ConnectionState& writer);

// Marks the start and the end of a reader's read transaction.
void begin_read(Db& reader);
void end_read(Db& reader);

// Runs `read(earliest)`, where `earliest` is a start before which no entry overlapping a window
// that begins at `from` starts (the lowest start there is outside a reader's read transaction),
// and returns what it gives.
template <class Read>
auto with_entry_reach(Db& db, std::int64_t from, Read&& read) -> decltype(read(from));

// --- below: what the template uses ---
constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::min();
std::int64_t reach_bound(const ConnectionState& s, std::int64_t from);
// Whether the bound a reader kept still holds; read after the current snapshot began.
bool reach_holds(const ConnectionState& s);
DbResult<> find_reach(Db& db);

template <class Read>
auto with_entry_reach(Db& db, std::int64_t from, Read&& read) -> decltype(read(from)) {
    ConnectionState& s = Connection::state(db);
    if (!s.in_read) return read(kNoBound);
    if (s.reach_known) {
        auto rows = read(reach_bound(s, from));
        // The read began the snapshot, so the check below sees every commit it may include.
        if (!rows || reach_holds(s)) return rows;
    }
    if (auto found = find_reach(db); !found) return core::propagate(found);
    return read(reach_bound(s, from));
}

}  // namespace quorvel::db::detail
