#pragma once
// The counts of entries the portal's and Vorna's statuses read (portal_entry_counts and
// vorna_waiting_counts) are kept by triggers on the entries in the transaction that changes them,
// whichever program writes, so the agent's own writes need nothing more. Another program can
// still put them out of step for good: a row that a REPLACE removes (INSERT OR REPLACE, REPLACE
// INTO, an UPDATE OR REPLACE that collides) runs no delete trigger unless the connection that
// writes has recursive_triggers on, and another program's has not. So the writer counts both
// again from the entries at its first look, which covers what was written while the agent was
// stopped, and at every look after another connection has committed.
//
// Only the writer can tell: SQLite's data_version of a connection moves when another connection
// commits, so a reader's moves with every commit of the writer, while the writer's moves only
// with another program's commits (and when another connection truncates the log, which costs a
// needless count and nothing else). A look is one pragma, whatever the history; a count walks
// the entries once and holds the write lock meanwhile.
#include <cstdint>
#include <optional>

#include "quorvel/db/db.hpp"

namespace quorvel::db {

class KeptCounts {
  public:
    // On the writer, before the counts are read on it or on a reader: counts them again when
    // another connection has committed since the last look, or at the first look. Whether it
    // counted. Outside a transaction it counts in one of its own, which takes the write lock as
    // Db::begin does; inside the caller's it counts in a savepoint and looks again next time,
    // since that transaction may yet roll back.
    DbResult<bool> keep_level(Db& writer);
    // The same for a read, which waits for no lock: while another connection holds the write
    // lock it counts nothing and leaves the count to the next look.
    DbResult<bool> keep_level_now(Db& writer);

  private:
    // The writer's data_version at the last count or look that found it level.
    std::optional<std::int64_t> seen_;
};

}  // namespace quorvel::db
