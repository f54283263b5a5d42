#pragma once
// A heavy user's store, written through the store functions: the day the load driver, the
// timeline benchmark and the process figures work on, and the days of a month of growth.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent::testing {

inline constexpr std::int64_t kHeavyDayStart = 1'740'960'000'000;  // 2025-03-03T00:00:00Z
inline constexpr std::string_view kHeavyDayDate = "2025-03-03";
inline constexpr std::int64_t kDayMs = 86'400'000;

struct HeavyDaySize {
    int projects = 20;
    int rules = 200;       // the last five match programs, so most blocks walk them all
    int segments = 2'000;  // 43 s each from the day's start, of 20 programs
    int entries = 40;      // 15 minutes every half hour from the day's start
    int history = 20'000;  // earlier entries over the 60 days before, each with its example
    // The id of a segment or entry written for the time given, as the agent makes them; short
    // test ids when none.
    std::string (*agent_id)(std::int64_t) = nullptr;
    // Links an entry of [from, to) to the segments it overlaps in place of the store's own
    // linking, which looks at every earlier segment: for writing a long history quickly.
    db::DbResult<> (*link)(db::Db&, std::string_view entry_id, std::int64_t from,
                           std::int64_t to) = nullptr;
};

// The projects and the rules.
core::Res<> write_catalogue(db::Db& d, const HeavyDaySize& size);
// One day of segments and entries from `day_start`; `seed` varies the titles. With `examples`
// each entry is filed with an example, as filing by hand records one.
core::Res<> write_day(db::Db& d, std::int64_t day_start, const HeavyDaySize& size, unsigned seed,
                      bool examples);
// The earlier entries and their examples.
core::Res<> write_history(db::Db& d, const HeavyDaySize& size);

// All of the heavy day in one transaction, on a migrated store.
core::Res<> write_heavy_day(db::Db& d, const HeavyDaySize& size = {});
// A new store file holding the heavy day; closed, so it can be copied.
core::Res<> make_heavy_day_file(const std::filesystem::path& file, const HeavyDaySize& size = {});

}  // namespace quorvel::agent::testing
