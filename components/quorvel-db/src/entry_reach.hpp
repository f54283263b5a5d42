#pragma once
// How far back an entry that overlaps a window can start, and how long a segment can be. The
// time indexes bound only the start of a row, so without such a bound a read of the entries
// overlapping a day, or a filing that links the segments a stretch overlaps, walks every earlier
// row.
//
// The writer sees every row it changes, before and after, through SQLite's pre-update hook, and
// carries both bounds forward: an entry longer than all before or running from earlier widens
// them at once. A reader keeps the entries' bound between its read transactions, tagged with a
// count of the writes that may have made it shorter (an entry ended, shortened or deleted), and
// finds it again only when that count moved; the entries written since are added from the
// writers' share.
#include <cstdint>
#include <limits>

#include "connection.hpp"

struct sqlite3;

namespace quorvel::db::detail {

// Set up on a writer once it is open: the pre-update hook, and where the times sit in the rows.
void watch_writes(Db& writer);
// Around a change of the schema: where the times sit is looked up again afterwards.
void columns_may_move(Db& writer);
void find_columns(Db& writer);
// The transaction that wrote made visible to readers, or rolled back.
void entries_settled(ConnectionState& writer);

// Marks the start and the end of a reader's read transaction.
void begin_read(Db& reader);
void end_read(Db& reader);

// Runs `read(earliest)`, where `earliest` is a start before which no entry overlapping a window
// that begins at `from` starts (the lowest start there is when no bound is known), and returns
// what it gives.
template <class Read>
auto with_entry_reach(Db& db, std::int64_t from, Read&& read) -> decltype(read(from));
// The same with a start before which no entry without an end starts (the highest start there is
// when none runs).
template <class Read>
auto with_running_reach(Db& db, Read&& read) -> decltype(read(0));

// A span no closed segment is longer than, on a writer; the longest there is elsewhere, or
// while no bound can be kept.
DbResult<std::int64_t> segment_reach(Db& writer);
// Whether `longest`, as segment_reach gave it, still holds after a statement that used it.
bool segment_reach_holds(Db& writer, std::int64_t longest);

// --- below: what the templates use ---
constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::min();
std::int64_t overlap_bound(const EntryReach& reach, std::int64_t from);
std::int64_t running_bound(const EntryReach& reach);
// A reader's kept bound widened by what the writers wrote since.
EntryReach reader_reach(const ConnectionState& s);
// Whether the bound a reader used still holds; read after the current snapshot began.
bool reach_holds(const ConnectionState& s, const EntryReach& used);
DbResult<> find_reach(Db& db);
// The writer's bound, found when it has to be; none where it cannot be kept.
DbResult<std::optional<EntryReach>> writer_reach(Db& writer);
bool writer_reach_holds(const ConnectionState& s, const EntryReach& used);

template <class Bound, class Read>
auto with_reach(Db& db, Bound&& bound, Read&& read) -> decltype(read(0)) {
    ConnectionState& s = Connection::state(db);
    if (s.writer) {
        auto kept = writer_reach(db);
        if (!kept) return core::propagate(kept);
        if (!*kept) return read(kNoBound);
        auto rows = read(bound(**kept));
        // Another connection of this process may have written meanwhile.
        if (!rows || writer_reach_holds(s, **kept)) return rows;
        return read(kNoBound);
    }
    if (!s.in_read) return read(kNoBound);
    if (s.reach_known) {
        const EntryReach used = reader_reach(s);
        auto rows = read(bound(used));
        // The read began the snapshot, so the check below sees every commit it may include.
        if (!rows || reach_holds(s, used)) return rows;
    }
    if (auto found = find_reach(db); !found) return core::propagate(found);
    return read(bound(s.reach));
}

template <class Read>
auto with_entry_reach(Db& db, std::int64_t from, Read&& read) -> decltype(read(from)) {
    return with_reach(
        db, [from](const EntryReach& r) { return overlap_bound(r, from); },
        std::forward<Read>(read));
}

template <class Read>
auto with_running_reach(Db& db, Read&& read) -> decltype(read(0)) {
    return with_reach(db, running_bound, std::forward<Read>(read));
}

}  // namespace quorvel::db::detail
