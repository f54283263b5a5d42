#pragma once
// How reads stay as cheap with years of history as with a day, and how what the agent keeps from
// one read knows whether it holds for the next, whoever wrote to the store in between. Both are
// read from the store itself, inside the reader's own snapshot; nothing about writes is kept in
// the process, so another program's commits count exactly like the agent's own.
//
// Rows overlapping a window: the time indexes bound only where a row starts. A live entry
// overlapping a window that begins at `from` starts no earlier than `from` less the longest
// closed entry, nor than the earliest entry still running; a closed segment no earlier than
// `from` less the longest closed segment. Each of those is one step down an index of the
// migration "reads_bounded", and the SQL below reads them inside the statement that reads the
// rows, from the same snapshot.
//
// What filing suggestions are built from (rules, examples, calibration): triggers count every
// change to it in the table suggestion_input_changes, in the transaction that makes the change.
// Suggestions built from one snapshot hold for any other that reads the same count
// (learning::suggestion_inputs_version).
#include <string>
#include <string_view>

namespace quorvel::db::detail {

// `from` less the longest span of the closed rows `rows` (a table and its condition), which the
// index over that span gives in one step.
inline std::string less_longest(std::string_view from, std::string_view rows) {
    std::string sql(from);
    sql.append(" - MAX(0, IFNULL((SELECT MAX(ended_at - started_at) FROM ")
        .append(rows)
        .append("), 0))");
    return sql;
}

// SQL expressions, each the earliest start a row overlapping a window that begins at the
// expression `from` can have: a live entry that has ended,
inline std::string closed_entry_reach(std::string_view from) {
    return less_longest(from, "time_entries WHERE deleted_at IS NULL");
}

// a live entry, running or not,
inline std::string entry_reach(std::string_view from) {
    std::string sql = "MIN(" + closed_entry_reach(from);
    sql.append(
           ", IFNULL((SELECT MIN(started_at) FROM time_entries WHERE ended_at IS NULL AND "
           "deleted_at IS NULL), ")
        .append(from)
        .append("))");
    return sql;
}

// and a closed segment.
inline std::string segment_reach(std::string_view from) {
    return less_longest(from, "activity_segments WHERE ended_at IS NOT NULL");
}

}  // namespace quorvel::db::detail
