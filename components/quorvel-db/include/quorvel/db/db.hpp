#pragma once
// The local store: one SQLite connection, its schema migrations and every query on it.
// The caller serialises use (the connection is opened without SQLite's own mutex).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/clock.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/rows.hpp"
#include "quorvel/db/statement.hpp"

struct sqlite3;

namespace quorvel::db {

inline constexpr std::string_view DATABASE_FILE = "quorvel.db";
inline constexpr std::string_view LOG_TARGET = "quorvel_db";

// Moves quorvel.db and its -wal and -shm companions from the old per-user folder into the
// data directory, once. Every outcome is logged; nothing is returned.
void relocate_database(const std::optional<std::filesystem::path>& legacy_dir,
                       const std::filesystem::path& data_dir);

// One compiled-in schema migration.
struct Migration {
    std::uint32_t version = 0;
    std::string name;              // the part after "__"
    std::string full_name;         // "V7__rules_suggestions_exclusions"
    std::string_view sql;          // LF line ends
    std::string checksum() const;  // decimal SipHash-1-3 text, as the history stores it
};

// Lines of a migration text with one trailing CR dropped and everything from the first "--" cut.
std::vector<std::string> sql_statement_lines(std::string_view sql);

// An open transaction; rolls back when dropped unfinished.
class Transaction {
  public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    DbResult<> commit();
    DbResult<> rollback();

  private:
    friend class Db;
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    bool active_ = true;
};

enum class RuleResult { Hit, Miss };

class Db {
  public:
    // The shared SQL conditions that other components join into their own statements.
    static constexpr std::string_view ONLINE_WAITING =
        "( (e.deleted_at IS NULL AND e.ended_at IS NOT NULL AND e.assignment_state <> "
        "'suggested' AND e.started_at >= ?1 AND (e.online_at IS NULL OR e.online_at < "
        "e.updated_at)) OR (e.deleted_at IS NOT NULL AND e.online_at IS NOT NULL AND "
        "e.online_at < e.updated_at) )";
    static constexpr std::string_view VORNA_READY =
        "e.assignment_state = 'confirmed' AND e.ended_at IS NOT NULL AND e.deleted_at IS NULL "
        "AND p.vorna_project_id IS NOT NULL AND p.deleted_at IS NULL AND "
        "(p.vorna_phase_required = 0 OR e.vorna_phase_id IS NOT NULL)";
    static constexpr std::string_view VORNA_LINE_COLUMNS =
        "l.id, l.project_id, l.phase_id, l.day, l.state, l.error, l.minutes";
    static constexpr std::string_view PENDING_VORNA_ENTRY_COLUMNS =
        "e.id, e.started_at, e.ended_at, COALESCE(e.duration_seconds, 0), e.tz_name, "
        "COALESCE(e.description, ''), p.vorna_project_id, e.vorna_phase_id, e.project_id, "
        "e.vorna_line_id, e.sync_state";

    // Opens (creating when missing) the database file: WAL requested, synchronous NORMAL,
    // foreign keys on, temp store in memory, busy timeout 5000 ms.
    static DbResult<Db> open(const std::filesystem::path& file);

    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // --- connection ---
    DbResult<Statement> prepare(std::string_view sql);
    // Runs one statement with its parameters bound in order; returns the rows changed.
    template <class... A>
    DbResult<std::int64_t> execute(std::string_view sql, const A&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return core::fail(std::move(stmt).error());
        if (auto b = stmt->bind_all(args...); !b) return core::fail(std::move(b).error());
        if (auto r = stmt->run(); !r) return core::fail(std::move(r).error());
        return changes();
    }
    // Runs a batch of statements without parameters.
    DbResult<> execute_batch(std::string_view sql);
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool is_autocommit() const;
    DbResult<Transaction> begin();
    sqlite3* handle() const noexcept { return db_; }

    DbResult<> check_integrity();

    // --- migrations ---
    // In the order of their file names (V10 ... V14, V1 ... V9).
    static const std::vector<Migration>& embedded_migrations();
    DbResult<> migrate(const core::Clock& clock = core::system_clock());
    DbResult<> reconcile_statements(std::string_view full_name, std::string_view sql);

    // --- settings ---
    DbResult<std::optional<std::string>> setting(std::string_view key);
    DbResult<std::int64_t> put_setting(std::string_view key, std::string_view value_json);

    // --- activity ---
    DbResult<std::vector<SegmentRow>> segments_started_in(std::int64_t from, std::int64_t to);
    // Segments that started before `a`, no earlier than `b`, and end after `a`.
    DbResult<std::vector<SegmentRow>> segments_running_across(std::int64_t a, std::int64_t b);
    DbResult<std::vector<SegmentRow>> segments_of_entry(std::string_view entry_id);
    DbResult<std::int64_t> set_app_icon(std::string_view exe_name, const Bytes& png);
    DbResult<std::optional<bool>> app_icon_missing(std::string_view exe_name);
    DbResult<std::int64_t> clear_app_icons();
    DbResult<std::vector<RecentAppRow>> recent_apps(std::int64_t limit);
    DbResult<std::vector<RecentSiteRow>> recent_sites(std::int64_t limit);
    DbResult<std::vector<AppIconRow>> app_icons();
    DbResult<> touch_heartbeat(std::int64_t now);
    DbResult<std::optional<std::int64_t>> heartbeat_at();
    DbResult<std::int64_t> close_open_segments(std::optional<std::int64_t> heartbeat);
    DbResult<std::vector<ExclusionRow>> privacy_exclusions();

    // --- time entries ---
    DbResult<std::optional<EntryRow>> running_timer();
    DbResult<std::vector<EntryRow>> entries_started_in(std::int64_t from, std::int64_t to);
    DbResult<std::vector<EntryRow>> entries_overlapping(std::int64_t from, std::int64_t to);
    DbResult<std::vector<TextPair>> entry_phases_started_in(std::int64_t from, std::int64_t to);
    DbResult<std::int64_t> count_online_waiting(std::int64_t since);
    DbResult<> insert_entry(const EntryRow& entry, std::string_view tz_name,
                            std::string_view source, const OptText& rule_id,
                            const OptText& vorna_phase_id);
    DbResult<std::int64_t> link_segments(std::string_view entry_id, std::int64_t from,
                                         std::int64_t to);
    DbResult<std::optional<std::string>> stop_running_timer(std::int64_t now);
    DbResult<std::int64_t> confirm_suggested(std::int64_t from, std::int64_t to, std::int64_t now);
    DbResult<std::int64_t> set_entry_description(std::string_view id, std::string_view description,
                                                 std::int64_t now);
    DbResult<std::int64_t> clear_online_marks();

    // --- projects and clients ---
    DbResult<std::vector<ProjectListRow>> project_list();
    DbResult<std::vector<ProjectRow>> projects(bool include_archived);
    DbResult<std::vector<ActiveProjectRow>> active_projects();
    DbResult<std::vector<OnlineProject>> projects_with_clients();
    DbResult<std::optional<std::string>> vorna_project_of(std::string_view project_id);
    DbResult<std::int64_t> next_color_index();
    DbResult<std::vector<ClientRow>> clients();
    DbResult<> insert_client(std::string_view id, std::string_view name, std::int64_t now);

    // --- rules ---
    DbResult<std::vector<RuleRow>> rules();
    // Each rule one below the current last, in the given order, all or none.
    DbResult<> insert_rules_last(const std::vector<RuleRow>& rules, std::int64_t now);
    DbResult<> insert_rule_last(const RuleRow& rule, std::int64_t now);
    DbResult<> insert_rule_first(const RuleRow& rule, std::int64_t now);
    // Puts a rule back with every stored column: its id, counts, creation time and position.
    DbResult<> insert_rule_restored(const RuleRow& rule, std::int64_t updated_at);
    DbResult<std::int64_t> update_rule(std::string_view id, std::string_view matcher_json,
                                       std::string_view project_id, const OptText& phase_id,
                                       const OptText& active_from, const OptText& active_until,
                                       const OptText& name, bool auto_file, std::int64_t now);
    DbResult<std::int64_t> set_rule_enabled(std::string_view id, bool enabled);
    DbResult<std::int64_t> delete_rule(std::string_view id);
    DbResult<std::int64_t> count_rule_result(std::string_view id, RuleResult result,
                                             std::int64_t at);
    // Numbering and reordering.
    DbResult<std::int64_t> next_rule_position();
    DbResult<std::int64_t> set_rule_position_if_unset(std::string_view id, std::int64_t position);
    DbResult<std::vector<std::string>> rule_ids_in_order();
    DbResult<std::int64_t> set_rule_position(std::string_view id, std::int64_t position);

    DbResult<std::optional<RuleChange>> rule_change(std::string_view id);
    DbResult<std::vector<RuleChange>> recent_rule_changes(std::int64_t limit);
    DbResult<> insert_rule_change(const RuleChange& change);
    // Keeps the newest 500 changes by at, then id.
    DbResult<std::int64_t> prune_rule_changes();
    // True when the change was there and not yet undone.
    DbResult<bool> mark_rule_change_undone(std::string_view id, std::int64_t at);

    DbResult<std::map<std::string, std::string>> rule_assistant_edits();
    DbResult<> mark_rule_assistant_edit(std::string_view rule_id, std::string_view client,
                                        std::int64_t at);
    DbResult<bool> clear_rule_assistant_edit(std::string_view rule_id);

    // --- learning ---
    DbResult<std::vector<ExampleRow>> recent_examples(std::int64_t limit);
    DbResult<std::vector<Calibration>> calibration();
    DbResult<std::vector<DismissedRow>> dismissed_overlapping(std::int64_t from, std::int64_t to);
    DbResult<std::int64_t> dismiss_suggestion(std::string_view rule_id, std::int64_t start,
                                              std::int64_t end, std::int64_t now);
    DbResult<> insert_example(const ExampleRow& example);
    DbResult<> insert_feedback(std::string_view id, std::string_view method,
                               const OptText& suggested_project_id, const OptText& final_project_id,
                               std::string_view action, std::int64_t created_at);
    DbResult<> count_calibration(std::string_view method, bool accepted);

    // --- Vorna ---
    DbResult<std::vector<VornaProjectRow>> vorna_projects();
    DbResult<std::vector<VornaPhaseRow>> vorna_phases();
    DbResult<std::vector<VornaLineRow>> vorna_lines_of_day(std::string_view day);
    DbResult<std::vector<VornaLineRow>> stale_vorna_lines();
    DbResult<std::vector<NamedVornaLineRow>> vorna_lines_left();
    DbResult<std::vector<NamedVornaLineRow>> blocked_vorna_lines();
    DbResult<std::vector<BlockedEntryRow>> blocked_entries();
    DbResult<std::vector<VornaLineEntryRow>> entries_of_vorna_line(std::string_view line_id);
    DbResult<VornaSyncCounts> vorna_counts();

    // --- calendars and the assistant log ---
    DbResult<std::vector<CalendarAccount>> calendar_accounts();
    DbResult<std::vector<CalendarEventRow>> calendar_events_overlapping(std::int64_t from,
                                                                        std::int64_t to);
    DbResult<std::vector<AssistantLogEntry>> assistant_log(std::int64_t limit);
    DbResult<std::int64_t> clear_assistant_log();
    // Writes one row (its id is assigned) and returns the id.
    DbResult<std::int64_t> insert_assistant_log(const AssistantLogEntry& entry);
    // Drops rows older than 90 days before `now` and all but the newest 500 by id.
    DbResult<std::int64_t> prune_assistant_log(std::int64_t now);

  private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace quorvel::db
