#pragma once
// The request dispatcher: the day prelude, the method table and the answer envelope.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/local_time.hpp"
#include "quorvel/agent/state.hpp"
#include "quorvel/agent/transport.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/core/version.hpp"

namespace quorvel::agent::handlers {

inline constexpr std::string_view kVersion = core::kVersion;

// The day a request is about, with its bounds in Unix ms (end exclusive).
struct Day {
    LocalDate date;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// `date` ("YYYY-MM-DD"), else `at` (Unix ms), else today.
LocalDate day_param(const Request& request, std::int64_t now_ms);

// Never fails: a failure becomes error -32603 with the failure's own text.
RpcResponse handle(State& state, const Request& request);
core::Res<core::json::Value> dispatch(State& state, const Request& request);

// Parameter readers: a missing key, or params that are not an object, read as null.
const core::json::Value& param(const core::json::Value& params, std::string_view key);
std::optional<std::string> text_param(const core::json::Value& params, std::string_view key);
bool switch_param(const core::json::Value& params, std::string_view key);
bool inverted_switch_param(const core::json::Value& params, std::string_view key);
std::optional<bool> optional_switch_param(const core::json::Value& params, std::string_view key);
std::optional<std::int64_t> int_param(const core::json::Value& params, std::string_view key);
std::optional<std::uint64_t> uint_param(const core::json::Value& params, std::string_view key);

// True only for a row whose text is exactly "true".
db::DbResult<bool> read_bool_setting(db::Db& db, std::string_view key);
std::string bearer_header(std::string_view token);

// The stored exclusions compiled in order; rows that do not compile are left out.
std::vector<capture::Exclusion> exclusions_from_rows(const std::vector<db::ExclusionRow>& rows);

// The last-write time of a file in Unix ms; none when it cannot be read or lies before 1970.
std::optional<std::int64_t> file_written_ms(const std::filesystem::path& file);

// How an entry or a block stands with the user; stored and sent as its text.
enum class AssignmentState : std::uint8_t { Unassigned, Suggested, Confirmed, Rejected };
std::string_view assignment_text(AssignmentState state);
// "confirmed", "suggested" and "rejected" give their case; any other text is unassigned.
AssignmentState parse_assignment(std::string_view text);

// Both ends between 2000-01-01 and 2100-01-01 UTC (ends included), at most seven days apart.
// The caller has checked from < to.
core::Res<> check_range(std::int64_t from, std::int64_t to);

// A `Project` as answered on the pipe.
core::json::Value project_value(const Project& project);

using NameTable = std::map<std::string, std::string, std::less<>>;
using PhaseTable = std::map<std::string, std::vector<ProjectPhase>, std::less<>>;

// The name tables the rule export and import resolve names with, read in one go.
struct Catalog {
    std::vector<db::ProjectRow> projects;  // live ones, archived included, in the store's order
    NameTable clients;                     // client id to name
    PhaseTable open_phases;                // Vorna project id to its phases not archived
    PhaseTable archived_phases;            // Vorna project id to its archived phases

    // The caller holds the store.
    static db::DbResult<Catalog> load(db::Db& db);

    std::optional<std::string> name_of(const db::ProjectRow& row) const;
    // The archived phases of the row's Vorna project; empty without a link.
    const std::vector<ProjectPhase>& phases_of(const db::ProjectRow& row) const;
    // Its open phases.
    const std::vector<ProjectPhase>& phases_of_b(const db::ProjectRow& row) const;

    static std::optional<std::string> client_name_of(const NameTable& clients,
                                                     const db::ProjectRow& row);
    // From an id to its record, then from the record's optional reference (`ref`) to a name.
    template <class Record, class Ref>
    static std::optional<std::string> phase_name(
        const std::map<std::string, Record, std::less<>>& records, std::string_view id, Ref ref,
        const NameTable& names) {
        auto record = records.find(id);
        if (record == records.end()) return std::nullopt;
        const std::optional<std::string>& key = std::invoke(ref, record->second);
        if (!key) return std::nullopt;
        auto name = names.find(*key);
        if (name == names.end()) return std::nullopt;
        return name->second;
    }
};

}  // namespace quorvel::agent::handlers
