#pragma once
// The one object every task of the agent shares. Each part has its own lock; a path that needs
// the store and another part takes the store first, and no path holds two other parts at once
// (the capture loop takes the input timeline before the segmenter).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/agent/services.hpp"
#include "quorvel/capture/exclusion.hpp"
#include "quorvel/capture/input.hpp"
#include "quorvel/capture/records.hpp"
#include "quorvel/capture/segment.hpp"
#include "quorvel/core/clock.hpp"
#include "quorvel/core/ids.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::agent {

// A value behind its own lock.
template <class T>
class Locked {
  public:
    template <class... A>
    explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}

    class Guard {
      public:
        explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(owner.value_) {}
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

      private:
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    Guard lock() { return Guard(*this); }
    T get() {
        std::lock_guard g(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard g(mutex_);
        value_ = std::move(v);
    }

  private:
    std::mutex mutex_;
    T value_;
};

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

struct CalendarFlow {
    std::string status;
    std::optional<std::string> account_id;
    std::optional<std::string> message;
};

// The row of the open segment kept in the store, so a crash loses little.
struct OpenRow {
    std::string id;
    std::int64_t started_at = 0;
    std::string exe_name;
};

// The store connection together with what only the flush writes beside it.
struct StorePart {
    db::Db db;
    std::optional<OpenRow> open_row;
};

// What State is built with besides the store.
struct StateOptions {
    const core::Clock* clock = &core::system_clock();
    core::RandomSource* random = &core::system_random();
    // The platform's IANA zone name; none records "UTC".
    std::optional<std::string> time_zone;
};

class State {
  public:
    // Recovers what a previous run left open, reads the switches and numbers unordered rules.
    static core::Res<std::shared_ptr<State>> create(db::Db store, StateOptions options = {});

    // --- plain parts ---
    std::optional<std::int64_t> prev_heartbeat() const { return prev_heartbeat_; }
    const std::string& device_id() const { return device_id_; }
    const std::string& time_zone_name() const { return tz_name_; }
    std::int64_t started_ms() const { return started_ms_; }
    std::int64_t now_ms() const { return clock_->now_ms(); }
    // The capture loop's monotonic clock: milliseconds since State was built.
    std::uint64_t capture_clock() const;
    std::string new_id();

    // --- locked parts ---
    Locked<StorePart> store;
    Locked<capture::Segmenter> segmenter;
    Locked<capture::InputTimeline> timeline;
    Locked<std::optional<SignedInAccount>> account_part;
    Locked<std::optional<std::int64_t>> signed_in_at;
    Locked<std::shared_ptr<Issuer>> issuer;
    Locked<std::shared_ptr<Portal>> portal_api;
    Locked<std::shared_ptr<VornaApi>> vorna_api;
    Locked<std::shared_ptr<CalendarProvider>> calendar_provider;
    Locked<std::shared_ptr<platform::Autostart>> autostart;
    Locked<std::shared_ptr<platform::CredentialStore>> credentials;
    Locked<std::vector<capture::Exclusion>> exclusions;
    Locked<VornaSyncStatus> vorna_status;
    Locked<OnlineSendStatus> online_status;
    Locked<RulesOnlineStatus> rules_status;
    Locked<std::deque<Notification>> notifications;
    Locked<std::map<std::string, CalendarFlow>> calendar_flows;
    Locked<std::map<std::string, std::pair<std::string, std::int64_t>>> calendar_tokens;
    // Guards: one Vorna sync and one portal round at a time.
    std::mutex vorna_sync_lock;
    std::mutex portal_round_lock;
    // Switches.
    Locked<bool> paused{false};
    Locked<bool> manual_mode_switch{false};
    Locked<bool> auto_accept_switch{false};
    Locked<bool> vorna_auto_sync_switch{false};
    Locked<bool> screen_text_on{false};

    // --- operations ---
    std::optional<std::int64_t> open_segment_start();
    bool auto_accept() { return auto_accept_switch.get(); }
    bool vorna_auto_sync() { return vorna_auto_sync_switch.get(); }
    bool screen_text() { return screen_text_on.get(); }
    bool manual_mode() { return manual_mode_switch.get(); }
    bool is_paused() { return paused.get(); }
    bool is_recording();
    std::optional<SignedInAccount> account() { return account_part.get(); }
    core::Res<> set_account(std::optional<SignedInAccount> account);
    db::DbResult<> reload_exclusions();
    void queue_notification(Notification n);
    std::vector<Notification> take_notifications();
    db::DbResult<std::optional<RunningTimer>> running_timer();
    db::DbResult<std::vector<Project>> projects();

    // Writes the closed segments, and keeps the open one as an open row. Segments that could
    // not be written go back to the front of the segmenter's list. The number taken.
    db::DbResult<std::size_t> flush_segments();
    // Writes the heartbeat row.
    db::DbResult<> touch_heartbeat();

    State(db::Db store, StateOptions options);

  private:
    const core::Clock* clock_;
    core::RandomSource* random_;
    std::mutex id_lock_;
    core::MonoInstant capture_epoch_;
    std::optional<std::int64_t> prev_heartbeat_;
    std::string device_id_ = "local";
    std::string tz_name_;
    std::int64_t started_ms_ = 0;
};

// Compiles the stored exclusions, skipping unknown kinds and patterns that do not compile.
std::vector<capture::Exclusion> compile_exclusions(const std::vector<db::ExclusionRow>& rows);

// Consecutive similar segments of a window.
struct SegmentGroup {
    capture::AppIdentity app;
    std::string title;
    std::optional<std::string> url;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::uint64_t active_ms = 0;
    std::uint64_t segment_count = 0;
    capture::TitleFrom title_from = capture::TitleFrom::None;
};

// The closed segments of [from, to), clipped to it and grouped. The caller holds the store.
db::DbResult<std::vector<SegmentGroup>> load_blocks(db::Db& db, std::int64_t from, std::int64_t to);

}  // namespace quorvel::agent
