#pragma once
// Hours to the portal: the switches, the device token, connecting and switching off, and the
// send round with its marks. The `online_at` marks and the settings are the whole memory of what
// the portal holds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/base/portal.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/online.hpp"

namespace quorvel::agent {

class State;

namespace online {

// A stored token of another form counts as none.
inline constexpr std::string_view kDeviceTokenKey = "online.deviceToken";
inline constexpr std::size_t kDeviceTokenLength = 68;

inline constexpr std::size_t kProjectChunk = 500;
inline constexpr std::int64_t kEntryBatch = 100;
inline constexpr std::int64_t kEntriesPerRound = 5000;
inline constexpr int kUnfiledDays = 31;
// The automatic sender's pause after a failed or held round, and between unfiled checks.
inline constexpr std::int64_t kBackOffMs = 300'000;
inline constexpr std::int64_t kUnfiledCheckMs = 600'000;

inline constexpr std::string_view kSwitchedOff = "Quorvel portal is switched off.";
inline constexpr std::string_view kNotConnected =
    "This computer is not connected to the portal. Switch Quorvel portal off and on again.";
inline constexpr std::string_view kHoursDeleted =
    "Your hours were deleted at the portal, so Quorvel stopped sending them. Switch Quorvel "
    "portal on again to send them afresh.";
inline constexpr std::string_view kPortalFull =
    "Your account holds the most hours Quorvel portal keeps. Delete some at the portal, or write "
    "to support@quorvel.app to keep more.";

// Read fresh for every use.
struct OnlineSettings {
    std::int64_t since = 0;    // entries that started before it are never sent
    bool enabled = false;      // hours go to the portal at all
    bool auto_send = false;    // the automatic sender may send unasked
    bool descriptions = true;  // descriptions go with the entries
    bool unfiled = false;      // the unfiled totals of the last 31 days go too
};

// The summary of one send round.
struct SendOutcome {
    std::optional<std::string> note;
    std::int64_t waiting = 0;  // 0 when the round stopped sending
    std::uint32_t sent = 0;
    std::uint32_t removed = 0;
    std::uint32_t refused = 0;
    bool stopped = false;  // the portal dropped this computer and sending was switched off
    friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

struct UnfiledDays {
    std::vector<UnfiledDay> changed;  // in list order
    std::vector<UnfiledDay> all;      // today first
};

// --- settings and the device token ---
db::DbResult<OnlineSettings> read_settings(db::Db& db);
core::Res<OnlineSettings> settings(State& state);
core::Res<> set_setting(State& state, std::string_view key, std::string_view value);
// `online.since`: the trimmed text as a decimal integer, sign allowed; 0 otherwise.
std::int64_t parse_since(const std::optional<std::string>& stored);
// 68 characters beginning with the portal's prefix.
bool is_valid_token(std::string_view token);
core::Res<std::optional<std::string>> device_token(State& state);
core::Res<> forget_device_token(State& state);
// The stored token, or a new one asked for with the signed-in account.
core::Res<std::string> connect(State& state);
// The portal no longer holds this computer: forget the token, rules and every switch off, the
// marks cleared so a later connection sends everything afresh.
core::Res<> switch_off_after_delete(State& state);
// On the store the caller holds, in the caller's transaction. Unfiled totals on or off, and what
// was sent of them forgotten:
db::DbResult<> put_unfiled(db::Db& db, bool on);
// every switch off, unfiled totals and the rules' with them (the rules round's status is the
// caller's to clear once this is stored, rules_online::forget_status).
db::DbResult<> put_all_off(db::Db& db);

// --- the send round ---
core::Res<SendOutcome> send_hours(State& state);
// Ends every round that reached the portal; `last` is the failure of the last portal call.
core::Res<SendOutcome> finish_send(State& state, std::int64_t since, SendOutcome outcome,
                                   const std::optional<PortalError>& last);
std::string projects_hash(std::span<const db::OnlineProject> projects);
core::Res<UnfiledDays> unfiled_days(State& state, std::int64_t now);
// Once per installation: entries sent without a real zone name wait again.
core::Res<std::int64_t> resend_for_time_zones(State& state);
// The wire form of one waiting row.
PortalEntry portal_entry(const db::OnlineEntryRow& row, bool descriptions,
                         std::string_view machine_zone);

// --- the automation tick ---
// The portal step of the automation tick: nothing unless the portal and automatic sending are
// on, a device token is stored and no back-off holds; then the zone repair, and a round when an
// entry waits, the projects changed, or (at most every 10 minutes) an unfiled day changed; the
// outcome goes to OnlineSendStatus. Logs its own failures. True when a round ran. Every time
// it compares or records is the tick's `now`.
bool auto_send(State& state, std::int64_t now);
// How an automatic round's result is kept in OnlineSendStatus.
void record_auto_send(State& state, const core::Res<SendOutcome>& result, std::int64_t now);

}  // namespace online

namespace account {
// The first 12 characters of the id and "…", for log fields.
std::string abbreviated(std::string_view account_id);
}  // namespace account

}  // namespace quorvel::agent
