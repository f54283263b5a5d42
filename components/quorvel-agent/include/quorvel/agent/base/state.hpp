#pragma once
// The one object every task of the agent shares: an aggregate of parts, each owned by the module
// that uses it. Every locked value has its own lock; a path that needs the store and another
// value takes the store first, and no path holds two other values at once (the capture loop
// takes the input timeline before the segmenter).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "quorvel/agent/base/locked.hpp"
#include "quorvel/agent/base/services.hpp"
#include "quorvel/calendar/loopback.hpp"
#include "quorvel/capture/exclusion.hpp"
#include "quorvel/capture/input.hpp"
#include "quorvel/capture/records.hpp"
#include "quorvel/capture/segment.hpp"
#include "quorvel/core/clock.hpp"
#include "quorvel/core/ids.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/kept_counts.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/readers.hpp"
#include "quorvel/db/vorna.hpp"
#include "quorvel/intelligence/features.hpp"
#include "quorvel/intelligence/rules.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::agent {

// What the timeline operations of State answer (capture/state_timeline.hpp).
struct Block;
struct EntryInWindow;
struct Gap;
struct SuggestionInputs;

struct Notification {
    std::string title;
    std::string body;
    friend bool operator==(const Notification&, const Notification&) = default;
};

struct RunningTimer {
    std::string id;
    std::int64_t started_at = 0;
    std::optional<std::string> project_id;
};

struct ProjectPhase {
    std::string id;
    std::string name;
};

struct Project {
    std::string id;
    std::optional<std::string> client_id;
    std::string name;
    std::optional<std::string> code;
    std::int64_t color_index = 0;
    bool billable_by_default = false;
    std::optional<std::int64_t> rate_cents;
    bool vorna_phase_required = false;
    std::vector<ProjectPhase> phases;

    static Project from_row(const db::ProjectRow& row,
                            const std::vector<db::VornaPhaseRow>& phases);
};

struct VornaSyncStatus {
    std::optional<std::int64_t> last_run_at;
    std::optional<std::int64_t> last_import_at;
    std::optional<std::int64_t> retry_at;
    std::optional<std::string> stop_note;
    std::optional<std::string> last_note;
};

struct OnlineSendStatus {
    std::optional<std::int64_t> back_off_until;
    std::optional<std::string> note;
};

struct RulesOnlineStatus {
    std::optional<std::string> failure;
    std::optional<std::int64_t> retry_at;
    std::optional<std::string> note;
    std::int64_t last_round_at = 0;
    std::int64_t last_change_at = 0;
};

// One calendar connection attempt: waiting, done with the account id, or failed with a sentence.
using CalendarFlow = ::quorvel::calendar::ConnectFlow;

// The store connection together with where the open segment's row in it begins, which the
// capture loop's flush keeps beside what it writes (capture/flush.hpp).
struct StorePart {
    db::Db db;
    std::optional<std::int64_t> open_row_since;
    // When the writer last found the portal's and Vorna's counts level (db/kept_counts.hpp).
    db::KeptCounts counts;
};

// The threads that read the store for requests, sized to the machine's cores: `reads` for what
// a person waits on (short reads and a day's or a week's model), `scans` apart for the whole
// history, the exports and the integrity check, so those never hold up a view. Both are bounded
// for one person's agent.
struct ReadThreads {
    unsigned reads = 2;
    unsigned scans = 1;
};
ReadThreads read_threads();
// Reader connections State keeps beside the writer: one for each thread of the two lanes and two
// for the reads of the writer's thread and the tasks, so a view never waits for a connection an
// export holds; each is opened when first needed.
std::size_t store_readers();

// A read of the store: one read transaction on a free reader connection, so every read through
// it sees the same state of the store, and neither the writer nor other reads wait for it. Where
// the store has no readers (not a file in WAL mode, or a reader would not open) it is the writer
// under its lock, which gives the same one state. Once the store stops it is no store at all:
// every read fails as closed. Ends when dropped.
class StoreRead {
  public:
    explicit StoreRead(db::ReadTransaction read) : read_(std::move(read)) {}
    explicit StoreRead(Locked<StorePart>::Guard writer) : writer_(std::move(writer)) {}
    static StoreRead closed() { return StoreRead(); }
    db::Db& db() {
        if (read_) return read_->db();
        return writer_ ? (*writer_)->db : none_;
    }
    // Whether this read holds the writer's lock.
    bool on_writer() const { return writer_.has_value(); }

  private:
    StoreRead() = default;
    std::optional<db::ReadTransaction> read_;
    std::optional<Locked<StorePart>::Guard> writer_;
    db::Db none_ = db::Db::none();
};

// The capture loop's: the segmenter, the input timeline, the loaded "Don't track" list and the
// screen-text switch.
struct CapturePart {
    explicit CapturePart(std::int64_t now) : timeline(now) {}
    Locked<capture::Segmenter> segmenter;
    Locked<capture::InputTimeline> timeline;
    Locked<std::vector<capture::Exclusion>> exclusions;
    Locked<bool> screen_text{false};
};

// The tracking methods': pause and manual mode.
struct TrackingPart {
    Locked<bool> paused{false};
    Locked<bool> manual_mode{false};
};

// Sign-in's: the signed-in account, since when, and the sign-in connection.
struct SigninPart {
    Locked<std::optional<SignedInAccount>> account;
    Locked<std::optional<std::int64_t>> signed_in_at;
    Locked<std::shared_ptr<Issuer>> issuer;
};

// The portal's: its connection, the automatic send's status and the guard of one round at a
// time.
struct OnlinePart {
    Locked<std::shared_ptr<Portal>> portal;
    Locked<OnlineSendStatus> status;
    std::mutex round_lock;
};

// The Vorna sync's: its connection, status, switch and the guard of one sync at a time.
struct VornaPart {
    Locked<std::shared_ptr<VornaApi>> api;
    Locked<VornaSyncStatus> status;
    Locked<bool> auto_sync{false};
    std::mutex sync_lock;
};

// The rules': the auto-accept switch and the status of the rules round with the portal.
struct RulesPart {
    Locked<bool> auto_accept{false};
    Locked<RulesOnlineStatus> status;
    // The compiled rules and the ranking of earlier filings, with the store's count of changes
    // to what they are built from in the snapshot they were built from
    // (State::suggestion_inputs).
    struct Kept {
        std::shared_ptr<const SuggestionInputs> inputs;
        std::int64_t version = 0;
    };
    Locked<Kept> suggestion_inputs;
    // How often they were built; tests read it.
    std::atomic<std::uint64_t> suggestion_builds{0};
};

// The calendars': the provider connection, the connections under way and the tokens read.
// `accounts_lock` orders what a read or a sign-in keeps of an account (its sign-in and its
// token) with a disconnect that removes it; it is taken before any other lock.
struct CalendarPart {
    Locked<std::shared_ptr<CalendarProvider>> provider;
    Locked<std::map<std::string, CalendarFlow>> flows;
    Locked<std::map<std::string, std::pair<std::string, std::int64_t>>> tokens;
    std::mutex accounts_lock;
    Locked<std::size_t> sign_ins{0};  // sign-ins under way
};

// Where a method starts work that outlives its answer: the runtime's executor, on which tasks
// run, and the pool for their blocking steps.
struct Executors {
    asio::any_io_executor tasks;
    asio::any_io_executor blocking;
};

// The runtime's: its executors, handed over by start-up before anything is served; none until
// then.
struct RuntimePart {
    Locked<std::optional<Executors>> executors;
};

// What start-up hands over from the platform.
struct HostPart {
    Locked<std::shared_ptr<platform::Autostart>> autostart;
    Locked<std::shared_ptr<platform::CredentialStore>> credentials;
    // When the user logged on to this session (Unix ms); unset or none when unknown.
    Locked<std::function<std::optional<std::int64_t>()>> session_logon;
    // The data folder this agent serves, absolute; empty where none was handed over.
    Locked<std::filesystem::path> data_dir;
};

// The tray loop's: the notifications waiting to be shown.
struct TrayPart {
    Locked<std::deque<Notification>> notifications;
    // Wakes a tray loop that waits for a change; unset while none waits.
    Locked<std::function<void()>> wake;
};

// The exports': the size of the last text written as its rows were read. The next starts with
// that much room, so a year's text is not copied each time it outgrows its room.
struct ExportsPart {
    std::atomic<std::size_t> csv_room{0};
};

// What State is built with besides the store.
struct StateOptions {
    const core::Clock* clock = &core::system_clock();
    core::RandomSource* random = &core::system_random();
    // The platform's IANA zone name; none records "UTC".
    std::optional<std::string> time_zone;
};

class State : public std::enable_shared_from_this<State> {
  public:
    // Recovers what a previous run left open, reads the switches and numbers unordered rules.
    static core::Res<std::shared_ptr<State>> create(db::Db store, StateOptions options = {});

    // --- plain parts ---
    std::optional<std::int64_t> prev_heartbeat() const { return prev_heartbeat_; }
    const std::string& device_id() const { return device_id_; }
    const std::string& time_zone_name() const { return tz_name_; }
    std::int64_t started_ms() const { return started_ms_; }
    // When the running program's file was last written (Unix ms), read once at start; none
    // when it cannot be read.
    std::optional<std::int64_t> program_written_ms() const { return program_written_ms_; }
    std::int64_t now_ms() const { return clock_->now_ms(); }
    // The capture loop's monotonic clock: milliseconds since State was built, counted from
    // `kCaptureClockFrom`, so that an input the idle clock reports from before the start has a
    // place on it too.
    std::uint64_t capture_clock() const;
    static constexpr std::uint64_t kCaptureClockFrom = std::uint64_t{1} << 32;
    std::string new_id();

    // --- parts ---
    // The writer: every write, in its order, and the capture loop's flush.
    Locked<StorePart> store;
    CapturePart capture;
    TrackingPart tracking;
    SigninPart signin;
    OnlinePart online;
    VornaPart vorna;
    RulesPart rules;
    CalendarPart calendar;
    HostPart host;
    TrayPart tray;
    RuntimePart runtime;
    ExportsPart exports;

    // --- operations ---
    // A read of the store in one read transaction; see StoreRead. A method that only reads takes
    // one for all it reads; one that writes keeps the writer for what must be consistent.
    StoreRead read();
    // Before the portal's or Vorna's counts are read: when another program has written the store
    // since the writer last looked, the counts are checked against the entries and corrected
    // (db::KeptCounts). The first is a read's: it counts on a reader, never holding the writer,
    // and waits neither for the writer nor for another program's write lock; while either is
    // held the counts are read as kept, for the next look to count. Its first look since the
    // start counts before the read goes on, so the first status finds the counts level with
    // what was written while no agent ran; after that, a look that finds another program's
    // commit leaves the count to the blocking pool, one at a time, and the read goes on with
    // the counts as kept until it settles: beside a program that commits every moment, no
    // status waits for a count (one without the runtime's executors counts as the first). The
    // second is for a caller that holds the writer, and finds them level once it returns. A
    // failure is logged, and the counts are read as they are kept.
    void keep_counts_level();
    static void keep_counts_level(StorePart& store);
    std::optional<std::int64_t> open_segment_start();
    bool auto_accept() { return rules.auto_accept.get(); }
    bool vorna_auto_sync() { return vorna.auto_sync.get(); }
    bool screen_text() { return capture.screen_text.get(); }
    bool manual_mode() { return tracking.manual_mode.get(); }
    bool is_paused() { return tracking.paused.get(); }
    bool is_recording();
    std::optional<SignedInAccount> account() { return signin.account.get(); }
    // The portal and the credential store, taken out so no lock is held while they work.
    std::shared_ptr<Portal> portal() { return online.portal.get(); }
    std::shared_ptr<platform::CredentialStore> secret_store() { return host.credentials.get(); }
    core::Res<> set_account(std::optional<SignedInAccount> account);
    db::DbResult<> reload_exclusions();
    void queue_notification(Notification n);
    // What the tray shows may have changed: a notification queued, pause or manual mode
    // switched.
    void tray_changed();
    std::vector<Notification> take_notifications();
    db::DbResult<std::optional<RunningTimer>> running_timer();
    db::DbResult<std::vector<Project>> projects();
    // The same within a read the caller holds.
    static db::DbResult<std::vector<Project>> projects(db::Db& db);

    // --- timeline operations: defined in capture/state_timeline.cpp, beside the day model and
    // the suggester they call; their records are declared in capture/state_timeline.hpp ---
    // The blocks of [from, to) with their filing suggestions.
    db::DbResult<std::vector<Block>> suggested_blocks(std::int64_t from, std::int64_t to);
    // The compiled rules and the ranking index as `read`'s snapshot holds them: the kept ones
    // while no store function changed rules, examples, feedback or calibration since, else built
    // from `read`. Begins the read's snapshot.
    db::DbResult<std::shared_ptr<const SuggestionInputs>> suggestion_inputs(StoreRead& read);
    // The live entries that start in [from, to), by start: the window owns their whole time.
    db::DbResult<std::vector<EntryInWindow>> entries_in(std::int64_t from, std::int64_t to);
    // The live entries that reach into [from, to) (a running one from its start on), by start:
    // what covers the window's time, also when begun the day before.
    db::DbResult<std::vector<db::EntryRow>> entries_covering(std::int64_t from, std::int64_t to);
    // The parts of the blocks that no entry covers (a running one up to now), a minute or
    // longer, in block order.
    db::DbResult<std::vector<Gap>> gaps(std::int64_t from, std::int64_t to);
    // Teaches the suggester a filing: one example per program, title and host, and with a
    // method, the feedback row and its calibration count; all of it or nothing.
    db::DbResult<> record_feedback(std::string_view exe, std::string_view title,
                                   const std::optional<std::string>& web_host,
                                   std::string_view project_id,
                                   const std::optional<std::string>& suggested_project_id,
                                   std::optional<intelligence::SuggestionMethod> method);
    // The same on the store the caller holds, inside the caller's transaction.
    db::DbResult<> record_feedback(db::Db& db, std::string_view exe, std::string_view title,
                                   const std::optional<std::string>& web_host,
                                   std::string_view project_id,
                                   const std::optional<std::string>& suggested_project_id,
                                   std::optional<intelligence::SuggestionMethod> method);
    // How many segment groups of [from, to) a rule with this matcher and period would match.
    db::DbResult<std::uint64_t> rule_matches_today(const intelligence::Matcher& matcher,
                                                   const intelligence::Period& period,
                                                   std::int64_t from, std::int64_t to);

    // Writes the heartbeat row.
    db::DbResult<> touch_heartbeat();
    // The writer's look at its file between writes (db::Db::look_at_file), when no write holds
    // the store; a write makes the same look at its commit.
    void look_at_store_file();
    // The store's part of the stop (runtime/stop.hpp), in its order. From `by` on no write waits
    // any longer for another program's lock. Then no read begins, and those under way are
    // interrupted. Then the store closes: once the reads under way have ended, and after the
    // write under way, the readers, then the writer, the last connection, which folds the
    // write-ahead log into the file and removes it, unless that could not end by `fold_by`: then
    // the log stays beside the file for the next start to fold in. Any thread may call them; a
    // store function called afterwards fails as "the store is closed".
    void end_store_waits(std::chrono::steady_clock::time_point by);
    void stop_reads();
    bool store_stopping() const { return store_stopping_.load(std::memory_order_relaxed); }
    db::LogAtClose close_store(std::chrono::steady_clock::time_point fold_by);
    // After a burst of requests: the store's connections give back the pages they keep cached.
    void release_store_memory();

    State(db::Db store, StateOptions options);

  private:
    // The count a look found due, on a reader, and its correction applied when still due.
    void count_level(const db::KeptCounts::Due& due);

    // The readers beside `store`; none where the store has none.
    std::unique_ptr<db::ReaderPool> readers_;
    // A count of the entries is on the blocking pool.
    std::atomic<bool> counting_{false};
    // The writer's wait for another program's lock, which the stop ends from its own thread.
    std::shared_ptr<db::LockWait> store_wait_;
    std::atomic<bool> store_stopping_{false};
    const core::Clock* clock_;
    core::RandomSource* random_;
    std::mutex id_lock_;
    core::MonoInstant capture_epoch_;
    std::optional<std::int64_t> prev_heartbeat_;
    std::string device_id_ = "local";
    std::string tz_name_;
    std::int64_t started_ms_ = 0;
    std::optional<std::int64_t> program_written_ms_;
};

// The last-write time of a file in Unix ms; none when it cannot be read or lies before 1970.
std::optional<std::int64_t> file_written_ms(const std::filesystem::path& file);

// Compiles the stored exclusions, skipping unknown kinds and patterns that do not compile.
std::vector<capture::Exclusion> compile_exclusions(const std::vector<db::ExclusionRow>& rows);

}  // namespace quorvel::agent
