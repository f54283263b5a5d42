// Observed activity: segments, programs and hosts, icons, the heartbeat and exclusions.
#include <string>

#include "query.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db {

using detail::query_list;
using detail::query_optional;

namespace {

// The only conditions segments are read under; the SQL is joined from these fixed texts.
enum class SegmentCondition { StartedIn, RunningAcross };

std::string_view condition_text(SegmentCondition c) {
    switch (c) {
        case SegmentCondition::StartedIn:
            return "s.started_at >= ?1 AND s.started_at < ?2";
        case SegmentCondition::RunningAcross:
            return "s.started_at < ?1 AND s.started_at >= ?2 AND s.ended_at > ?1";
    }
    return "0";
}

constexpr std::string_view SEGMENT_COLUMNS =
    "SELECT s.id, s.started_at, s.ended_at, COALESCE(s.duration_ms, 0), COALESCE(a.exe_name, "
    "''), COALESCE(a.display_name, ''), COALESCE(s.window_title, ''), d.host, "
    "COALESCE(s.close_reason, ''), s.title_from FROM ";

SegmentRow read_segment(Statement& s) {
    return SegmentRow{s.text(0), s.int64(1), s.int64(2),    s.int64(3), s.text(4),
                      s.text(5), s.text(6),  s.opt_text(7), s.text(8),  s.opt_text(9)};
}

DbResult<std::vector<SegmentRow>> segments_where(Db& db, SegmentCondition condition, std::int64_t a,
                                                 std::int64_t b) {
    std::string sql(SEGMENT_COLUMNS);
    sql +=
        "activity_segments s LEFT JOIN apps a ON a.id = s.app_id LEFT JOIN domains d ON d.id = "
        "s.domain_id WHERE ";
    sql += condition_text(condition);
    sql += " AND s.ended_at IS NOT NULL ORDER BY s.started_at";
    return query_list<SegmentRow>(db, sql, read_segment, a, b);
}

}  // namespace

DbResult<std::vector<SegmentRow>> Db::segments_started_in(std::int64_t from, std::int64_t to) {
    return segments_where(*this, SegmentCondition::StartedIn, from, to);
}

DbResult<std::vector<SegmentRow>> Db::segments_running_across(std::int64_t a, std::int64_t b) {
    return segments_where(*this, SegmentCondition::RunningAcross, a, b);
}

DbResult<std::vector<SegmentRow>> Db::segments_of_entry(std::string_view entry_id) {
    std::string sql(SEGMENT_COLUMNS);
    sql +=
        "time_entry_segments t JOIN activity_segments s ON s.id = t.segment_id LEFT JOIN apps "
        "a ON a.id = s.app_id LEFT JOIN domains d ON d.id = s.domain_id WHERE t.time_entry_id "
        "= ?1 ORDER BY s.started_at";
    return query_list<SegmentRow>(*this, sql, read_segment, entry_id);
}

DbResult<std::int64_t> Db::set_app_icon(std::string_view exe_name, const Bytes& png) {
    return execute("UPDATE apps SET icon_png = ?2 WHERE exe_name = ?1", exe_name, png);
}

DbResult<std::optional<bool>> Db::app_icon_missing(std::string_view exe_name) {
    return query_optional<bool>(
        *this, "SELECT icon_png IS NULL FROM apps WHERE exe_name = ?1",
        [](Statement& s) { return s.int64(0) != 0; }, exe_name);
}

DbResult<std::int64_t> Db::clear_app_icons() {
    return execute("UPDATE apps SET icon_png = NULL WHERE icon_png IS NOT NULL");
}

DbResult<std::vector<RecentAppRow>> Db::recent_apps(std::int64_t limit) {
    return query_list<RecentAppRow>(
        *this,
        "SELECT a.exe_name, a.display_name, MAX(s.started_at) AS last FROM apps a JOIN "
        "activity_segments s ON s.app_id = a.id GROUP BY a.id ORDER BY last DESC LIMIT ?1",
        [](Statement& s) {
            return RecentAppRow{s.text(0), s.text(1), s.int64(2)};
        },
        limit);
}

DbResult<std::vector<RecentSiteRow>> Db::recent_sites(std::int64_t limit) {
    return query_list<RecentSiteRow>(
        *this,
        "SELECT d.host, MAX(s.started_at) AS last FROM domains d JOIN activity_segments s ON "
        "s.domain_id = d.id GROUP BY d.id ORDER BY last DESC LIMIT ?1",
        [](Statement& s) {
            return RecentSiteRow{s.text(0), s.int64(1)};
        },
        limit);
}

DbResult<std::vector<AppIconRow>> Db::app_icons() {
    return query_list<AppIconRow>(
        *this, "SELECT exe_name, icon_png FROM apps WHERE icon_png IS NOT NULL", [](Statement& s) {
            return AppIconRow{s.text(0), s.bytes(1)};
        });
}

DbResult<> Db::touch_heartbeat(std::int64_t now) {
    auto r = execute(
        "INSERT INTO heartbeat (id, at) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET at = "
        "excluded.at",
        now);
    if (!r) return core::fail(std::move(r).error());
    return {};
}

DbResult<std::optional<std::int64_t>> Db::heartbeat_at() {
    return query_optional<std::int64_t>(*this, "SELECT at FROM heartbeat WHERE id = 1",
                                        detail::read_int0);
}

DbResult<std::int64_t> Db::close_open_segments(std::optional<std::int64_t> heartbeat) {
    if (heartbeat) {
        return execute(
            "UPDATE activity_segments SET ended_at = MAX(started_at, ?1), duration_ms = MAX(0, "
            "?1 - started_at), close_reason = 'crash' WHERE ended_at IS NULL",
            *heartbeat);
    }
    return execute(
        "UPDATE activity_segments SET ended_at = started_at, duration_ms = 0, close_reason = "
        "'crash' WHERE ended_at IS NULL");
}

DbResult<std::vector<ExclusionRow>> Db::privacy_exclusions() {
    return query_list<ExclusionRow>(
        *this,
        "SELECT id, kind, pattern, created_at FROM privacy_exclusions WHERE action = 'ignore' "
        "ORDER BY created_at, id",
        [](Statement& s) {
            return ExclusionRow{s.text(0), s.text(1), s.text(2), s.int64(3)};
        });
}

}  // namespace quorvel::db
