#pragma once
// Observed activity: segments with their programs and hosts, icons, the heartbeat and the
// "Don't track" list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

struct SegmentRow {
    std::string id;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t duration_ms = 0;
    std::string exe_name;
    std::string display_name;
    std::string window_title;
    OptText host;
    std::string close_reason;
    OptText title_from;
    friend bool operator==(const SegmentRow&, const SegmentRow&) = default;
};

// A closed segment as grouping reads it: times, duration, program, title and host. Its texts
// point into the row being read and hold only during the call that hands it over.
struct SegmentSpan {
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t duration_ms = 0;
    std::string_view exe_name;
    std::string_view display_name;
    std::string_view window_title;
    std::optional<std::string_view> host;
};

// One segment as the flush writes it; an open segment has no end and no close reason.
struct SegmentWrite {
    std::string device_id;
    std::int64_t started_at = 0;
    OptInt ended_at;
    std::int64_t duration_ms = 0;
    std::string tz_name;
    std::string exe_name;
    std::string display_name;
    std::string window_title;
    OptText host;
    OptText close_reason;
    std::int64_t created_at = 0;
    OptText title_from;
};

struct RecentAppRow {
    std::string exe_name;
    std::string display_name;
    std::int64_t last = 0;
};

struct RecentSiteRow {
    std::string host;
    std::int64_t last = 0;
};

struct AppIconRow {
    std::string exe_name;
    Bytes icon;
};

struct ExclusionRow {
    std::string id;
    std::string kind;
    std::string pattern;
    std::int64_t created_at = 0;
};

// Makes the id of a row about to be inserted.
using NewId = std::function<std::string()>;

namespace activity {

DbResult<std::vector<SegmentRow>> segments_started_in(Db& db, std::int64_t from, std::int64_t to);
// The same rows with only what grouping them needs, handed to `visit` one by one as they are
// read, in order of start: nothing of them is kept or copied. A column of another type ends the
// read with its error.
DbResult<> visit_segment_spans(Db& db, std::int64_t from, std::int64_t to,
                               const std::function<void(const SegmentSpan&)>& visit);
// Segments that started before `a`, no earlier than `b`, and end after `a`.
DbResult<std::vector<SegmentRow>> segments_running_across(Db& db, std::int64_t a, std::int64_t b);
// The segments a window [from, to) is built from: those that started in [since, from) and run
// past `from`, then those that started inside the window; each list by start.
DbResult<std::vector<SegmentRow>> segments_touching(Db& db, std::int64_t from, std::int64_t to,
                                                    std::int64_t since);
DbResult<std::vector<SegmentRow>> segments_of_entry(Db& db, std::string_view entry_id);
// The start of the first segment, open or closed, that starts at or after `at`.
DbResult<std::optional<std::int64_t>> first_segment_start_from(Db& db, std::int64_t at);

// Writes one segment with its `apps` row (made when missing, its display name following the
// segment's) and its `domains` row (made when missing). With `existing` the row of that id is
// rewritten, or written afresh when it has gone. Statement by statement, no transaction.
// The id of the segment's row.
DbResult<std::string> write_segment(Db& db, const SegmentWrite& segment, const OptText& existing,
                                    const NewId& new_id);
// Drops the row of an open segment; a closed one stays.
DbResult<std::int64_t> delete_open_segment(Db& db, std::string_view id);

DbResult<std::int64_t> set_app_icon(Db& db, std::string_view exe_name, const Bytes& png);
// None when the program has no row.
DbResult<std::optional<bool>> app_icon_missing(Db& db, std::string_view exe_name);
DbResult<std::int64_t> clear_app_icons(Db& db);
DbResult<std::vector<AppIconRow>> app_icons(Db& db);
// Programs and hosts with segments, the most recently seen first.
DbResult<std::vector<RecentAppRow>> recent_apps(Db& db, std::int64_t limit);
DbResult<std::vector<RecentSiteRow>> recent_sites(Db& db, std::int64_t limit);

DbResult<> touch_heartbeat(Db& db, std::int64_t now);
DbResult<std::optional<std::int64_t>> heartbeat_at(Db& db);
// Ends every open segment as a crash, with the active time it measured by its last flush: where
// that measure reached on the wall clock (`created_at` of an open row, when past its start), or
// at the heartbeat when that is earlier, and never with more time than its span. A row without
// that reach ends at the heartbeat; without a heartbeat, or with one older than its start, at
// its start plus the time it measured.
DbResult<std::int64_t> close_open_segments(Db& db, std::optional<std::int64_t> heartbeat);

// The "Don't track" list, oldest first.
DbResult<std::vector<ExclusionRow>> privacy_exclusions(Db& db);
// Adds an exclusion unless the same kind and pattern are there; true when added.
DbResult<bool> add_exclusion(Db& db, std::string_view id, std::string_view kind,
                             std::string_view pattern, std::int64_t now);
DbResult<std::int64_t> remove_exclusion(Db& db, std::string_view id);

}  // namespace activity

}  // namespace quorvel::db
