#pragma once
// The counts of entries the portal's and Vorna's statuses read (portal_entry_counts and
// vorna_waiting_counts) are kept by triggers on the entries in the transaction that changes them,
// whichever program writes, so the agent's own writes need nothing more. Another program can
// still put them out of step for good: a row that a REPLACE removes (INSERT OR REPLACE, REPLACE
// INTO, an UPDATE OR REPLACE that collides) runs no delete trigger unless the connection that
// writes has recursive_triggers on, and another program's has not. Such a row stays in the count
// of every entry there is, which the triggers keep too; so after another connection has committed
// (and at the first look, which covers what was written while the agent was stopped), one count
// of the entries tells whether the kept counts can still be trusted. Only when that count differs
// are the entries counted in full, and the kept counts moved by what the full count found them
// off: counted on a read's snapshot, the difference holds whatever the agent wrote meanwhile, and
// only a count of another program's after that snapshot can be off again, which the next look
// sees.
//
// Only the writer can tell that another connection committed: SQLite's data_version of a
// connection moves when another connection commits, so a reader's moves with every commit of the
// writer, while the writer's moves only with another program's commits (and when another
// connection truncates the log, which costs a needless look and nothing else). A look is one
// pragma, whatever the history.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/db/db.hpp"

namespace quorvel::db {

// What moves the kept counts level with the entries: each count's difference, none when level.
struct CountsCorrection {
    struct Portal {
        std::int64_t kind = 0;
        std::int64_t step = 0;
        std::int64_t by = 0;
    };
    struct Vorna {
        std::optional<std::string> project_id;
        std::int64_t has_phase = 0;
        std::optional<std::string> line_id;
        std::int64_t by = 0;
    };
    std::vector<Portal> portal;
    std::vector<Vorna> vorna;
    bool level() const noexcept { return portal.empty() && vorna.empty(); }
};

class KeptCounts {
  public:
    // A look that found another connection's commit (or was the first): the writer's
    // data_version then, and which correction was the last applied. `first` while no look has
    // yet found the counts level: what the count is to cover may then be anything written while
    // no agent ran, not a commit beside it.
    struct Due {
        std::int64_t version = 0;
        std::uint64_t corrections = 0;
        bool first = false;
    };
    // On the writer: whether the counts are to be checked, cheaply.
    DbResult<std::optional<Due>> look(Db& writer);
    // On a read begun after the look (a reader's transaction, or the writer): what brings the
    // counts level in that snapshot. One count of the entries when they are level; a full count
    // of them when not.
    static DbResult<CountsCorrection> correction(Db& read);
    // On the writer again: applies the correction and takes the counts as level as of the look.
    // False, and nothing applied, when another correction came after the look: its snapshot may
    // have held that one or not, and the next look counts again.
    DbResult<bool> settle(Db& writer, const Due& due, const CountsCorrection& correction);
    // The same without waiting for another connection's write lock: false while one holds it.
    DbResult<bool> settle_now(Db& writer, const Due& due, const CountsCorrection& correction);

    // The three on the writer, for a caller that holds it: whether it looked at the entries.
    // Outside a transaction it corrects in one of its own, which takes the write lock as
    // Db::begin does; inside the caller's it corrects in a savepoint and looks again next time,
    // since that transaction may yet roll back.
    DbResult<bool> keep_level(Db& writer);
    // The same for a read, which waits for no lock: while another connection holds the write
    // lock it corrects nothing and leaves the look to the next.
    DbResult<bool> keep_level_now(Db& writer);

  private:
    // The writer's data_version at the last look that found the counts level.
    std::optional<std::int64_t> seen_;
    // Corrections applied so far.
    std::uint64_t corrections_ = 0;
};

}  // namespace quorvel::db
