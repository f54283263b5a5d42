// The store's growth over a month of a heavy user, written through the store functions the
// agent uses: each day 2,000 closed segments of 20 programs (a window change every 18 s over
// ten hours, or every 43 s round the clock) and 40 entries filed with an example each, over the
// projects and rules of the heavy day, segments and entries with the agent's own ids (UUID v7 of
// their time). Three stores are written side by side, day by day: one left as written, one whose
// indexes on start time are rebuilt every seventh day (the agent's upkeep), one vacuumed every
// seventh day. Each file is measured closed (the WAL folded in) after each day; prints the empty
// store, the month and the bytes per day of each, and the CPU time of the longest upkeep
// statement (what a flush could wait for).
//   store_growth [days] [--keep FOLDER]    30 days when not given; --keep copies the three
//                                          files there at the end
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/core/clock.hpp"
#include "quorvel/core/ids.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/upkeep.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::agent::testing;

// The store and whatever its write-ahead log still holds.
std::uintmax_t bytes_of(const fs::path& file) {
    std::uintmax_t total = 0;
    for (const auto& p : {file, fs::path(file.string() + "-wal")}) {
        std::error_code ec;
        const auto n = fs::file_size(p, ec);
        if (!ec) total += n;
    }
    return total;
}

int fail(const char* what, const std::string& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.c_str());
    return 1;
}

double cpu_ms() {
    return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// An id as the agent makes one at `at`.
std::string agent_id(std::int64_t at) {
    static quorvel::core::ManualClock clock;
    static quorvel::core::SeededRandom random(7);
    clock.set_ms(at);
    return quorvel::core::IdSource(clock, random).next();
}

enum class Upkeep { None, Rebuild, Vacuum };

struct Store {
    const char* name;
    Upkeep upkeep;
    fs::path file;
    std::uintmax_t empty = 0;
    std::vector<std::uintmax_t> after;
    double longest_ms = 0;  // CPU time of the longest upkeep statement
};

// One upkeep statement, timed.
bool timed(Store& s, quorvel::db::Db& d, std::string_view index) {
    const double t0 = cpu_ms();
    quorvel::db::DbResult<> r = s.upkeep == Upkeep::Vacuum
                                    ? quorvel::db::upkeep::vacuum(d)
                                    : quorvel::db::upkeep::rebuild_index(d, index);
    s.longest_ms = std::max(s.longest_ms, cpu_ms() - t0);
    if (!r) std::fprintf(stderr, "upkeep: %s\n", r.error().text().c_str());
    return r.ok();
}

}  // namespace

int main(int argc, char** argv) {
    int days = 30;
    std::optional<fs::path> keep;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--keep" && i + 1 < argc) {
            keep = fs::path(argv[++i]);
        } else {
            days = std::atoi(argv[i]);
        }
    }
    if (days <= 0) {
        std::fprintf(stderr, "usage: store_growth [days] [--keep FOLDER]\n");
        return 2;
    }
    quorvel::core::testing::TempDir dir;
    HeavyDaySize size{.history = 0};
    size.agent_id = agent_id;
    std::array<Store, 3> stores = {
        Store{"as written", Upkeep::None, dir / "written.db"},
        Store{"indexes rebuilt weekly", Upkeep::Rebuild, dir / "rebuilt.db"},
        Store{"vacuumed weekly", Upkeep::Vacuum, dir / "vacuumed.db"}};
    for (auto& s : stores) {
        {
            auto d = quorvel::db::Db::open(s.file);
            if (!d || !d->migrate()) return fail("open", "the store cannot be made");
            if (auto r = write_catalogue(*d, size); !r) return fail("catalogue", r.error().text());
        }  // closed
        s.empty = bytes_of(s.file);
        s.after.resize(static_cast<std::size_t>(days));
    }
    for (int day = 0; day < days; ++day) {
        for (auto& s : stores) {
            {
                auto d = quorvel::db::Db::open(s.file);
                if (!d) return fail("open", "the store cannot be opened");
                {
                    auto tx = d->begin();
                    if (!tx) return fail("begin", "no transaction");
                    const std::int64_t start = kHeavyDayStart + day * kDayMs;
                    if (auto r = write_day(*d, start, size, static_cast<unsigned>(day + 1), true);
                        !r) {
                        return fail("day", r.error().text());
                    }
                    if (!tx->commit()) return fail("commit", "the day was not stored");
                }
                if ((day + 1) % 7 == 0 && s.upkeep != Upkeep::None) {
                    if (s.upkeep == Upkeep::Vacuum) {
                        if (!timed(s, *d, {})) return 1;
                    } else {
                        for (auto index : quorvel::db::upkeep::kTimeIndexes) {
                            if (!timed(s, *d, index)) return 1;
                        }
                    }
                }
            }  // closed: the log is folded into the file
            s.after[static_cast<std::size_t>(day)] = bytes_of(s.file);
        }
    }
    std::printf("store: %d segments and %d entries a day for %d days, the agent's ids\n",
                size.segments, size.entries, days);
    for (const auto& s : stores) {
        const std::uintmax_t month = s.after.back();
        const double per_day = static_cast<double>(month - s.empty) / days;
        std::printf(
            "%s: empty %ju bytes; after day 1 %ju, after day %d %ju bytes; growth %.0f "
            "bytes per day (%.0f per segment)",
            s.name, s.empty, s.after.front(), days, month, per_day, per_day / size.segments);
        if (s.upkeep != Upkeep::None) {
            std::printf("; longest upkeep statement %.1f ms CPU", s.longest_ms);
        }
        std::printf("\n");
    }
    if (keep) {
        std::error_code ec;
        fs::create_directories(*keep, ec);
        for (const auto& s : stores) {
            fs::copy_file(s.file, *keep / s.file.filename(), fs::copy_options::overwrite_existing,
                          ec);
        }
    }
    return 0;
}
