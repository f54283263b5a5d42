#pragma once
// The records of State's timeline operations (declared with State, defined in
// state_timeline.cpp): the entries of a window as the entry list shows them, and the recorded
// time that no entry covers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/assignment.hpp"
#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/db/entries.hpp"

namespace quorvel::agent {

// One time entry of a window, with what the entry list shows of it.
struct EntryInWindow {
    std::string id;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;  // none while it runs
    std::optional<std::string> project_id;
    std::string description;
    std::optional<std::string> phase_id;
    std::optional<std::string> phase_name;  // none when the phase is not cached
    std::optional<std::string> rule_id;
    std::vector<std::string> segment_ids;  // by their starts
    handlers::AssignmentState assignment = handlers::AssignmentState::Unassigned;
};

// Recorded time that no entry covers.
struct Gap {
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    friend bool operator==(const Gap&, const Gap&) = default;
};

// Entries in order of start, with the latest end so far at each (a running entry's is `now`).
struct EntriesByStart {
    struct Span {
        std::int64_t started_at = 0;
        std::int64_t ended_at = 0;  // a running entry's is `now`
    };
    std::vector<Span> rows;
    std::vector<std::int64_t> latest_end;
};
EntriesByStart entries_by_start(std::span<const db::EntryRow> entries, std::int64_t now);
EntriesByStart entries_by_start(std::span<const db::EntrySpan> entries, std::int64_t now);

// Adds to `out` the parts of [started_at, ended_at) that no entry covers, a minute or longer.
void add_gaps(std::int64_t started_at, std::int64_t ended_at, const EntriesByStart& entries,
              std::vector<Gap>& out);

// The parts of each block that no entry covers (a running entry up to `now`), a minute or
// longer, in block order; pure.
std::vector<Gap> block_gaps(std::span<const Block> blocks, std::span<const db::EntryRow> entries,
                            std::int64_t now);

}  // namespace quorvel::agent
