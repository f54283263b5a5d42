// Writes the heavy test day into a new data directory, for trying the agent's methods where
// nothing is recorded (Linux):  quorvel-heavy-day <data directory>
// The day is 2025-03-03 (UTC): 2,000 segments of 20 programs, 40 entries, 20 projects, 200
// rules, and 20,000 earlier entries with their filing examples. An existing store is never
// touched.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "quorvel/agent/testing/heavy_day.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    // No options: "--help" and the like are not folders to write into ("./-x" names one).
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: quorvel-heavy-day <data directory>\n");
        return 2;
    }
    const fs::path dir(argv[1]);
    const fs::path store = dir / "quorvel.db";
    std::error_code ec;
    const bool taken = fs::exists(store, ec);
    if (ec) {
        std::fprintf(stderr, "quorvel-heavy-day: cannot look at %s: %s\n", store.string().c_str(),
                     ec.message().c_str());
        return 1;
    }
    if (taken) {
        std::fprintf(stderr, "quorvel-heavy-day: %s already exists; give a new data directory\n",
                     store.string().c_str());
        return 1;
    }
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        // The data directory is the user's alone, as the agent makes it.
        if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
        if (ec) {
            std::fprintf(stderr, "quorvel-heavy-day: could not create %s: %s\n",
                         dir.string().c_str(), ec.message().c_str());
            return 1;
        }
    }
    if (auto made = quorvel::agent::testing::make_heavy_day_file(store); !made) {
        std::fprintf(stderr, "quorvel-heavy-day: %s\n", made.error().text().c_str());
        // The half-made store is this program's own: nothing of the user's is in it.
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(store.string() + suffix, ec);
        return 1;
    }
    std::printf("wrote the day %s into %s\n",
                std::string(quorvel::agent::testing::kHeavyDayDate).c_str(),
                store.string().c_str());
    return 0;
}
