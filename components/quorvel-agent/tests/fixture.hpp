#pragma once
// A State on a real database file in a fresh folder, with a manual clock and captured logs.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "quorvel/agent/state.hpp"
#include "quorvel/core/log.hpp"

namespace quorvel::agent::testing {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        static std::atomic<int> counter{0};
        std::random_device rd;
        path_ = fs::temp_directory_path() /
                ("quorvel-agent-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

class Logs {
  public:
    explicit Logs(const char* filter = "quorvel_agent=trace")
        : sink_(std::make_shared<core::log::MemorySink>()) {
        core::log::shutdown();
        core::log::install(sink_, *core::log::Filter::parse(filter));
    }
    ~Logs() { core::log::shutdown(); }
    bool has(std::string_view text) const {
        for (const auto& l : sink_->lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int count(std::string_view text) const {
        int n = 0;
        for (const auto& l : sink_->lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

  private:
    std::shared_ptr<core::log::MemorySink> sink_;
};

// 2025-03-03T09:00:00Z, a Monday.
inline constexpr std::int64_t kMonday9 = 1'740'992'400'000;

struct StateFixture {
    TempDir dir;
    core::ManualClock clock{kMonday9};
    core::SeededRandom random{7};

    db::Db open_db() {
        auto db = db::Db::open(dir.path() / "quorvel.db");
        if (!db) std::abort();
        if (!db->migrate()) std::abort();
        return std::move(db).value();
    }
    std::shared_ptr<State> make(std::optional<std::string> zone = "Europe/Berlin") {
        auto s = State::create(open_db(), StateOptions{&clock, &random, std::move(zone)});
        if (!s) std::abort();
        return std::move(s).value();
    }
};

}  // namespace quorvel::agent::testing
