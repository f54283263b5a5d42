/*
 * Builds and holds the agent's shared state around one store: a writer connection behind a lock,
 * an optional pool of reader connections, and settings and flags read once at start. State::create
 * first closes segments a previous run left open, then loads settings, the account, the rule order
 * and privacy exclusions, opens the reader pool, and only then builds the State, so each field is
 * set before any caller sees it. Reads go through read(), which prefers a reader and falls back to
 * the writer. stop_reads and close_store shut the readers before the writer. keep_counts_level
 * brings kept counts level after another program's writes: it counts on a reader and settles under
 * the writer lock.
 */
#include "quorvel/agent/base/state.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <asio/post.hpp>

#include "quorvel/agent/base/stored_rules.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/upkeep.hpp"
#include "quorvel/intelligence/rules.hpp"
#include "quorvel/platform/environment.hpp"

namespace quorvel::agent {

namespace log = core::log;
namespace settings = db::settings;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::state";

// Turns the stored account setting into a SignedInAccount. A missing or empty setting means signed
// out, with no log. Unparseable JSON, or a record without string accountId and email, is logged
// with the reason and also starts signed out, so a damaged setting never stops the start.
std::optional<SignedInAccount> read_account(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return std::nullopt;
    auto parsed = core::json::parse(*stored);
    std::string why;
    if (!parsed) {
        why = parsed.error().text();
    } else if (!parsed->is_object() || !parsed->contains("accountId") ||
               !parsed->contains("email") || !(*parsed)["accountId"].is_string() ||
               !(*parsed)["email"].is_string()) {
        why = "the record lacks accountId or email";
    } else {
        return SignedInAccount{(*parsed)["accountId"].get<std::string>(),
                               (*parsed)["email"].get<std::string>()};
    }
    log::warn(kTarget, "the stored account could not be read; starting signed out", {{"e", why}});
    return std::nullopt;
}

// Numbers rules stored before the list had an order, in the order they used to win.
core::Res<> number_rules(db::Db& db) {
    auto rows = db::rules::all(db);
    if (!rows) return core::propagate(rows);
    // A single row without a position is enough to renumber the whole list. When every row is
    // placed, the function returns before loading any rules, so later starts cost one read.
    const bool any_unplaced =
        std::any_of(rows->begin(), rows->end(), [](const db::RuleRow& r) { return !r.position; });
    if (!any_unplaced) return {};
    auto loaded = classify::try_load_rules(db);
    if (!loaded) return core::propagate(loaded);
    std::vector<intelligence::Rule> rules = std::move(loaded).value();
    // stable_sort keeps load order among rules that legacy_order treats as equal, so ties are
    // numbered in the order they were stored.
    std::stable_sort(rules.begin(), rules.end(), intelligence::rules::legacy_order);
    std::vector<std::string> ids;
    for (const auto& r : rules)
        ids.push_back(r.id);
    // try_load_rules drops rows whose matcher cannot be parsed. Appending those ids after the
    // sorted ones still gives every row a place, at the end. Example: rows A, B, C with B
    // unparseable and legacy order C before A give ids C, A, B.
    for (const auto& row : *rows) {
        if (std::find(ids.begin(), ids.end(), row.id) == ids.end()) ids.push_back(row.id);
    }
    auto placed = db::rules::place_unplaced_rules(db, ids);
    if (!placed) return core::propagate(placed);
    log::info("quorvel_agent::classify", "numbered rules written before the list had an order",
              {{"placed", *placed}});
    return {};
}

}  // namespace

State::State(db::Db db, StateOptions options)
    : store(StorePart{std::move(db), std::nullopt, {}}),
      capture(options.clock->now_ms()),
      clock_(options.clock),
      random_(options.random),
      capture_epoch_(options.clock->mono_now()),
      started_ms_(options.clock->now_ms()) {
    // The lock wait is taken from the writer once, so end_store_waits can cut waits short later
    // without taking the store lock.
    store_wait_ = store.lock()->db.lock_wait();
    // If the executable's path or its write time cannot be read, program_written_ms_ is left unset
    // here.
    if (const auto exe = platform::environment::current_exe()) {
        program_written_ms_ = file_written_ms(*exe);
    }
}

// Converts the file's last write time to Unix milliseconds through file_clock::to_sys. An error,
// or a time before 1970, yields nothing, so callers never see a negative stamp.
std::optional<std::int64_t> file_written_ms(const std::filesystem::path& file) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::file_clock::to_sys(written);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    if (ms < 0) return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

core::Res<std::shared_ptr<State>> State::create(db::Db db, StateOptions options) {
    // prev holds no time when no heartbeat was ever stored; close_open_segments receives it as it
    // is.
    auto prev = db::activity::heartbeat_at(db);
    if (!prev) return core::propagate(prev);
    auto closed = db::activity::close_open_segments(db, *prev);
    if (!closed) return core::propagate(closed);
    // Logs only when something was closed, and writes "none" as the time when there was no
    // heartbeat.
    if (*closed > 0) {
        if (*prev) {
            log::warn(kTarget, "recovered segments left open by a previous run",
                      {{"closed", *closed}, {"at", **prev}});
        } else {
            log::warn(kTarget, "recovered segments left open by a previous run",
                      {{"closed", *closed}, {"at", "none"}});
        }
    }
    auto mode = db::settings::get(db, settings::kTrackingMode);
    if (!mode) return core::propagate(mode);
    auto stored_account = db::settings::get(db, settings::kAccount);
    if (!stored_account) return core::propagate(stored_account);
    auto account = read_account(*stored_account);
    auto auto_accept = settings::switch_on(db, settings::kRulesAutoAccept);
    if (!auto_accept) return core::propagate(auto_accept);
    auto auto_sync = settings::switch_on(db, settings::kVornaAutoSync);
    if (!auto_sync) return core::propagate(auto_sync);
    auto screen = settings::switch_on(db, settings::kCaptureScreenText);
    if (!screen) return core::propagate(screen);
    auto icons = db::settings::get(db, settings::kAppsIconsVersion);
    if (!icons) return core::propagate(icons);
    // A missing version setting, or one that differs from kIconsVersion, clears the stored icons
    // and records the current version. The clearing therefore happens once per version change.
    if (icons->value_or("") != settings::kIconsVersion || !*icons) {
        auto cleared = db::activity::clear_app_icons(db);
        if (!cleared) return core::propagate(cleared);
        auto put = db::settings::put(db, settings::kAppsIconsVersion, settings::kIconsVersion);
        if (!put) return core::propagate(put);
        log::info(kTarget, "app icons will be fetched again", {{"cleared", *cleared}});
    }
    // Numbering runs before the State exists, so the rule list already has an order by the time
    // anything classifies.
    if (auto numbered = number_rules(db); !numbered) return core::propagate(numbered);
    auto exclusion_rows = db::activity::privacy_exclusions(db);
    if (!exclusion_rows) return core::propagate(exclusion_rows);

    // Reads run beside the writer on connections of their own. A store they cannot read beside
    // (or a check that fails) is read on the writer, under its lock.
    std::unique_ptr<db::ReaderPool> readers;
    // The pool is sized by store_readers. If it fails to open, the failure is only logged:
    // readers_ stays null and every read() then goes through the writer.
    if (auto pool = db::ReaderPool::open(db, store_readers()); pool) {
        readers = std::move(pool).value();
    } else {
        log::warn(kTarget,
                  "reads will wait for the writer: the store could not be checked for readers",
                  {{"e", pool.error().text()}});
    }

    if (!options.time_zone) {
        log::warn(kTarget, "this platform would not name its time zone; recording entries as UTC");
    }
    // readers_, prev_heartbeat_ and the flags are set after make_shared but before the pointer is
    // returned, so no other thread sees them change.
    auto state = std::make_shared<State>(std::move(db), options);
    state->readers_ = std::move(readers);
    state->prev_heartbeat_ = *prev;
    state->tz_name_ = options.time_zone.value_or("UTC");
    state->tracking.manual_mode.set(settings::is_manual_mode(*mode));
    state->signin.account.set(std::move(account));
    state->rules.auto_accept.set(*auto_accept);
    state->vorna.auto_sync.set(*auto_sync);
    state->capture.screen_text.set(*screen);
    state->capture.exclusions.set(compile_exclusions(*exclusion_rows));
    // What another program may have written while no agent ran is looked at by the first read
    // of the counts, on a reader: the start does not wait for it.
    return state;
}

// Example: 4 cores give clamp(4, 2, 8) = 4 reads and clamp(2, 1, 4) = 2 scans. One core gives 2
// and 1, and 32 cores give 8 and 4. hardware_concurrency may report 0; the max turns that into 1.
ReadThreads read_threads() {
    // More than this only wait on one store. A reader for each core: with half of them, sixteen
    // clients of day views got half the answers a second at the same CPU each.
    constexpr unsigned kMostReads = 8;
    constexpr unsigned kMostScans = 4;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return ReadThreads{std::clamp(cores, 2u, kMostReads), std::clamp(cores / 2, 1u, kMostScans)};
}

// One connection for each read and scan thread, plus two more. With 4 cores this is 4 + 2 + 2 = 8.
std::size_t store_readers() {
    const ReadThreads threads = read_threads();
    return std::size_t{threads.reads} + threads.scans + 2;
}

void State::end_store_waits(std::chrono::steady_clock::time_point by) {
    if (store_wait_) store_wait_->end_by(by);
}

// The flag is set before the interrupt, so a read that fails because of it sees store_stopping()
// and returns closed, or stays silent in count_off, instead of logging a failure.
void State::stop_reads() {
    store_stopping_ = true;
    if (readers_) readers_->interrupt();
}

db::LogAtClose State::close_store(std::chrono::steady_clock::time_point fold_by) {
    stop_reads();
    // The readers first: a read under way may yet wait for the writer, never the other way.
    if (readers_) readers_->close();
    // Taking the writer lock waits for any read that fell back to the writer, because such a read
    // holds this lock.
    auto held = store.lock();
    // Moved out, the writer closes here and leaves no store behind.
    db::Db closing = std::move(held->db);
    // The counts code checks db.file() and returns at once for a closed store, so calls that
    // arrive after this find nothing to do.
    return closing.close_by(fold_by);
}

void State::look_at_store_file() {
    // try_lock skips the look when the writer is busy rather than waiting for it.
    if (auto held = store.try_lock()) (*held)->db.look_at_file();
}

void State::release_store_memory() {
    if (readers_) readers_->release_memory();
    // Readers release first. The writer's cache release waits for the store lock.
    db::upkeep::release_cache(store.lock()->db);
}

// Milliseconds on the monotonic clock since construction, offset by kCaptureClockFrom. Changes to
// the wall clock do not move it.
std::uint64_t State::capture_clock() const {
    // The idle clock counts at most 2^32 ms back.
    return kCaptureClockFrom + core::ms_since(capture_epoch_, clock_->mono_now());
}

std::string State::new_id() {
    // Each call builds a fresh IdSource over the shared clock and random source. The lock keeps
    // concurrent callers from drawing from them at the same moment.
    std::lock_guard g(id_lock_);
    return core::IdSource(*clock_, *random_).next();
}

// Order matters: the stop check, then a reader, then the stop check again, because a reader may
// fail only because stop_reads interrupted it. Any other reader failure is logged, and the read
// then blocks on the writer lock.
StoreRead State::read() {
    // A read begun once the store stops would hold its close up, on a reader or the writer.
    if (store_stopping()) return StoreRead::closed();
    if (readers_) {
        auto read = readers_->begin();
        if (read) return StoreRead(std::move(read).value());
        if (store_stopping()) return StoreRead::closed();
        log::warn(kTarget, "a reader could not begin; reading on the writer",
                  {{"e", read.error().text()}});
    }
    return StoreRead(store.lock());
}

namespace {

void warn_not_counted(const db::DbError& e) {
    log::warn(kTarget,
              "could not count the entries waiting for the portal and Vorna again after another "
              "program's change",
              {{"e", e.text()}});
}

// What brings the counts level, counted on a reader, the writer free meanwhile; none after a
// failure, or when a stop under way interrupted the read (nothing to say then).
std::optional<db::CountsCorrection> count_off(State& state, db::ReaderPool& readers) {
    // The lambda is invoked at once, so a failed begin and a failed correction leave through one
    // error path.
    auto off = [&]() -> db::DbResult<db::CountsCorrection> {
        auto read = readers.begin();
        if (!read) return core::propagate(read);
        return db::KeptCounts::correction(read->db());
    }();
    if (!off) {
        // During a stop, the interrupt is the expected cause of failure, so nothing is logged.
        if (!state.store_stopping()) warn_not_counted(off.error());
        return std::nullopt;
    }
    return std::move(off).value();
}

void settle(StorePart& store, const db::KeptCounts::Due& due, const db::CountsCorrection& off) {
    if (!store.db.file()) return;
    // settle_now applies the correction counted off the writer against the Due taken by the
    // earlier look.
    if (auto settled = store.counts.settle_now(store.db, due, off); !settled) {
        warn_not_counted(settled.error());
    }
}

}  // namespace

void State::keep_counts_level() {
    // A read waits neither for the writer nor for another program's write lock: either leaves
    // the look to the next read.
    db::KeptCounts::Due due;
    {
        // If another thread holds the writer, this look is skipped and left to the next call.
        auto held = store.try_lock();
        if (!held || !(*held)->db.file()) return;
        if (!readers_) {
            // Without readers, keep_level_now counts on the writer itself while this thread holds
            // its lock.
            if (auto kept = (*held)->counts.keep_level_now((*held)->db); !kept) {
                warn_not_counted(kept.error());
            }
            return;
        }
        auto looked = (*held)->counts.look((*held)->db);
        if (!looked) return warn_not_counted(looked.error());
        // An empty look means nothing needs counting.
        if (!*looked) return;
        due = **looked;
    }
    // A first look, or a runtime with no executors yet, is counted inline through count_level.
    // Other looks are posted to the blocking pool.
    const auto executors = due.first ? std::optional<Executors>() : runtime.executors.get();
    if (!executors) return count_level(due);
    // One count at a time: one under way settles as of its own look, and the next look after
    // it finds the commits it did not cover.
    if (counting_.exchange(true)) return;
    const std::weak_ptr<State> weak = weak_from_this();
    // weak_from_this is expired when no shared_ptr owns this State. The count then runs inline,
    // and the flag is cleared by hand.
    if (weak.expired()) {
        count_level(due);
        counting_ = false;
        return;
    }
    // The task captures only a weak pointer, so a queued count does not keep the State alive. If
    // the State is gone, the task does nothing.
    asio::post(executors->blocking, [weak, due] {
        auto self = weak.lock();
        if (!self) return;
        // On the pool the count waits for the writer to settle: left to the next look, it would
        // be counted again, and reads that look in a row hold the writer often.
        if (auto off = count_off(*self, *self->readers_)) settle(*self->store.lock(), due, *off);
        self->counting_ = false;
    });
}

void State::count_level(const db::KeptCounts::Due& due) {
    // readers_ is non-null here: without readers, keep_counts_level returned before reaching this
    // point.
    auto off = count_off(*this, *readers_);
    if (!off) return;
    auto held = store.try_lock();
    if (held) settle(**held, due, *off);
}

void State::keep_counts_level(StorePart& store) {
    // A closed store, or one no other program can open.
    if (!store.db.file()) return;
    // This overload is for callers that already hold the StorePart, and it calls keep_level rather
    // than keep_level_now.
    if (auto kept = store.counts.keep_level(store.db); !kept) warn_not_counted(kept.error());
}

std::optional<std::int64_t> State::open_segment_start() {
    // The segmenter stays locked while the open segment is read, so the segment cannot close
    // between the check and the read.
    auto seg = capture.segmenter.lock();
    if (!seg->open()) return std::nullopt;
    return seg->open()->started_at;
}

bool State::is_recording() {
    // Recording requires both that tracking is not paused and that manual mode is off.
    if (tracking.paused.get()) return false;
    return !tracking.manual_mode.get();
}

// The setting is written first. If that write fails, nothing in memory changes. Signing out stores
// empty text, which read_account treats as signed out.
core::Res<> State::set_account(std::optional<SignedInAccount> account) {
    std::string text;
    if (account) {
        core::json::Ordered record;
        record["accountId"] = account->account_id;
        record["email"] = account->email;
        text = core::json::dump(record);
    }
    {
        auto s = store.lock();
        auto put = db::settings::put(s->db, settings::kAccount, text);
        if (!put) return core::propagate(put);
    }
    {
        auto since = signin.signed_in_at.lock();
        if (account) {
            // signed_in_at is set only when it is empty, so changing from one account to another
            // keeps the first sign-in time. Signing out clears it.
            if (!*since) *since = now_ms();
        } else {
            since->reset();
        }
    }
    const bool signed_in = account.has_value();
    signin.account.set(std::move(account));
    log::info(kTarget, "account changed", {{"signed_in", signed_in}});
    return {};
}

// Rows with an unknown kind are skipped without a log. Patterns that fail to compile are logged by
// id and skipped, so one bad row never empties the list.
std::vector<capture::Exclusion> compile_exclusions(const std::vector<db::ExclusionRow>& rows) {
    std::vector<capture::Exclusion> out;
    for (const auto& row : rows) {
        auto kind = capture::exclusion::parse_kind(row.kind);
        if (!kind) continue;
        auto compiled = capture::Exclusion::compile(*kind, row.pattern);
        if (!compiled) {
            log::warn(kTarget, "an exclusion could not be read; ignored", {{"id", row.id}});
            continue;
        }
        out.push_back(std::move(*compiled));
    }
    return out;
}

db::DbResult<> State::reload_exclusions() {
    std::vector<db::ExclusionRow> rows;
    {
        auto s = store.lock();
        auto read = db::activity::privacy_exclusions(s->db);
        if (!read) return core::propagate(read);
        // The rows are read under the writer lock and compiled after the lock is released, so
        // compiling does not hold up the writer.
        rows = std::move(read).value();
    }
    capture.exclusions.set(compile_exclusions(rows));
    return {};
}

void State::queue_notification(Notification n) {
    log::info(kTarget, "notification queued", {{"title", n.title}});
    tray.notifications.lock()->push_back(std::move(n));
    // The notification is queued before the wake, so the woken tray finds it in the queue.
    tray_changed();
}

void State::tray_changed() {
    // Does nothing when no wake callback has been set.
    if (auto wake = tray.wake.get()) wake();
}

std::vector<Notification> State::take_notifications() {
    // The copy and the clear happen under one lock, so a notification queued at the same time is
    // either taken here or left for the next call, never lost.
    auto q = tray.notifications.lock();
    std::vector<Notification> out(q->begin(), q->end());
    q->clear();
    return out;
}

db::DbResult<std::optional<RunningTimer>> State::running_timer() {
    auto r = read();
    auto row = db::entries::running_timer(r.db());
    if (!row) return core::propagate(row);
    // An empty row means no timer is running, which is an empty optional rather than an error.
    if (!*row) return std::optional<RunningTimer>();
    return std::optional<RunningTimer>(
        RunningTimer{(*row)->id, (*row)->started_at, (*row)->project_id});
}

Project Project::from_row(const db::ProjectRow& row, const std::vector<db::VornaPhaseRow>& phases) {
    Project p{row.id,
              row.client_id,
              row.name,
              row.code,
              row.color_index,
              row.billable_by_default != 0,
              row.rate_cents,
              row.vorna_phase_required != 0,
              {}};
    // Only projects linked to a Vorna project get phases, and only the unarchived phases of that
    // project. Integer flags count as true when nonzero.
    if (row.vorna_project_id) {
        for (const auto& ph : phases) {
            if (ph.archived == 0 && ph.vorna_project_id == *row.vorna_project_id) {
                p.phases.push_back(ProjectPhase{ph.id, ph.name});
            }
        }
    }
    return p;
}

db::DbResult<std::vector<Project>> State::projects() {
    auto r = read();
    return projects(r.db());
}

db::DbResult<std::vector<Project>> State::projects(db::Db& db) {
    // All phases are loaded once and filtered for each project, rather than queried per project.
    auto phases = db::vorna::vorna_phases(db);
    if (!phases) return core::propagate(phases);
    auto rows = db::projects::all(db, false);
    if (!rows) return core::propagate(rows);
    std::vector<Project> out;
    for (const auto& row : *rows)
        out.push_back(Project::from_row(row, *phases));
    return out;
}

db::DbResult<> State::touch_heartbeat() {
    auto s = store.lock();
    // The time written here is what the next start reads as prev in create.
    return db::activity::touch_heartbeat(s->db, now_ms());
}

}  // namespace quorvel::agent
