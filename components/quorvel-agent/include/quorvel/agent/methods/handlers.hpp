#pragma once
// The request dispatcher: the day prelude, the method table and the answer envelope. The
// methods live one file per family (`<family>_methods.cpp`); what families share is in
// base/params.hpp, entry_methods.hpp and timeline_methods.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/methods/request.hpp"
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

// Where a method runs, by what it may wait on.
enum class Runs {
    Inline,  // State's memory only, and short: on the thread that read the request
    Reads,   // reads the store for what a person waits on (a short read, a day's or a week's
             // model): on the readers' pool, beside other readers
    Scans,   // reads the whole history (an export, the integrity check, a large answer): on the
             // long readers' pool, so a view never queues behind one
    Writes,  // writes the store: on the writers' thread, one at a time in the order asked
    // reads at length on the long readers' lane, then makes its short write (a row, a change)
    // on the writers' thread; made, like a write, even when its client has gone
    ScansThenWrites,
    Outside,  // may wait on an outside service: on the pool of blocking work
};
// How `method` runs; an unknown method is refused at once (Inline).
Runs runs_of(std::string_view method);

// Never fails: a failure becomes error -32603 with the failure's own text.
RpcResponse handle(State& state, const Request& request);
// A request begun on its method's lane: its answer, or, for a method that reads before it
// writes, the write still to make on the writers' thread, which gives the answer.
struct Begun {
    std::optional<RpcResponse> answer;
    std::function<RpcResponse()> on_writer;
};
// `handle` in two steps, so the write can go to the writers' thread; `request` must outlive
// `on_writer`.
Begun begin(State& state, const Request& request);
// The names of the method table, in the order they are matched.
std::vector<std::string_view> method_names();
core::Res<core::json::Value> dispatch(State& state, const Request& request);

// The stored exclusions compiled in order; rows that do not compile are left out.
std::vector<capture::Exclusion> exclusions_from_rows(const std::vector<db::ExclusionRow>& rows);

}  // namespace quorvel::agent::handlers
