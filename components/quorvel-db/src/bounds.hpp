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

// An SQL expression: the earliest start of a live entry, running or closed, that overlaps a
// window beginning at the expression `from`.
inline std::string entry_reach(std::string_view from) {
    std::string sql = "MIN(";
    sql.append(from).append(
        " - MAX(0, IFNULL((SELECT MAX(ended_at - started_at) FROM time_entries WHERE deleted_at "
        "IS NULL), 0)), IFNULL((SELECT MIN(started_at) FROM time_entries WHERE ended_at IS NULL "
        "AND deleted_at IS NULL), ");
    sql.append(from).append("))");
    return sql;
}

// The same for a live entry that has ended.
inline std::string closed_entry_reach(std::string_view from) {
    std::string sql(from);
    sql.append(
        " - MAX(0, IFNULL((SELECT MAX(ended_at - started_at) FROM time_entries WHERE deleted_at "
        "IS NULL), 0))");
    return sql;
}

// The same for a closed segment.
inline std::string segment_reach(std::string_view from) {
    std::string sql(from);
    sql.append(
        " - MAX(0, IFNULL((SELECT MAX(ended_at - started_at) FROM activity_segments WHERE "
        "ended_at IS NOT NULL), 0))");
    return sql;
}

}  // namespace quorvel::db::detail
