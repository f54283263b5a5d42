#pragma once
// The request dispatcher: the day prelude, the method table and the answer envelope.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The last-write time of a file in Unix ms; none when it cannot be read or lies before 1970.
std::optional<std::int64_t> file_written_ms(const std::filesystem::path& file);

}  // namespace quorvel::agent::handlers
