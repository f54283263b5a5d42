// The bound on how far back an entry overlapping a window can start, kept per reader.
#include "entry_reach.hpp"

#include <algorithm>
#include <atomic>

#include "query.hpp"
#include "quorvel/core/saturating.hpp"

namespace quorvel::db::detail {

namespace {
// Bumped when a writer first writes time_entries in a transaction and again when that
// transaction is visible or gone; `unsettled` counts the writers between the two.
std::atomic<std::uint64_t> entry_changes{1};
std::atomic<int> unsettled{0};
}  // namespace

void entries_written(ConnectionState& writer) {
    if (writer.entries_unsettled) return;
    writer.entries_unsettled = true;
    unsettled.fetch_add(1);
    entry_changes.fetch_add(1);
}

void entries_settled(ConnectionState& writer) {
    if (!writer.entries_unsettled) return;
    writer.entries_unsettled = false;
    entry_changes.fetch_add(1);
    unsettled.fetch_sub(1);
}

void begin_read(Db& reader) {
    ConnectionState& s = Connection::state(reader);
    s.in_read = true;
    s.read_tag = entry_changes.load();
}

void end_read(Db& reader) {
    Connection::state(reader).in_read = false;
}

std::int64_t reach_bound(const ConnectionState& s, std::int64_t from) {
    std::int64_t bound = core::sat_sub(from, std::max<std::int64_t>(0, s.longest_closed_ms));
    if (s.first_open_start) bound = std::min(bound, *s.first_open_start);
    return bound;
}

bool reach_holds(const ConnectionState& s) {
    // A commit this snapshot sees and the one the bound was found in did not: its writer bumped
    // the count before the bound's tag was read, so either the writer is still unsettled or it
    // has settled since, bumping the count again. The order of the two loads matters.
    if (unsettled.load() != 0) return false;
    return entry_changes.load() == s.reach_tag;
}

DbResult<> find_reach(Db& db) {
    ConnectionState& s = Connection::state(db);
    struct Reach {
        std::int64_t longest = 0;
        std::optional<std::int64_t> first_open;
    };
    auto reach = query_one<Reach>(
        db,
        "SELECT MAX(ended_at - started_at), MIN(CASE WHEN ended_at IS NULL THEN started_at END) "
        "FROM time_entries WHERE deleted_at IS NULL",
        [](Statement& st) {
            return Reach{st.opt_int64(0).value_or(0), st.opt_int64(1)};
        });
    if (!reach) return core::propagate(reach);
    s.longest_closed_ms = reach->longest;
    s.first_open_start = reach->first_open;
    s.reach_tag = s.read_tag;
    s.reach_known = true;
    ++s.reach_finds;
    return {};
}

}  // namespace quorvel::db::detail
