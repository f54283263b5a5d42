// The bound on how far back an entry overlapping a window can start, kept per reader and carried
// forward by the writer, and the writer's bound on how long a segment can be.
#include "entry_reach.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "query.hpp"
#include "quorvel/core/saturating.hpp"

namespace quorvel::db::detail {

namespace {

// Under one lock: the count bumped when a writer first makes the entries' bound possibly
// shorter in a transaction and again when that transaction is visible or gone, the writers
// between the two, and every writer of this process with what it wrote since.
std::mutex reach_mutex;
std::uint64_t entry_changes = 1;
int unsettled = 0;
std::vector<const WriterReach*> writers;

// Every segment row any writer of this process changed: a writer's bound on how long a segment
// is holds while the others' share of this count stays as it was.
std::atomic<std::uint64_t> segment_writes{0};

EntryReach written_by_all() {
    EntryReach all;
    for (const WriterReach* w : writers)
        all.widen(w->written);
    return all;
}

// --- the pre-update hook ---

// A row's times as they were or will be; none when they are not what the schema says.
struct Version {
    bool live = true;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
};

std::optional<Version> version_of(sqlite3* db, bool before, const TimeColumns& c) {
    auto value = [&](int col) -> sqlite3_value* {
        sqlite3_value* v = nullptr;
        int rc = before ? sqlite3_preupdate_old(db, col, &v) : sqlite3_preupdate_new(db, col, &v);
        return rc == SQLITE_OK ? v : nullptr;
    };
    Version out;
    if (c.deleted_at >= 0) {
        sqlite3_value* deleted = value(c.deleted_at);
        if (deleted == nullptr) return std::nullopt;
        out.live = sqlite3_value_type(deleted) == SQLITE_NULL;
        if (!out.live) return out;
    }
    sqlite3_value* start = value(c.started_at);
    sqlite3_value* end = value(c.ended_at);
    if (start == nullptr || end == nullptr || sqlite3_value_type(start) != SQLITE_INTEGER)
        return std::nullopt;
    out.started_at = sqlite3_value_int64(start);
    if (sqlite3_value_type(end) == SQLITE_INTEGER) {
        out.ended_at = sqlite3_value_int64(end);
    } else if (sqlite3_value_type(end) != SQLITE_NULL) {
        return std::nullopt;
    }
    return out;
}

// The rows the hook was handed: none where the row is not there (an insert has no row before),
// unreadable where the times could not be read.
struct Change {
    bool readable = true;
    std::optional<Version> before;
    std::optional<Version> after;
};

Change change_of(sqlite3* db, int op, const TimeColumns& c, bool columns_known) {
    Change out;
    if (!columns_known || sqlite3_preupdate_count(db) != c.count) {
        out.readable = false;
        return out;
    }
    if (op != SQLITE_INSERT) {
        out.before = version_of(db, true, c);
        if (!out.before) out.readable = false;
    }
    if (op != SQLITE_DELETE) {
        out.after = version_of(db, false, c);
        if (!out.after) out.readable = false;
    }
    return out;
}

EntryReach reach_of(const Version& v) {
    EntryReach r;
    if (v.ended_at) {
        r.longest_closed_ms = std::max<std::int64_t>(0, core::sat_sub(*v.ended_at, v.started_at));
    } else {
        r.first_open_start = v.started_at;
    }
    return r;
}

// Counts a write that may have made the entries' bound shorter: the readers find theirs again
// once it settles, and what the writer wrote before it no longer needs keeping for them.
void bound_may_shrink(ConnectionState& s) {
    std::lock_guard lock(reach_mutex);
    s.writer->written = EntryReach{};
    if (s.entries_unsettled) return;
    s.entries_unsettled = true;
    ++unsettled;
    ++entry_changes;
    ++s.writer->own_bumps;
}

// Whether taking the entry `gone` away may shorten the writer's bound; marks the part it may.
bool may_shrink(WriterReach& w, const EntryReach& gone) {
    if (!w.kept) return true;
    bool shrinks = false;
    if (gone.longest_closed_ms > 0 &&
        (w.longest_loose || gone.longest_closed_ms >= w.kept->longest_closed_ms)) {
        w.longest_loose = true;
        shrinks = true;
    }
    if (gone.first_open_start && (w.open_loose || !w.kept->first_open_start ||
                                  *gone.first_open_start <= *w.kept->first_open_start)) {
        w.open_loose = true;
        shrinks = true;
    }
    if (shrinks) w.worth_finding = true;
    return shrinks;
}

void entry_changed(ConnectionState& s, sqlite3* db, int op) {
    WriterReach& w = *s.writer;
    const Change c = change_of(db, op, w.entry_columns, w.columns_known);
    if (!c.readable) {
        if (sqlite3_preupdate_count(db) != w.entry_columns.count) w.columns_known = false;
        w.kept.reset();
        bound_may_shrink(s);
        return;
    }
    const bool was_live = c.before && c.before->live;
    const bool is_live = c.after && c.after->live;
    std::optional<EntryReach> now;
    if (is_live) {
        now = reach_of(*c.after);
        if (w.kept) w.kept->widen(*now);
    }
    if (was_live) {
        const EntryReach then = reach_of(*c.before);
        if (w.replaced) {
            w.replaced->widen(then);
        } else {
            w.replaced = then;
        }
        if (!(now && now->covers(then)) && may_shrink(w, then)) bound_may_shrink(s);
    }
    if (now) {
        std::lock_guard lock(reach_mutex);
        w.written.widen(*now);
    }
}

void segment_changed(ConnectionState& s, sqlite3* db, int op) {
    WriterReach& w = *s.writer;
    ++w.own_segment_writes;
    segment_writes.fetch_add(1);
    const Change c = change_of(db, op, w.segment_columns, w.columns_known);
    if (!c.readable) {
        if (sqlite3_preupdate_count(db) != w.segment_columns.count) w.columns_known = false;
        w.longest_segment_ms.reset();
        return;
    }
    auto span_of = [](const std::optional<Version>& v) -> std::optional<std::int64_t> {
        if (!v || !v->ended_at) return std::nullopt;
        return core::sat_sub(*v->ended_at, v->started_at);
    };
    if (auto span = span_of(c.after); span && w.longest_segment_ms)
        w.longest_segment_ms = std::max(*w.longest_segment_ms, *span);
    if (auto span = span_of(c.before)) {
        if (w.longest_segment_ms) w.longest_segment_ms = std::max(*w.longest_segment_ms, *span);
        // A rollback to a savepoint can bring the row back.
        w.replaced_segment_ms = std::max(w.replaced_segment_ms, *span);
    }
}

void row_changing(void* arg, sqlite3* db, int op, const char* schema, const char* table,
                  sqlite3_int64, sqlite3_int64) {
    if (std::strcmp(schema, "main") != 0) return;
    auto& s = *static_cast<ConnectionState*>(arg);
    if (std::strcmp(table, "time_entries") == 0) {
        entry_changed(s, db, op);
    } else if (std::strcmp(table, "activity_segments") == 0) {
        segment_changed(s, db, op);
    }
}

DbResult<TimeColumns> columns_of(Db& db, std::string_view table, bool with_deleted) {
    auto names = query_list<std::string>(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                                         read_text0, table);
    if (!names) return core::propagate(names);
    TimeColumns c;
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        const int at = static_cast<int>(i);
        if (name == "started_at") c.started_at = at;
        if (name == "ended_at") c.ended_at = at;
        if (name == "deleted_at") c.deleted_at = at;
    }
    if (!with_deleted) c.deleted_at = -1;
    if (c.started_at < 0 || c.ended_at < 0 || (with_deleted && c.deleted_at < 0))
        return TimeColumns{};
    c.count = static_cast<int>(names->size());
    return c;
}

// Where the times sit, when not known; false while the tables are not there.
DbResult<bool> know_columns(Db& db) {
    WriterReach& w = *Connection::state(db).writer;
    if (w.columns_known) return true;
    auto entries = columns_of(db, "time_entries", true);
    if (!entries) return core::propagate(entries);
    auto segments = columns_of(db, "activity_segments", false);
    if (!segments) return core::propagate(segments);
    w.entry_columns = *entries;
    w.segment_columns = *segments;
    w.columns_known = entries->count > 0 && segments->count > 0;
    return w.columns_known;
}

// Nothing the writer replaced can come back once its transaction is over.
void forget_replaced(WriterReach& w) {
    w.replaced_segment_ms = 0;
    if (!w.replaced) return;
    w.replaced.reset();
    if (w.longest_loose || w.open_loose) w.worth_finding = true;
}

void forget_replaced_outside_transactions(Db& db, WriterReach& w) {
    if (is_autocommit(db)) forget_replaced(w);
}

struct Found {
    std::int64_t longest = 0;
    std::optional<std::int64_t> first_open;
};

DbResult<Found> scan_entries(Db& db) {
    return query_one<Found>(
        db,
        "SELECT MAX(ended_at - started_at), MIN(CASE WHEN ended_at IS NULL THEN started_at END) "
        "FROM time_entries WHERE deleted_at IS NULL",
        [](Statement& st) {
            return Found{st.opt_int64(0).value_or(0), st.opt_int64(1)};
        });
}

// The writer's bound found again: the entries as they are, and any the open transaction
// replaced. Only where a write may have shortened it, the earliest start of a running entry is
// looked for from the one kept (through the time index) instead of walking every entry.
DbResult<> refind_writer_reach(Db& db, bool everything) {
    WriterReach& w = *Connection::state(db).writer;
    EntryReach found;
    if (everything) {
        auto scan = scan_entries(db);
        if (!scan) return core::propagate(scan);
        found.longest_closed_ms = std::max<std::int64_t>(0, scan->longest);
        found.first_open_start = scan->first_open;
        ++w.full_finds;
    } else {
        found.longest_closed_ms = w.kept->longest_closed_ms;
        if (w.kept->first_open_start) {
            auto first = query_one<std::optional<std::int64_t>>(
                db,
                "SELECT MIN(started_at) FROM time_entries WHERE deleted_at IS NULL AND ended_at "
                "IS NULL AND started_at >= ?1",
                [](Statement& st) { return st.opt_int64(0); }, *w.kept->first_open_start);
            if (!first) return core::propagate(first);
            found.first_open_start = *first;
        }
        ++w.open_finds;
    }
    EntryReach kept = found;
    if (w.replaced) kept.widen(*w.replaced);
    if (everything) w.longest_loose = kept.longest_closed_ms > found.longest_closed_ms;
    w.open_loose = !found.covers(EntryReach{0, kept.first_open_start});
    w.kept = kept;
    w.worth_finding = false;
    return {};
}

}  // namespace

// --- EntryReach ---

void EntryReach::widen(const EntryReach& other) {
    longest_closed_ms = std::max(longest_closed_ms, other.longest_closed_ms);
    if (other.first_open_start &&
        (!first_open_start || *other.first_open_start < *first_open_start)) {
        first_open_start = other.first_open_start;
    }
}

bool EntryReach::covers(const EntryReach& other) const {
    if (other.longest_closed_ms > longest_closed_ms) return false;
    if (!other.first_open_start) return true;
    return first_open_start && *first_open_start <= *other.first_open_start;
}

WriterReach::WriterReach() {
    std::lock_guard lock(reach_mutex);
    writers.push_back(this);
}

WriterReach::~WriterReach() {
    // What it wrote leaves with it: counted as a change, the others find their bounds again.
    std::lock_guard lock(reach_mutex);
    std::erase(writers, this);
    ++entry_changes;
}

// --- the writer ---

void watch_writes(Db& writer) {
    ConnectionState& s = Connection::state(writer);
    s.writer = std::make_unique<WriterReach>();
    sqlite3_preupdate_hook(handle(writer), row_changing, &s);
    find_columns(writer);
}

void columns_may_move(Db& writer) {
    ConnectionState& s = Connection::state(writer);
    if (s.writer) s.writer->columns_known = false;
}

void find_columns(Db& writer) {
    // Until they are found, every write is taken as one that may change any bound.
    if (Connection::state(writer).writer) (void)know_columns(writer);
}

void entries_settled(ConnectionState& writer) {
    // After a commit in WAL mode (the WAL hook) or a rollback nothing replaced can come back;
    // the commit hook without WAL runs before the commit is done, so there it waits.
    if (writer.writer && writer.wal) forget_replaced(*writer.writer);
    std::lock_guard lock(reach_mutex);
    if (!writer.entries_unsettled) return;
    writer.entries_unsettled = false;
    ++entry_changes;
    if (writer.writer) ++writer.writer->own_bumps;
    --unsettled;
}

DbResult<std::optional<EntryReach>> writer_reach(Db& db) {
    ConnectionState& s = Connection::state(db);
    WriterReach& w = *s.writer;
    auto known = know_columns(db);
    if (!known) return core::propagate(known);
    if (!*known) return std::optional<EntryReach>();
    forget_replaced_outside_transactions(db, w);
    std::uint64_t others = 0;
    {
        std::lock_guard lock(reach_mutex);
        others = entry_changes - w.own_bumps;
    }
    const bool everything =
        !w.kept || others != w.others_tag || (w.worth_finding && w.longest_loose);
    if (everything || (w.worth_finding && w.open_loose)) {
        if (auto r = refind_writer_reach(db, everything); !r) return core::propagate(r);
        if (everything) w.others_tag = others;
    }
    EntryReach used = *w.kept;
    std::lock_guard lock(reach_mutex);
    used.widen(written_by_all());
    return std::optional<EntryReach>(used);
}

bool writer_reach_holds(const ConnectionState& s, const EntryReach& used) {
    std::lock_guard lock(reach_mutex);
    return entry_changes - s.writer->own_bumps == s.writer->others_tag &&
           used.covers(written_by_all());
}

DbResult<std::int64_t> segment_reach(Db& db) {
    constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();
    ConnectionState& s = Connection::state(db);
    if (!s.writer) return kUnbounded;
    WriterReach& w = *s.writer;
    auto known = know_columns(db);
    if (!known) return core::propagate(known);
    if (!*known) return kUnbounded;
    forget_replaced_outside_transactions(db, w);
    const std::uint64_t others = segment_writes.load() - w.own_segment_writes;
    if (!w.longest_segment_ms || w.segment_tag != others) {
        auto longest = query_one<std::int64_t>(
            db,
            "SELECT MAX(ended_at - started_at) FROM activity_segments WHERE ended_at IS NOT NULL",
            [](Statement& st) { return st.opt_int64(0).value_or(0); });
        if (!longest) return core::propagate(longest);
        w.longest_segment_ms = std::max({std::int64_t{0}, *longest, w.replaced_segment_ms});
        w.segment_tag = others;
        ++w.segment_finds;
    }
    return *w.longest_segment_ms;
}

bool segment_reach_holds(Db& db, std::int64_t longest) {
    const ConnectionState& s = Connection::state(db);
    if (!s.writer || !s.writer->longest_segment_ms) return true;
    const WriterReach& w = *s.writer;
    return segment_writes.load() - w.own_segment_writes == w.segment_tag &&
           *w.longest_segment_ms <= longest;
}

// --- the readers ---

void begin_read(Db& reader) {
    ConnectionState& s = Connection::state(reader);
    s.in_read = true;
    std::lock_guard lock(reach_mutex);
    s.read_tag = entry_changes;
}

void end_read(Db& reader) {
    Connection::state(reader).in_read = false;
}

std::int64_t overlap_bound(const EntryReach& reach, std::int64_t from) {
    std::int64_t bound = core::sat_sub(from, reach.longest_closed_ms);
    if (reach.first_open_start) bound = std::min(bound, *reach.first_open_start);
    return bound;
}

std::int64_t running_bound(const EntryReach& reach) {
    return reach.first_open_start.value_or(std::numeric_limits<std::int64_t>::max());
}

EntryReach reader_reach(const ConnectionState& s) {
    EntryReach used = s.reach;
    std::lock_guard lock(reach_mutex);
    used.widen(written_by_all());
    return used;
}

bool reach_holds(const ConnectionState& s, const EntryReach& used) {
    // A commit this snapshot sees and the one the bound was found in did not either left the
    // bound as it was, and is in what its writer wrote, or counted before the bound's tag was
    // read: then its writer is still unsettled or has settled since, counting again.
    std::lock_guard lock(reach_mutex);
    if (unsettled != 0 || entry_changes != s.reach_tag) return false;
    return used.covers(written_by_all());
}

DbResult<> find_reach(Db& db) {
    ConnectionState& s = Connection::state(db);
    auto found = scan_entries(db);
    if (!found) return core::propagate(found);
    s.reach.longest_closed_ms = std::max<std::int64_t>(0, found->longest);
    s.reach.first_open_start = found->first_open;
    s.reach_tag = s.read_tag;
    s.reach_known = true;
    ++s.reach_finds;
    return {};
}

}  // namespace quorvel::db::detail
