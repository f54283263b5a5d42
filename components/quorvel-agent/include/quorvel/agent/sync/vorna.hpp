#pragma once
// Filing confirmed time to Vorna: the stored key, the project import, and the sync run with its
// day lines. One line holds the entries of one project, phase and local day and is one Vorna
// time entry under the line's own id, put again whenever an entry joins, leaves or changes.
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/capture/rounding.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/vorna.hpp"
#include "quorvel/db/vorna_sync.hpp"
#include "quorvel/vorna/client.hpp"

namespace quorvel::agent {

class State;

namespace vorna {

namespace client = ::quorvel::vorna;

inline constexpr std::string_view kKeyName = "vorna.apiKey";
inline constexpr std::string_view kConnectFirst = "Connect Vorna first, then try again.";
inline constexpr std::string_view kRateLimitStop =
    "Vorna is rate limiting this key. The rest will go on the next sync.";
// At most this many waiting entries are read a run, oldest first.
inline constexpr std::int64_t kEntriesPerRun = 500;
// At most this many rate-limit waits a run.
inline constexpr std::uint32_t kMostWaits = 3;

// Sleeps the calling thread; tests record the waits instead.
using BlockingSleep = std::function<void(std::chrono::seconds)>;
BlockingSleep thread_sleep();

struct VornaImportCounts {
    std::uint32_t imported = 0;
    std::uint32_t archived = 0;
    std::uint32_t active = 0;
    friend bool operator==(const VornaImportCounts&, const VornaImportCounts&) = default;
};

struct SyncOutcome {
    std::string entry_id;  // a line id, or an entry id for an entry sent on its own
    std::string state;     // "blocked" or "pending"
    std::string message;
    friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

struct SyncReport {
    std::optional<VornaImportCounts> imported;
    std::optional<std::string> read_failed;
    std::uint32_t sent = 0;
    std::uint32_t entries_sent = 0;
    std::uint32_t blocked = 0;
    std::uint32_t still_pending = 0;
    std::optional<std::string> stopped;
    std::vector<SyncOutcome> outcomes;
    bool substituted_zone = false;
    bool catalogue_is_stale = false;
    std::uint32_t needs_phase = 0;
    // The stop came from repeated rate limits, not from a refused key (not answered).
    bool stopped_by_rate_limit = false;
};

// The answer of `vorna.sync`: keys sorted.
core::json::Value report_json(const SyncReport& report);
core::json::Value counts_json(const VornaImportCounts& counts);

// A line's key: local project, Vorna phase and local day. Ordered by project, then phase (none
// first), then day.
struct LineKey {
    std::string project_id;
    std::optional<std::string> phase_id;
    LocalDate day;
    friend auto operator<=>(const LineKey&, const LineKey&) = default;
    friend bool operator==(const LineKey&, const LineKey&) = default;
};

// The context one run passes to every step.
struct SyncRun {
    State& state;
    Rounding rounding;
    std::shared_ptr<client::VornaApi> client;
    std::string key;
    std::uint32_t waits = 0;
    SyncReport report;
    BlockingSleep sleep;
};

// Whether this machine can keep a key: it has a credential store that is not a stand-in.
bool has_credential_store(State& state);
// The stored key when it is one; a stored text of the wrong form counts as none (logged).
core::Res<std::optional<std::string>> stored_key(State& state);
// Mirrors Vorna's projects and phases into the catalogue and the local projects.
db::DbResult<VornaImportCounts> import_projects(State& state,
                                                const std::vector<client::VornaProject>& projects);

// One run; the caller holds the sync guard.
core::Res<SyncReport> sync(State& state, BlockingSleep sleep = thread_sleep());

// --- the line steps of a run ---
db::DbResult<> sync_key(SyncRun& run, const LineKey& key);
db::DbResult<db::VornaLineRow> line_for(SyncRun& run, const LineKey& key,
                                        const std::vector<db::VornaLineRow>& lines);
db::DbResult<> send_day(SyncRun& run, const db::VornaLineRow& line, const LineKey& key,
                        const std::vector<db::SyncEntryRow>& entries,
                        const std::vector<std::string>& leaving);
struct Stopped {};
using PutResult = std::variant<client::PutOutcome, Stopped, client::VornaError>;
PutResult put_with_retry(SyncRun& run, const client::VornaEntry& entry);
db::DbResult<> block_line(SyncRun& run, const db::VornaLineRow& line, const LineKey& key,
                          const std::vector<db::SyncEntryRow>& entries, const std::string& sentence,
                          bool splitting_allowed);
db::DbResult<> block_entry(SyncRun& run, const std::string& entry_id, const std::string& sentence);

// --- pure pieces of a line ---
struct LineSpan {
    std::int64_t minutes = 1;
    std::int64_t start = 0;
    std::int64_t end = 0;
};
// The rounded minutes of the entries and the span they are sent with: from the first start,
// stretched forward to the minutes, or back from the end of the day when that would cross it.
LineSpan line_span(const std::vector<db::SyncEntryRow>& entries, Rounding option,
                   std::int64_t day_start, std::int64_t day_end);
// The five descriptions with the most time, joined by "; ", with a tail for the rest.
std::string line_description(const std::vector<db::SyncEntryRow>& entries);

}  // namespace vorna
}  // namespace quorvel::agent
