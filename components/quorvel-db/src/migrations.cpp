// The schema migrations, compiled in. Their texts are checksummed into the history table, so
// any edit here, even to a comment or a line end, changes what a database has recorded.
#include <string>

#include "quorvel/core/siphash.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db {

namespace {

// The first schema: thirteen tables and seven indexes, all CREATE statements, so
// reconcile_statements would accept it for a replay. Its header comment is cut before splitting
// but still counts in the checksum. heartbeat's primary key with CHECK (id = 1) allows one row at
// most. ix_seg_open and ix_entry_open are partial indexes, so a scan for open segments or unfiled
// entries reads only those rows, not the whole history.
constexpr std::string_view kV1 = R"sql(-- Conventions for every table:
-- Ids are UUID version 7 text: sortable by time, free of collisions across devices.
-- Instants are INTEGER Unix milliseconds in UTC, never local time.
-- Durations of observed activity are INTEGER milliseconds from a monotonic clock, never the
-- difference of two wall-clock readings. Time entries keep whole seconds.
-- tz_name is the IANA zone in force when the row was captured: a local day stays the day it
-- was even after the user travels.
-- Rows the user sees carry created_at, updated_at and deleted_at, and deleting one sets
-- deleted_at. Tables without deleted_at have their rows removed.
-- Observed activity (apps, domains, activity_segments) is written by the agent alone and never
-- edited by the user: it is what happened, as opposed to the user's account in time_entries.
-- Booleans are INTEGER 0 or 1. Local calendar days are TEXT 'YYYY-MM-DD'.

CREATE TABLE clients (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    archived_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER
);

CREATE TABLE projects (
    id TEXT PRIMARY KEY,
    client_id TEXT REFERENCES clients(id),
    name TEXT NOT NULL,
    code TEXT,
    color_index INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'active',
    billable_by_default INTEGER NOT NULL DEFAULT 1,
    rate_cents INTEGER,
    currency TEXT,
    archived_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER
);

CREATE TABLE tasks (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id),
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    estimate_seconds INTEGER,
    archived_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER
);

CREATE TABLE apps (
    id TEXT PRIMARY KEY,
    exe_name TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    publisher TEXT,
    icon_png BLOB,
    category TEXT
);

CREATE TABLE domains (
    id TEXT PRIMARY KEY,
    host TEXT NOT NULL UNIQUE,
    display_name TEXT,
    category TEXT
);

CREATE TABLE activity_segments (
    id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    duration_ms INTEGER,
    tz_name TEXT NOT NULL,
    app_id TEXT REFERENCES apps(id),
    window_title TEXT,
    domain_id TEXT REFERENCES domains(id),
    title_redacted INTEGER NOT NULL DEFAULT 0,
    close_reason TEXT,
    created_at INTEGER NOT NULL
);

CREATE TABLE input_spans (
    id TEXT PRIMARY KEY,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    state TEXT NOT NULL
);

CREATE TABLE time_entries (
    id TEXT PRIMARY KEY,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    duration_seconds INTEGER,
    tz_name TEXT NOT NULL,
    project_id TEXT REFERENCES projects(id),
    task_id TEXT REFERENCES tasks(id),
    description TEXT,
    is_billable INTEGER NOT NULL DEFAULT 0,
    rate_cents INTEGER,
    currency TEXT,
    source TEXT NOT NULL,
    assignment_state TEXT NOT NULL DEFAULT 'unassigned',
    locked_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER
);

-- Provenance, many to many: a split keeps both halves' sources, a merge unites them.
CREATE TABLE time_entry_segments (
    time_entry_id TEXT NOT NULL REFERENCES time_entries(id) ON DELETE CASCADE,
    segment_id TEXT NOT NULL REFERENCES activity_segments(id),
    overlap_seconds INTEGER NOT NULL,
    PRIMARY KEY (time_entry_id, segment_id)
);

-- One row: segments left open by a crash close at the last heartbeat, inventing no time.
CREATE TABLE heartbeat (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    at INTEGER NOT NULL
);

CREATE TABLE tracking_pauses (
    id TEXT PRIMARY KEY,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    reason TEXT
);

CREATE TABLE privacy_exclusions (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    pattern TEXT NOT NULL,
    action TEXT NOT NULL,
    created_at INTEGER NOT NULL
);

CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL
);

CREATE INDEX ix_seg_time ON activity_segments (started_at DESC);
CREATE INDEX ix_seg_app ON activity_segments (app_id, started_at DESC);
CREATE INDEX ix_seg_open ON activity_segments (started_at) WHERE ended_at IS NULL;
CREATE INDEX ix_entry_time ON time_entries (started_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX ix_entry_open ON time_entries (started_at) WHERE project_id IS NULL AND deleted_at IS NULL;
CREATE INDEX ix_entry_proj ON time_entries (project_id, started_at DESC);
CREATE INDEX ix_span_time ON input_spans (started_at DESC);
)sql";

// Five tables and three indexes, all CREATE statements. Its comment lines hold semicolons; they
// are harmless because sql_statement_lines removes each "--" comment before statements_of splits
// at ";". declined_inductions is keyed by the matcher and project together, so storing the same
// pair a second time breaks the key instead of adding a row. ix_rules_enabled covers enabled rules
// only.
constexpr std::string_view kV2 =
    R"sql(-- Rules are approved by the user, always. Their counts never act: the agent never disables a
-- rule on its own; the counts show the user which rule to look at.
-- The learning tables stand apart from observed activity and from time entries, so all of them
-- can be deleted without touching a tracked minute.

CREATE TABLE rules (
    id TEXT PRIMARY KEY,
    matcher_json TEXT NOT NULL,
    project_id TEXT NOT NULL REFERENCES projects(id),
    origin TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    hits INTEGER NOT NULL DEFAULT 0,
    last_hit_at INTEGER,
    created_at INTEGER NOT NULL
);

-- One row per confirmed pair of activity and project; the title is stored raw.
CREATE TABLE classification_examples (
    id TEXT PRIMARY KEY,
    exe_name TEXT NOT NULL,
    window_title TEXT NOT NULL,
    host TEXT,
    project_id TEXT NOT NULL REFERENCES projects(id),
    at INTEGER NOT NULL
);

CREATE TABLE classification_feedback (
    id TEXT PRIMARY KEY,
    method TEXT NOT NULL,
    suggested_project_id TEXT,
    final_project_id TEXT,
    action TEXT NOT NULL,
    created_at INTEGER NOT NULL
);

CREATE TABLE calibration (
    method TEXT PRIMARY KEY,
    shown INTEGER NOT NULL DEFAULT 0,
    accepted INTEGER NOT NULL DEFAULT 0
);

-- A declined proposal is never offered twice.
CREATE TABLE declined_inductions (
    matcher_json TEXT NOT NULL,
    project_id TEXT NOT NULL,
    declined_at INTEGER NOT NULL,
    PRIMARY KEY (matcher_json, project_id)
);

CREATE INDEX ix_examples_at ON classification_examples (at DESC);
CREATE INDEX ix_examples_project ON classification_examples (project_id);
CREATE INDEX ix_rules_enabled ON rules (enabled) WHERE enabled = 1;
)sql";

// Two ALTER statements. SQLite only allows an added NOT NULL column when it has a non-null
// default, so every existing rule gets misses 0 without an UPDATE, and last_miss_at starts NULL.
constexpr std::string_view kV3 = R"sql(-- How often a filing by a rule was corrected.
ALTER TABLE rules ADD COLUMN misses INTEGER NOT NULL DEFAULT 0;
ALTER TABLE rules ADD COLUMN last_miss_at INTEGER;
)sql";

// Adds four columns to time_entries and one to projects, and creates one table and one index. The
// NOT NULL DEFAULT gives every entry already stored sync_state 'pending'. ix_entry_sync covers
// only live, ended entries, so running or deleted entries never appear in its scans.
constexpr std::string_view kV4 =
    R"sql(-- Vorna's own project ids never mix with ours; a mapping is always explicit.
ALTER TABLE projects ADD COLUMN vorna_project_id TEXT;

-- Blocked is Vorna's final answer (most often: already invoiced there), not an error, and is
-- not retried. sync_error keeps Vorna's sentence as received.
ALTER TABLE time_entries ADD COLUMN vorna_entry_id TEXT;
ALTER TABLE time_entries ADD COLUMN sync_state TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE time_entries ADD COLUMN sync_error TEXT;
ALTER TABLE time_entries ADD COLUMN synced_at INTEGER;

-- Vorna's catalogue as last fetched, so a project filed against keeps its name after it goes
-- away there. Ids are opaque: stored and sent back, never parsed.
CREATE TABLE vorna_projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    client TEXT,
    billable INTEGER NOT NULL DEFAULT 0,
    archived INTEGER NOT NULL DEFAULT 0,
    imported_at INTEGER NOT NULL
);

CREATE INDEX ix_entry_sync ON time_entries (sync_state, started_at) WHERE deleted_at IS NULL AND ended_at IS NOT NULL;
)sql";

// Five ALTER statements, one table and two indexes. Existing projects read vorna_phase_required 0,
// and existing entries read a NULL vorna_phase_id. ix_phase_project leads with the project and
// then archived, so the phases of one project, live ones apart from archived ones, are one range
// of the index.
constexpr std::string_view kV5 =
    R"sql(-- Whether Vorna refuses an entry without a phase is read from Vorna's answer, never inferred.
ALTER TABLE projects ADD COLUMN vorna_phase_required INTEGER NOT NULL DEFAULT 0;
ALTER TABLE time_entries ADD COLUMN vorna_phase_id TEXT;

-- Kept so the phase picker works without a network; archived phases stay for their names.
CREATE TABLE vorna_phases (
    id TEXT PRIMARY KEY,
    vorna_project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    billable INTEGER NOT NULL DEFAULT 0,
    archived INTEGER NOT NULL DEFAULT 0,
    imported_at INTEGER NOT NULL
);

CREATE INDEX ix_phase_project ON vorna_phases (vorna_project_id, archived);
CREATE INDEX ix_entry_phase ON time_entries (vorna_phase_id) WHERE deleted_at IS NULL;

ALTER TABLE vorna_projects ADD COLUMN code TEXT;
ALTER TABLE vorna_projects ADD COLUMN phase_required INTEGER NOT NULL DEFAULT 0;
)sql";

// The only text here with a statement that is not CREATE or ALTER, so reconcile_statements refuses
// to replay it. The subquery counts live projects at or before this one in (created_at, id) order,
// itself included, so the count starts at 1 and the swatch at 0. Live projects created at 100, 200
// and 300 get 0, 1 and 2. A ninth live project gets (9 - 1) % 8 = 0 again. Archived and deleted
// rows are neither counted nor changed.
constexpr std::string_view kV6 =
    R"sql(-- Live projects, by creation and then id, take the swatches 0 to 7 in turn; archived and
-- deleted projects keep theirs. A colour is a project's identity: nothing recomputes it later.
UPDATE projects SET color_index = ( SELECT (COUNT(*) - 1) % 8 FROM projects AS earlier WHERE earlier.deleted_at IS NULL AND earlier.archived_at IS NULL AND (earlier.created_at < projects.created_at OR (earlier.created_at = projects.created_at AND earlier.id <= projects.id)) ) WHERE deleted_at IS NULL AND archived_at IS NULL;
)sql";

// Every added column is nullable, so existing rules and entries read NULL, and no UPDATE is needed
// to keep the text to ALTER and CREATE. dismissed_suggestions is keyed by rule and stretch, so
// declining the same stretch of the same rule twice breaks the key instead of adding a row.
// ix_dismissed_time serves reads by start.
constexpr std::string_view kV7 =
    R"sql(-- Only CREATE and ALTER statements from here on, so that a database recorded from another
-- draft of this text can be brought level by replaying it.

-- A rule's period is local dates, both inclusive, so a month stays the same days in any zone.
ALTER TABLE rules ADD COLUMN phase_id TEXT;
ALTER TABLE rules ADD COLUMN active_from TEXT;
ALTER TABLE rules ADD COLUMN active_until TEXT;
ALTER TABLE rules ADD COLUMN updated_at INTEGER;

-- The rule that made an entry, so the entry can grow as the matched work goes on.
ALTER TABLE time_entries ADD COLUMN rule_id TEXT;

-- Suggestions are worked out from the rules on every read; declining one stores the stretch.
CREATE TABLE dismissed_suggestions (
    rule_id TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (rule_id, started_at, ended_at)
);

CREATE INDEX ix_dismissed_time ON dismissed_suggestions (started_at);
)sql";

// One table, two indexes and one column. state defaults to 'open' and minutes to NULL, so a line
// inserted with only its key fields reads as open and not yet counted. ix_line_day leads with the
// day, so one day's lines are a single range. ix_entry_line leaves out entries without a line.
constexpr std::string_view kV8 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- One line at Vorna per project, phase and local day; the detail stays in time_entries.
-- A blocked line is never changed again. A line's project and phase change only while no
-- entry points to it.
CREATE TABLE vorna_lines (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    phase_id TEXT,
    day TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'open',
    error TEXT,
    minutes INTEGER,
    vorna_entry_id TEXT,
    synced_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX ix_line_day ON vorna_lines (day, project_id);

ALTER TABLE time_entries ADD COLUMN vorna_line_id TEXT;

CREATE INDEX ix_entry_line ON time_entries (vorna_line_id) WHERE vorna_line_id IS NOT NULL;
)sql";

// Two tables and one index. calendar_events is keyed by account and event id together, so the same
// event from two accounts makes two rows, while reading an event again under one account breaks
// the key instead of adding a row. read_at is NOT NULL on events but nullable on accounts.
constexpr std::string_view kV9 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- Title, start and end are all that is kept of a calendar; the sign-in lives in the
-- credential store, never here.
CREATE TABLE calendar_accounts (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    address TEXT,
    state TEXT NOT NULL DEFAULT 'connected',
    error TEXT,
    read_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE calendar_events (
    account_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    title TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER NOT NULL,
    read_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, event_id)
);

CREATE INDEX ix_calendar_event_time ON calendar_events (started_at);
)sql";

// A single ALTER, so a replay either adds the column or finds it already there, and skips it as
// such.
constexpr std::string_view kV10 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- Where a title came from when it was not the window's own: 'page', 'selection' or 'screen'.
-- NULL is the window's own title, as in every row written before this.
ALTER TABLE activity_segments ADD COLUMN title_from TEXT;
)sql";

// position and name are nullable, while auto_file is NOT NULL DEFAULT 0. Rules already stored
// therefore read 0 with no UPDATE, which keeps the text replayable.
constexpr std::string_view kV11 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- Of two matching rules the one nearer the top wins. Rules from before this are numbered once
-- at start-up in the order they were already winning. A name is only ever shown.
-- auto_file is never set for rules that existed before this.
ALTER TABLE rules ADD COLUMN position INTEGER;
ALTER TABLE rules ADD COLUMN name TEXT;
ALTER TABLE rules ADD COLUMN auto_file INTEGER NOT NULL DEFAULT 0;
)sql";

// For example, an entry with updated_at 500 and online_at 400 waits. Once online_at reaches 500 it
// waits no more, until the next edit raises updated_at past it.
constexpr std::string_view kV12 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- The updated_at value the portal last received. An entry waits while online_at is NULL or
-- older than updated_at, so no edit needs to know about the portal. NULL for every older
-- entry: an upgrade sends nothing.
ALTER TABLE time_entries ADD COLUMN online_at INTEGER;
)sql";

// AUTOINCREMENT makes SQLite hand out ids above any it has used before, kept in sqlite_sequence,
// so an id is never reused after rows are deleted. assistant_log_by_time serves reads by time.
constexpr std::string_view kV13 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- Every call of an AI assistant, answered or refused, with exactly what went out.
CREATE TABLE assistant_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at INTEGER NOT NULL,
    client TEXT NOT NULL,
    tool TEXT NOT NULL,
    request TEXT NOT NULL,
    outcome TEXT NOT NULL,
    summary TEXT NOT NULL,
    payload TEXT
);

CREATE INDEX assistant_log_by_time ON assistant_log (at);
)sql";

// rule_assistant_edits is keyed by rule_id, so a rule has at most one row: the last assistant that
// touched it. rule_changes has no key beyond its id, so every change adds a row.
// rule_changes_by_time serves reads by time.
constexpr std::string_view kV14 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- Which assistant last added or changed a rule; removed when a person changes it.
CREATE TABLE rule_assistant_edits (
    rule_id TEXT PRIMARY KEY,
    client TEXT NOT NULL,
    at INTEGER NOT NULL
);

-- Every rule change from the portal or an assistant, with the rule before and after, so any
-- of them can be undone. The agent stays the only writer of rules.
CREATE TABLE rule_changes (
    id TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    client TEXT,
    action TEXT NOT NULL,
    rule_id TEXT,
    before_json TEXT,
    after_json TEXT,
    outcome TEXT NOT NULL,
    reason TEXT,
    summary TEXT NOT NULL,
    at INTEGER NOT NULL,
    undone_at INTEGER,
    undoes TEXT
);

CREATE INDEX rule_changes_by_time ON rule_changes (at);
)sql";

// The span indexes sort on ended_at - started_at, so the largest span is the last index entry.
// With a longest closed span of 3600000 ms, no closed row starting before W - 3600000 can reach a
// window starting at W. The nine triggers (three tables, each on insert, update and delete) share
// one upsert. The first change inserts the row with 1, and every later one adds 1. statements_of
// keeps each trigger whole, because its body runs on to the lone "END".
constexpr std::string_view kV15 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- How far back a row overlapping a window can start is read from these by one step down an
-- index, inside the reader's own snapshot: the longest closed entry and segment, and the
-- earliest entry still running. Whoever writes the rows keeps them true.
CREATE INDEX ix_entry_span ON time_entries (ended_at - started_at) WHERE deleted_at IS NULL;
CREATE INDEX ix_entry_running ON time_entries (started_at) WHERE ended_at IS NULL AND deleted_at IS NULL;
CREATE INDEX ix_seg_span ON activity_segments (ended_at - started_at) WHERE ended_at IS NOT NULL;

-- The newest segment of each site, the newest sync, and the entries in one sync state or held by
-- the portal, each found down an index instead of by walking every row.
CREATE INDEX ix_seg_domain ON activity_segments (domain_id, started_at) WHERE domain_id IS NOT NULL;
CREATE INDEX ix_entry_synced ON time_entries (synced_at) WHERE synced_at IS NOT NULL;
CREATE INDEX ix_entry_state ON time_entries (sync_state, started_at) WHERE deleted_at IS NULL;
CREATE INDEX ix_entry_held ON time_entries (online_at) WHERE online_at IS NOT NULL AND deleted_at IS NULL;
-- The Vorna counts of entries still to send hold every confirmed entry of a project never linked
-- to Vorna; this index alone answers them, without reading the entries themselves.
CREATE INDEX ix_entry_pending ON time_entries (sync_state, assignment_state, project_id, vorna_phase_id, vorna_line_id) WHERE deleted_at IS NULL AND ended_at IS NOT NULL;

-- Counts the changes to what filing suggestions are built from (rules, examples, calibration),
-- in the same transaction as the change, whichever program makes it: suggestions built under
-- one count hold for any snapshot that reads the same count.
CREATE TABLE suggestion_input_changes (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    changes INTEGER NOT NULL
);

CREATE TRIGGER rules_inserted AFTER INSERT ON rules BEGIN
    INSERT INTO suggestion_input_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER rules_updated AFTER UPDATE ON rules BEGIN
    INSERT INTO suggestion_input_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER rules_deleted AFTER DELETE ON rules BEGIN
    INSERT INTO suggestion_input_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER classification_examples_inserted AFTER INSERT ON classification_examples BEGIN
    INSERT INTO suggestion_input_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER classification_examples_updated AFTER UPDATE ON classification_examples BEGIN
    INSERT INTO suggestion_input_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER classification_examples_deleted AFTER DELETE ON classification_examples BEGIN
    INSERT INTO suggestion_input_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER calibration_inserted AFTER INSERT ON calibration BEGIN
    INSERT INTO suggestion_input_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER calibration_updated AFTER UPDATE ON calibration BEGIN
    INSERT INTO suggestion_input_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;

CREATE TRIGGER calibration_deleted AFTER DELETE ON calibration BEGIN
    INSERT INTO suggestion_input_changes (id, changes) VALUES (1, 1)
        ON CONFLICT (id) DO UPDATE SET changes = changes + 1;
END;
)sql";

// A partial index, so its size follows the entries that have a phase rather than all entries. Its
// key is the start, so the entries of a window are one range of it.
constexpr std::string_view kV16 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- The phases of the live entries that start in a window, read down the entries that have one:
-- the time index alone holds every entry of the window, and most have no phase.
CREATE INDEX ix_entry_phased ON time_entries (started_at) WHERE vorna_phase_id IS NOT NULL AND deleted_at IS NULL;
)sql";

// A step is started_at >> 31, that is 2147483648 ms. An entry starting at 1700000000000 falls in
// step 791, because 791 × 2147483648 = 1698659565568 and the next step starts 2147483648 ms later.
// The portal update trigger subtracts every old membership and then adds every new one. When
// online_at catches up with updated_at, the entry leaves kind 0 and kind 2 goes down and back up,
// a net change of one count. Portal rows stay at 0, while a vorna group at 0 is deleted. The vorna
// triggers insert a 0 row and then add to it, since that table has no unique index for ON
// CONFLICT. NULL project or line ids are matched with IS, which "=" would not do.
constexpr std::string_view kV17 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- How far back a declined stretch or a calendar event overlapping a window can start: one step
-- down these indexes.
CREATE INDEX ix_dismissed_span ON dismissed_suggestions (ended_at - started_at);
CREATE INDEX ix_calendar_event_span ON calendar_events (ended_at - started_at);

-- The counts of entries the portal and Vorna statuses give, kept as the entries change, in the
-- transaction that changes them: SQLite keeps no counts in its indexes, so a count read from the
-- entries costs as much as the history is long. Each table starts from the entries there are,
-- and the triggers below keep it level with them, whichever program writes.

-- The portal's: kind 0, live entries waiting, by their start in steps of 2^31 ms (about 25 days),
-- so a count from any instant adds whole steps and walks the rest of one step down the index
-- below; kind 1, deleted entries waiting; kind 2, live entries the portal holds.
CREATE TABLE portal_entry_counts AS
    SELECT 0 AS kind, started_at >> 31 AS step, COUNT(*) AS entries FROM time_entries
        WHERE deleted_at IS NULL AND ended_at IS NOT NULL AND assignment_state <> 'suggested' AND (online_at IS NULL OR online_at < updated_at)
        GROUP BY started_at >> 31
    UNION ALL
    SELECT 1, 0, COUNT(*) FROM time_entries
        WHERE deleted_at IS NOT NULL AND online_at IS NOT NULL AND online_at < updated_at
    UNION ALL
    SELECT 2, 0, COUNT(*) FROM time_entries WHERE online_at IS NOT NULL AND deleted_at IS NULL;
CREATE UNIQUE INDEX ix_portal_entry_counts ON portal_entry_counts (kind, step);
CREATE INDEX ix_entry_portal_waiting ON time_entries (started_at) WHERE deleted_at IS NULL AND ended_at IS NOT NULL AND assignment_state <> 'suggested' AND (online_at IS NULL OR online_at < updated_at);

CREATE TRIGGER portal_counts_entry_inserted AFTER INSERT ON time_entries BEGIN
    INSERT INTO portal_entry_counts (kind, step, entries)
        SELECT 0, new.started_at >> 31, 1 WHERE new.deleted_at IS NULL AND new.ended_at IS NOT NULL AND new.assignment_state <> 'suggested' AND (new.online_at IS NULL OR new.online_at < new.updated_at)
        UNION ALL SELECT 1, 0, 1 WHERE new.deleted_at IS NOT NULL AND new.online_at IS NOT NULL AND new.online_at < new.updated_at
        UNION ALL SELECT 2, 0, 1 WHERE new.online_at IS NOT NULL AND new.deleted_at IS NULL
        ON CONFLICT (kind, step) DO UPDATE SET entries = entries + 1;
END;

-- An edit that moves no count (most: every edit moves updated_at) runs nothing.
CREATE TRIGGER portal_counts_entry_updated AFTER UPDATE OF started_at, ended_at, assignment_state, updated_at, deleted_at, online_at ON time_entries
    WHEN (old.deleted_at IS NULL AND old.ended_at IS NOT NULL AND old.assignment_state <> 'suggested' AND (old.online_at IS NULL OR old.online_at < old.updated_at)) IS NOT (new.deleted_at IS NULL AND new.ended_at IS NOT NULL AND new.assignment_state <> 'suggested' AND (new.online_at IS NULL OR new.online_at < new.updated_at))
    OR (old.deleted_at IS NOT NULL AND old.online_at IS NOT NULL AND old.online_at < old.updated_at) IS NOT (new.deleted_at IS NOT NULL AND new.online_at IS NOT NULL AND new.online_at < new.updated_at)
    OR (old.online_at IS NOT NULL AND old.deleted_at IS NULL) IS NOT (new.online_at IS NOT NULL AND new.deleted_at IS NULL)
    OR (old.started_at >> 31) IS NOT (new.started_at >> 31) BEGIN
    UPDATE portal_entry_counts SET entries = entries - 1
        WHERE (kind = 0 AND step = old.started_at >> 31 AND old.deleted_at IS NULL AND old.ended_at IS NOT NULL AND old.assignment_state <> 'suggested' AND (old.online_at IS NULL OR old.online_at < old.updated_at))
        OR (kind = 1 AND step = 0 AND old.deleted_at IS NOT NULL AND old.online_at IS NOT NULL AND old.online_at < old.updated_at)
        OR (kind = 2 AND step = 0 AND old.online_at IS NOT NULL AND old.deleted_at IS NULL);
    INSERT INTO portal_entry_counts (kind, step, entries)
        SELECT 0, new.started_at >> 31, 1 WHERE new.deleted_at IS NULL AND new.ended_at IS NOT NULL AND new.assignment_state <> 'suggested' AND (new.online_at IS NULL OR new.online_at < new.updated_at)
        UNION ALL SELECT 1, 0, 1 WHERE new.deleted_at IS NOT NULL AND new.online_at IS NOT NULL AND new.online_at < new.updated_at
        UNION ALL SELECT 2, 0, 1 WHERE new.online_at IS NOT NULL AND new.deleted_at IS NULL
        ON CONFLICT (kind, step) DO UPDATE SET entries = entries + 1;
END;

CREATE TRIGGER portal_counts_entry_deleted AFTER DELETE ON time_entries BEGIN
    UPDATE portal_entry_counts SET entries = entries - 1
        WHERE (kind = 0 AND step = old.started_at >> 31 AND old.deleted_at IS NULL AND old.ended_at IS NOT NULL AND old.assignment_state <> 'suggested' AND (old.online_at IS NULL OR old.online_at < old.updated_at))
        OR (kind = 1 AND step = 0 AND old.deleted_at IS NOT NULL AND old.online_at IS NOT NULL AND old.online_at < old.updated_at)
        OR (kind = 2 AND step = 0 AND old.online_at IS NOT NULL AND old.deleted_at IS NULL);
END;

-- Vorna's: the entries waiting to be sent (confirmed, ended, live, pending) by project, whether
-- they carry a phase, and line. Whether the project is linked and needs a phase, and whether the
-- line is blocked, are read with the count, so a change there counts at once. A group whose last
-- entry leaves goes, so the groups follow the entries waiting, not every line there ever was.
CREATE TABLE vorna_waiting_counts AS
    SELECT project_id, vorna_phase_id IS NOT NULL AS has_phase, vorna_line_id AS line_id, COUNT(*) AS entries FROM time_entries
        WHERE assignment_state = 'confirmed' AND ended_at IS NOT NULL AND deleted_at IS NULL AND sync_state = 'pending'
        GROUP BY project_id, vorna_phase_id IS NOT NULL, vorna_line_id;
CREATE INDEX ix_vorna_waiting_counts ON vorna_waiting_counts (project_id, line_id, has_phase);

CREATE TRIGGER vorna_counts_entry_inserted AFTER INSERT ON time_entries
    WHEN new.assignment_state = 'confirmed' AND new.ended_at IS NOT NULL AND new.deleted_at IS NULL AND new.sync_state = 'pending' BEGIN
    INSERT INTO vorna_waiting_counts (project_id, has_phase, line_id, entries)
        SELECT new.project_id, new.vorna_phase_id IS NOT NULL, new.vorna_line_id, 0
        WHERE NOT EXISTS (SELECT 1 FROM vorna_waiting_counts WHERE project_id IS new.project_id AND line_id IS new.vorna_line_id AND has_phase = (new.vorna_phase_id IS NOT NULL));
    UPDATE vorna_waiting_counts SET entries = entries + 1
        WHERE project_id IS new.project_id AND line_id IS new.vorna_line_id AND has_phase = (new.vorna_phase_id IS NOT NULL);
END;

-- An entry that stays in its group moves nothing.
CREATE TRIGGER vorna_counts_entry_came AFTER UPDATE OF assignment_state, ended_at, deleted_at, sync_state, project_id, vorna_phase_id, vorna_line_id ON time_entries
    WHEN new.assignment_state = 'confirmed' AND new.ended_at IS NOT NULL AND new.deleted_at IS NULL AND new.sync_state = 'pending'
    AND NOT (old.assignment_state = 'confirmed' AND old.ended_at IS NOT NULL AND old.deleted_at IS NULL AND old.sync_state = 'pending' AND old.project_id IS new.project_id AND old.vorna_line_id IS new.vorna_line_id AND (old.vorna_phase_id IS NULL) = (new.vorna_phase_id IS NULL)) BEGIN
    INSERT INTO vorna_waiting_counts (project_id, has_phase, line_id, entries)
        SELECT new.project_id, new.vorna_phase_id IS NOT NULL, new.vorna_line_id, 0
        WHERE NOT EXISTS (SELECT 1 FROM vorna_waiting_counts WHERE project_id IS new.project_id AND line_id IS new.vorna_line_id AND has_phase = (new.vorna_phase_id IS NOT NULL));
    UPDATE vorna_waiting_counts SET entries = entries + 1
        WHERE project_id IS new.project_id AND line_id IS new.vorna_line_id AND has_phase = (new.vorna_phase_id IS NOT NULL);
END;

CREATE TRIGGER vorna_counts_entry_left AFTER UPDATE OF assignment_state, ended_at, deleted_at, sync_state, project_id, vorna_phase_id, vorna_line_id ON time_entries
    WHEN old.assignment_state = 'confirmed' AND old.ended_at IS NOT NULL AND old.deleted_at IS NULL AND old.sync_state = 'pending'
    AND NOT (new.assignment_state = 'confirmed' AND new.ended_at IS NOT NULL AND new.deleted_at IS NULL AND new.sync_state = 'pending' AND old.project_id IS new.project_id AND old.vorna_line_id IS new.vorna_line_id AND (old.vorna_phase_id IS NULL) = (new.vorna_phase_id IS NULL)) BEGIN
    UPDATE vorna_waiting_counts SET entries = entries - 1
        WHERE project_id IS old.project_id AND line_id IS old.vorna_line_id AND has_phase = (old.vorna_phase_id IS NOT NULL);
    DELETE FROM vorna_waiting_counts
        WHERE project_id IS old.project_id AND line_id IS old.vorna_line_id AND has_phase = (old.vorna_phase_id IS NOT NULL) AND entries = 0;
END;

CREATE TRIGGER vorna_counts_entry_deleted AFTER DELETE ON time_entries
    WHEN old.assignment_state = 'confirmed' AND old.ended_at IS NOT NULL AND old.deleted_at IS NULL AND old.sync_state = 'pending' BEGIN
    UPDATE vorna_waiting_counts SET entries = entries - 1
        WHERE project_id IS old.project_id AND line_id IS old.vorna_line_id AND has_phase = (old.vorna_phase_id IS NOT NULL);
    DELETE FROM vorna_waiting_counts
        WHERE project_id IS old.project_id AND line_id IS old.vorna_line_id AND has_phase = (old.vorna_phase_id IS NOT NULL) AND entries = 0;
END;
)sql";

// Two triggers and no table. The insert trigger upserts row (3, 0). While that row is missing, the
// delete trigger's UPDATE matches nothing, so a delete changes no count.
constexpr std::string_view kV18 =
    R"sql(-- Only CREATE and ALTER statements, so this text can be replayed over an earlier draft.

-- Every entry there is, kept as kind 3 of the portal's counts. A row that another program's
-- REPLACE removes runs no delete trigger, so this count then stays above the entries' own: a
-- look that finds the two equal knows the kept counts level without counting them again. Until
-- the agent first counts the entries after this migration, the row is missing and reads as none.
CREATE TRIGGER entry_total_inserted AFTER INSERT ON time_entries BEGIN
    INSERT INTO portal_entry_counts (kind, step, entries) VALUES (3, 0, 1)
        ON CONFLICT (kind, step) DO UPDATE SET entries = entries + 1;
END;

CREATE TRIGGER entry_total_deleted AFTER DELETE ON time_entries BEGIN
    UPDATE portal_entry_counts SET entries = entries - 1 WHERE kind = 3 AND step = 0;
END;
)sql";

// full_name is "V", the version, "__" and the name, the same shape migrate builds for history rows
// in its messages: make(3, "rule_accuracy", …) gives "V3__rule_accuracy". The eight reserved
// characters are "V", "__" and up to five digits.
Migration make(std::uint32_t version, std::string name, std::string_view sql) {
    Migration m;
    m.version = version;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on the operator+ chain at -O3.
    m.full_name.reserve(name.size() + 8);
    m.full_name += 'V';
    m.full_name += std::to_string(version);
    m.full_name += "__";
    m.full_name += name;
    // Moved only after full_name has been appended from it. Moving it first would append a
    // moved-from string.
    m.name = std::move(name);
    m.sql = sql;
    return m;
}

}  // namespace

// Taken over name, version and text together, so renaming a migration or changing its number
// changes its checksum just as editing its text does. migrate compares it with the history's
// checksum column, and recomputes it over the LF and CRLF forms of sql to tell a line-end
// difference from another draft.
std::string Migration::checksum() const {
    return core::migration_checksum(name, version, sql);
}

// Built once, on the first call, and kept for the rest of the program, so the `const Migration*`
// pointers migrate keeps stay valid. migrate applies and pending_migrations lists in version
// order, re-sorted through a std::map, whatever the order here. The checksum pass walks this
// order. In byte order "_" follows every digit, which also puts "V18__" before "V2__".
const std::vector<Migration>& Db::embedded_migrations() {
    // The order of the file names, which is not the order of the versions.
    static const std::vector<Migration> list = {
        make(10, "title_from", kV10),
        make(11, "rule_order_and_names", kV11),
        make(12, "online_hours", kV12),
        make(13, "assistant_log", kV13),
        make(14, "rules_online", kV14),
        make(15, "reads_bounded", kV15),
        make(16, "entry_phases", kV16),
        make(17, "reads_flat", kV17),
        make(18, "entry_total", kV18),
        make(1, "initial", kV1),  // "V1__" sorts after every "V1x__"
        make(2, "intelligence", kV2),
        make(3, "rule_accuracy", kV3),
        make(4, "vorna", kV4),
        make(5, "vorna_phases", kV5),
        make(6, "project_colours", kV6),
        make(7, "rules_suggestions_exclusions", kV7),
        make(8, "vorna_lines", kV8),
        make(9, "calendars", kV9),
    };
    return list;
}

}  // namespace quorvel::db
