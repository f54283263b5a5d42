// The store's growth over a month of a heavy user, written through the store functions the
// agent uses: each day 2,000 closed segments of 20 programs (a window change every 18 s over
// ten hours, or every 43 s round the clock) and 40 entries filed with an example each, over the
// projects and rules of the heavy day. The file is measured closed (the WAL folded in) after
// each day; prints the empty store, the month, and the bytes per day.
//   store_growth [days]    30 when not given
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/db.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    const int days = argc > 1 ? std::atoi(argv[1]) : 30;
    if (days <= 0) {
        std::fprintf(stderr, "usage: store_growth [days]\n");
        return 2;
    }
    quorvel::core::testing::TempDir dir;
    const fs::path file = dir / "quorvel.db";
    const HeavyDaySize size{.history = 0};
    {
        auto d = quorvel::db::Db::open(file);
        if (!d || !d->migrate()) return fail("open", "the store cannot be made");
        if (auto r = write_catalogue(*d, size); !r) return fail("catalogue", r.error().text());
    }
    const std::uintmax_t empty = bytes_of(file);
    std::vector<std::uintmax_t> after(static_cast<std::size_t>(days));
    for (int day = 0; day < days; ++day) {
        {
            auto d = quorvel::db::Db::open(file);
            if (!d) return fail("open", "the store cannot be opened");
            auto tx = d->begin();
            if (!tx) return fail("begin", "no transaction");
            const std::int64_t start = kHeavyDayStart + day * kDayMs;
            if (auto r = write_day(*d, start, size, static_cast<unsigned>(day + 1), true); !r) {
                return fail("day", r.error().text());
            }
            if (!tx->commit()) return fail("commit", "the day was not stored");
        }  // closed: the log is folded into the file
        after[static_cast<std::size_t>(day)] = bytes_of(file);
    }
    const std::uintmax_t month = after.back();
    const double per_day = static_cast<double>(month - empty) / days;
    std::printf("store: %d segments and %d entries a day for %d days\n", size.segments,
                size.entries, days);
    std::printf("empty store with projects and rules: %ju bytes\n", empty);
    std::printf("after day 1: %ju bytes; after day %d: %ju bytes\n", after.front(), days, month);
    std::printf("growth: %.0f bytes per day (%.0f bytes per segment with its share of entries)\n",
                per_day, per_day / size.segments);
    if (days >= 2) {
        const auto half = static_cast<std::size_t>(days / 2);
        std::printf("second half alone: %.0f bytes per day\n",
                    static_cast<double>(month - after[half - 1]) /
                        static_cast<double>(static_cast<std::size_t>(days) - half));
    }
    return 0;
}
