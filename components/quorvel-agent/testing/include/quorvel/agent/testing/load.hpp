#pragma once
// Many clients at once on the agent's endpoint, each on its own connection asking one request
// after the other from a fixed mix, with every answer checked: the frame parses, its id is the
// request's, its result has the method's shape, and (the store being left alone) it is the same
// as the first answer any client got to that method.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/testing/heavy_day.hpp"

namespace quorvel::agent::testing::load {

// Client c's request i asks kMix[(c + i) % 5].
inline constexpr std::array<std::string_view, 5> kMix = {
    "system.version", "tracking.state", "timeline.day", "entries.list", "rules.list"};

struct Options {
    int clients = 64;
    int requests = 200;                             // per client
    int threads = 2;                                // the clients' own runtime threads
    std::string date = std::string(kHeavyDayDate);  // for timeline.day and entries.list
    bool same_answers = true;
    // Every request asks this method (with the date, as the mix asks) instead of the mix.
    std::optional<std::string_view> only;
};

struct Outcome {
    std::int64_t asked = 0;
    std::int64_t well_formed = 0;
    std::int64_t faults = 0;                  // every request without a well-formed answer
    std::vector<std::string> first_faults;    // the first few, for the report
    std::vector<std::int64_t> round_trip_us;  // of the well-formed answers, ascending
    // The same, by method (in the order of kMix).
    std::array<std::vector<std::int64_t>, kMix.size()> by_method_us;
    double seconds = 0;

    double per_second() const;
    // The round trip below which `p` percent of them lie.
    std::int64_t percentile_us(double p) const;
    static std::int64_t percentile_us(const std::vector<std::int64_t>& sorted, double p);
};

Outcome run(const std::string& endpoint, const Options& options);

// What is wrong with `frame` as the answer to request `id` of `method`; none when well formed.
std::optional<std::string> fault_in(std::string_view method, std::int64_t id,
                                    std::string_view frame);

}  // namespace quorvel::agent::testing::load
