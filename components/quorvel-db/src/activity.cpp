// Observed activity: segments, programs and hosts, icons, the heartbeat and exclusions.
#include "quorvel/db/activity.hpp"

#include <string>

#include "query.hpp"

namespace quorvel::db::activity {

using detail::query_list;
using detail::query_one;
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

constexpr std::string_view kSegmentColumns =
    "SELECT s.id, s.started_at, s.ended_at, COALESCE(s.duration_ms, 0), COALESCE(a.exe_name, "
    "''), COALESCE(a.display_name, ''), COALESCE(s.window_title, ''), d.host, "
    "COALESCE(s.close_reason, ''), s.title_from FROM ";

SegmentRow read_segment(Statement& s) {
    return SegmentRow{s.text(0), s.int64(1), s.int64(2),    s.int64(3), s.text(4),
                      s.text(5), s.text(6),  s.opt_text(7), s.text(8),  s.opt_text(9)};
}

// The columns grouping needs.
constexpr std::string_view kSpanColumns =
    "SELECT s.started_at, s.ended_at, COALESCE(s.duration_ms, 0), COALESCE(a.exe_name, ''), "
    "COALESCE(a.display_name, ''), COALESCE(s.window_title, ''), d.host FROM ";

std::string segments_sql(std::string_view columns, SegmentCondition condition) {
    std::string sql(columns);
    sql +=
        "activity_segments s LEFT JOIN apps a ON a.id = s.app_id LEFT JOIN domains d ON d.id = "
        "s.domain_id WHERE ";
    sql += condition_text(condition);
    sql += " AND s.ended_at IS NOT NULL ORDER BY s.started_at";
    return sql;
}

// How many segments start in [from, to), open ones included: the time index alone answers it,
// so the rows' vector can be sized before they are read.
DbResult<std::int64_t> count_started_in(Db& db, std::int64_t from, std::int64_t to) {
    return query_one<std::int64_t>(
        db, "SELECT count(*) FROM activity_segments WHERE started_at >= ?1 AND started_at < ?2",
        detail::read_int0, from, to);
}

// Appends the segments of the condition to `out`, read by `read` from `columns`.
template <class Read>
DbResult<> append_segments(Db& db, std::string_view columns, Read&& read,
                           SegmentCondition condition, std::int64_t a, std::int64_t b,
                           std::vector<SegmentRow>& out) {
    auto stmt = detail::prepare(db, segments_sql(columns, condition));
    if (!stmt) return core::propagate(stmt);
    if (auto bound = stmt->bind_all(a, b); !bound) return core::propagate(bound);
    return detail::collect_into(*stmt, std::forward<Read>(read), out);
}

// The closed segments that start in [from, to), in a vector sized for them.
template <class Read>
DbResult<std::vector<SegmentRow>> started_in(Db& db, std::string_view columns, Read&& read,
                                             std::int64_t from, std::int64_t to) {
    auto count = count_started_in(db, from, to);
    if (!count) return core::propagate(count);
    std::vector<SegmentRow> out;
    out.reserve(static_cast<std::size_t>(*count));
    if (auto r = append_segments(db, columns, std::forward<Read>(read), SegmentCondition::StartedIn,
                                 from, to, out);
        !r)
        return core::propagate(r);
    return out;
}

DbResult<std::vector<SegmentRow>> segments_where(Db& db, SegmentCondition condition, std::int64_t a,
                                                 std::int64_t b) {
    std::vector<SegmentRow> out;
    if (auto r = append_segments(db, kSegmentColumns, read_segment, condition, a, b, out); !r)
        return core::propagate(r);
    return out;
}

// The id of the program's row, made when missing; its display name follows the segment's.
DbResult<std::string> app_id_for(Db& db, const SegmentWrite& seg, const NewId& new_id) {
    struct App {
        std::string id;
        OptText display_name;
    };
    auto row = query_optional<App>(
        db, "SELECT id, display_name FROM apps WHERE exe_name = ?1",
        [](Statement& s) {
            return App{s.text(0), s.opt_text(1)};
        },
        seg.exe_name);
    if (!row) return core::propagate(row);
    if (!*row) {
        std::string id = new_id();
        auto ins =
            detail::execute(db, "INSERT INTO apps (id, exe_name, display_name) VALUES (?1, ?2, ?3)",
                            id, seg.exe_name, seg.display_name);
        if (!ins) return core::propagate(ins);
        return id;
    }
    App& app = **row;
    if (app.display_name != seg.display_name) {
        auto up = detail::execute(db, "UPDATE apps SET display_name = ?1 WHERE id = ?2",
                                  seg.display_name, app.id);
        if (!up) return core::propagate(up);
    }
    return std::move(app.id);
}

// The id of the host's row, made when missing; none without a host.
DbResult<OptText> domain_id_for(Db& db, const OptText& host, const NewId& new_id) {
    if (!host) return OptText();
    auto row = query_optional<std::string>(db, "SELECT id FROM domains WHERE host = ?1",
                                           detail::read_text0, *host);
    if (!row) return core::propagate(row);
    if (*row) return OptText(std::move(**row));
    std::string id = new_id();
    auto ins = detail::execute(db, "INSERT INTO domains (id, host) VALUES (?1, ?2)", id, *host);
    if (!ins) return core::propagate(ins);
    return OptText(std::move(id));
}

}  // namespace

DbResult<std::vector<SegmentRow>> segments_started_in(Db& db, std::int64_t from, std::int64_t to) {
    return started_in(db, kSegmentColumns, read_segment, from, to);
}

DbResult<> visit_segment_spans(Db& db, std::int64_t from, std::int64_t to,
                               const std::function<void(const SegmentSpan&)>& visit) {
    static const std::string sql = segments_sql(kSpanColumns, SegmentCondition::StartedIn);
    auto stmt = detail::prepare(db, sql);
    if (!stmt) return core::propagate(stmt);
    if (auto bound = stmt->bind_all(from, to); !bound) return core::propagate(bound);
    for (;;) {
        auto row = stmt->step();
        if (!row) return core::propagate(row);
        if (!*row) return {};
        const SegmentSpan span{stmt->int64(0),        stmt->int64(1),     stmt->int64(2),
                               stmt->text_view(3),    stmt->text_view(4), stmt->text_view(5),
                               stmt->opt_text_view(6)};
        if (auto c = stmt->column_check(); !c) return core::propagate(c);
        visit(span);
    }
}

DbResult<std::vector<SegmentRow>> segments_running_across(Db& db, std::int64_t a, std::int64_t b) {
    return segments_where(db, SegmentCondition::RunningAcross, a, b);
}

DbResult<std::vector<SegmentRow>> segments_touching(Db& db, std::int64_t from, std::int64_t to,
                                                    std::int64_t since) {
    // Those that start inside the window are counted; the few running into it come on top.
    auto count = count_started_in(db, from, to);
    if (!count) return core::propagate(count);
    std::vector<SegmentRow> out;
    out.reserve(static_cast<std::size_t>(*count) + 8);
    if (auto r = append_segments(db, kSegmentColumns, read_segment, SegmentCondition::RunningAcross,
                                 from, since, out);
        !r)
        return core::propagate(r);
    if (auto r = append_segments(db, kSegmentColumns, read_segment, SegmentCondition::StartedIn,
                                 from, to, out);
        !r)
        return core::propagate(r);
    return out;
}

DbResult<std::vector<SegmentRow>> segments_of_entry(Db& db, std::string_view entry_id) {
    std::string sql(kSegmentColumns);
    sql +=
        "time_entry_segments t JOIN activity_segments s ON s.id = t.segment_id LEFT JOIN apps "
        "a ON a.id = s.app_id LEFT JOIN domains d ON d.id = s.domain_id WHERE t.time_entry_id "
        "= ?1 ORDER BY s.started_at";
    return query_list<SegmentRow>(db, sql, read_segment, entry_id);
}

DbResult<std::optional<std::int64_t>> first_segment_start_from(Db& db, std::int64_t at) {
    return query_optional<std::int64_t>(
        db,
        "SELECT started_at FROM activity_segments WHERE started_at >= ?1 ORDER BY started_at "
        "LIMIT 1",
        [](Statement& s) { return s.int64(0); }, at);
}

namespace {

DbResult<std::string> write_segment_rows(Db& db, const SegmentWrite& seg, const OptText& existing,
                                         const NewId& new_id) {
    auto app_id = app_id_for(db, seg, new_id);
    if (!app_id) return core::propagate(app_id);
    auto domain_id = domain_id_for(db, seg.host, new_id);
    if (!domain_id) return core::propagate(domain_id);
    if (existing) {
        auto up = detail::execute(
            db,
            "UPDATE activity_segments SET started_at = ?2, ended_at = ?3, duration_ms = ?4, "
            "app_id = ?5, window_title = ?6, domain_id = ?7, close_reason = ?8, created_at = ?9, "
            "title_from = ?10 WHERE id = ?1",
            *existing, seg.started_at, seg.ended_at, seg.duration_ms, *app_id, seg.window_title,
            *domain_id, seg.close_reason, seg.created_at, seg.title_from);
        if (!up) return core::propagate(up);
        if (*up > 0) return *existing;
        // The row went away under us (a hand edit): write it afresh.
    }
    std::string id = new_id();
    auto ins = detail::execute(
        db,
        "INSERT INTO activity_segments (id, device_id, started_at, ended_at, duration_ms, "
        "tz_name, app_id, window_title, domain_id, close_reason, created_at, title_from) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        id, seg.device_id, seg.started_at, seg.ended_at, seg.duration_ms, seg.tz_name, *app_id,
        seg.window_title, *domain_id, seg.close_reason, seg.created_at, seg.title_from);
    if (!ins) return core::propagate(ins);
    return id;
}

}  // namespace

DbResult<std::string> write_segment(Db& db, const SegmentWrite& seg, const OptText& existing,
                                    const NewId& new_id) {
    // A full or locked store must not leave a program or host row without its segment.
    return detail::in_savepoint(db, "write_segment", [&]() -> DbResult<std::string> {
        return write_segment_rows(db, seg, existing, new_id);
    });
}

DbResult<std::int64_t> delete_open_segment(Db& db, std::string_view id) {
    return detail::execute(db, "DELETE FROM activity_segments WHERE id = ?1 AND ended_at IS NULL",
                           id);
}

DbResult<std::int64_t> set_app_icon(Db& db, std::string_view exe_name, const Bytes& png) {
    return detail::execute(db, "UPDATE apps SET icon_png = ?2 WHERE exe_name = ?1", exe_name, png);
}

DbResult<std::optional<bool>> app_icon_missing(Db& db, std::string_view exe_name) {
    return query_optional<bool>(
        db, "SELECT icon_png IS NULL FROM apps WHERE exe_name = ?1",
        [](Statement& s) { return s.int64(0) != 0; }, exe_name);
}

DbResult<std::int64_t> clear_app_icons(Db& db) {
    return detail::execute(db, "UPDATE apps SET icon_png = NULL WHERE icon_png IS NOT NULL");
}

// Each program's newest segment is one step down its index, so the list costs the same with
// years of segments as with a day; equal times come in id order, as grouping by id gave them.
DbResult<std::vector<RecentAppRow>> recent_apps(Db& db, std::int64_t limit) {
    return query_list<RecentAppRow>(
        db,
        "SELECT exe_name, display_name, last FROM (SELECT a.id, a.exe_name, a.display_name, "
        "(SELECT MAX(s.started_at) FROM activity_segments s WHERE s.app_id = a.id) AS last FROM "
        "apps a) WHERE last IS NOT NULL ORDER BY last DESC, id LIMIT ?1",
        [](Statement& s) {
            return RecentAppRow{s.text(0), s.text(1), s.int64(2)};
        },
        limit);
}

DbResult<std::vector<RecentSiteRow>> recent_sites(Db& db, std::int64_t limit) {
    return query_list<RecentSiteRow>(
        db,
        "SELECT host, last FROM (SELECT d.id, d.host, (SELECT MAX(s.started_at) FROM "
        "activity_segments s WHERE s.domain_id = d.id) AS last FROM domains d) WHERE last IS NOT "
        "NULL ORDER BY last DESC, id LIMIT ?1",
        [](Statement& s) {
            return RecentSiteRow{s.text(0), s.int64(1)};
        },
        limit);
}

DbResult<std::vector<AppIconRow>> app_icons(Db& db) {
    return query_list<AppIconRow>(
        db, "SELECT exe_name, icon_png FROM apps WHERE icon_png IS NOT NULL", [](Statement& s) {
            return AppIconRow{s.text(0), s.bytes(1)};
        });
}

DbResult<> touch_heartbeat(Db& db, std::int64_t now) {
    auto r = detail::execute(
        db,
        "INSERT INTO heartbeat (id, at) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET at = "
        "excluded.at",
        now);
    if (!r) return core::propagate(r);
    return {};
}

DbResult<std::optional<std::int64_t>> heartbeat_at(Db& db) {
    return query_optional<std::int64_t>(db, "SELECT at FROM heartbeat WHERE id = 1",
                                        detail::read_int0);
}

DbResult<std::int64_t> close_open_segments(Db& db, std::optional<std::int64_t> heartbeat) {
    // The active time is what the segment had measured at its last flush, and an open row says
    // where on the wall clock that measure reached (its created_at, past its start): the row
    // ends there, or at the heartbeat when that is earlier, so it never spans a sleep or a jump
    // it did not measure. A row without that reach ends at the heartbeat: the wall span to it
    // alone would count a clock jumped forward as work, so the measured time caps it. A
    // heartbeat older than the start (the clock set back, or a segment begun after it) would
    // leave nothing; the segment then ends where its measured time does. A row without a
    // measured time counts to its end.
    constexpr std::string_view kEnd =
        "(CASE WHEN created_at > started_at THEN (CASE WHEN ?1 >= started_at AND ?1 < "
        "created_at THEN ?1 ELSE created_at END) WHEN ?1 >= started_at THEN ?1 ELSE started_at "
        "+ COALESCE(MAX(0, duration_ms), 0) END)";
    std::string sql =
        "UPDATE activity_segments SET duration_ms = MIN(COALESCE(MAX(0, duration_ms), ";
    sql += kEnd;
    sql += " - started_at), ";
    sql += kEnd;
    sql += " - started_at), ended_at = ";
    sql += kEnd;
    sql += ", close_reason = 'crash' WHERE ended_at IS NULL";
    return detail::execute(db, sql, heartbeat);
}

DbResult<std::vector<ExclusionRow>> privacy_exclusions(Db& db) {
    return query_list<ExclusionRow>(
        db,
        "SELECT id, kind, pattern, created_at FROM privacy_exclusions WHERE action = 'ignore' "
        "ORDER BY created_at, id",
        [](Statement& s) {
            return ExclusionRow{s.text(0), s.text(1), s.text(2), s.int64(3)};
        });
}

DbResult<bool> add_exclusion(Db& db, std::string_view id, std::string_view kind,
                             std::string_view pattern, std::int64_t now) {
    auto present = query_one<bool>(
        db,
        "SELECT EXISTS (SELECT 1 FROM privacy_exclusions WHERE kind = ?1 AND pattern = ?2 AND "
        "action = 'ignore')",
        [](Statement& s) { return s.int64(0) != 0; }, kind, pattern);
    if (!present) return core::propagate(present);
    if (*present) return false;
    auto ins = detail::execute(
        db,
        "INSERT INTO privacy_exclusions (id, kind, pattern, action, created_at) VALUES (?1, ?2, "
        "?3, 'ignore', ?4)",
        id, kind, pattern, now);
    if (!ins) return core::propagate(ins);
    return true;
}

DbResult<std::int64_t> remove_exclusion(Db& db, std::string_view id) {
    return detail::execute(db, "DELETE FROM privacy_exclusions WHERE id = ?1", id);
}

}  // namespace quorvel::db::activity
