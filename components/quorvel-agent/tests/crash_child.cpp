// The agent's recording, killed over and over by the crash-rounds test: the real capture loop
// and store, a fast clock, four windows taking turns, the heartbeat every 30 s and an entry
// filed now and then. Reports what it stored in its progress file and runs until it is killed.
//   quorvel-agent-crash-child <store file> <round> <progress file>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "crash_rounds.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/agent/testing/capture_fakes.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::agent;
using namespace quorvel::agent::testing::crash_rounds;

int run(const std::filesystem::path& file, int round, const std::filesystem::path& progress_file) {
    auto db = db::Db::open(file);
    if (!db || !db->migrate()) return 2;
    core::ManualClock clock{round_start(round)};
    core::SeededRandom random{static_cast<std::uint64_t>(round) + 1};
    auto made =
        State::create(std::move(db).value(), StateOptions{&clock, &random, "Europe/Berlin"});
    if (!made) return 3;
    std::shared_ptr<State> state = std::move(made).value();
    std::ofstream progress(progress_file);
    if (!progress || !state->touch_heartbeat()) return 4;
    std::int64_t heartbeat = clock.now_ms();
    std::int64_t stored_closed = 0;

    agent::testing::CaptureFakes fakes;
    capture_loop::Loop loop{state, fakes.capture_platform()};
    static const char* const kWindows[][2] = {{"code.exe", "main.cpp - quorvel"},
                                              {"chrome.exe", "Design review"},
                                              {"winword.exe", "Quarterly report"},
                                              {"outlook.exe", "Inbox"}};
    std::mt19937 rng(kSeed + static_cast<std::uint32_t>(round));
    int window = 0;
    int next_focus = 0;
    int pushes = 0;
    for (int tick = 0; tick < kMaxTicks; ++tick) {
        const std::int64_t now = clock.now_ms();
        if (tick == next_focus) {
            window = (window + 1 + static_cast<int>(rng() % 3)) % 4;
            platform::ForegroundChange c;
            c.exe_name = kWindows[window][0];
            c.display_name = c.exe_name;
            c.title = kWindows[window][1];
            c.at = now;
            c.hwnd = static_cast<platform::WindowHandle>(window + 1);
            fakes.watcher->push(std::move(c));
            ++pushes;
            next_focus += 4 + static_cast<int>(rng() % 20);  // 8 to 46 s: long enough to keep
        }
        loop.tick();
        // Every window change before the present one closed a segment; with none waiting in
        // memory after the flush, all of them are in the store.
        if (state->capture.segmenter.lock()->closed().empty()) stored_closed = pushes - 1;
        if (tick % kHeartbeatTicks == kHeartbeatTicks - 1 && state->touch_heartbeat()) {
            heartbeat = now;
        }
        if (tick % kEntryTicks == kEntryTicks - 1) {
            auto answer =
                handlers::handle(*state, Request{"2.0", tick, "entries.create",
                                                 core::json::Value{{"startedAt", now - 120'000},
                                                                   {"endedAt", now},
                                                                   {"description", "work"}}});
            if (answer.result)
                progress << "e " << (*answer.result)["id"].get<std::string>() << '\n';
        }
        progress << "t " << tick + 1 << ' ' << heartbeat << ' ' << stored_closed << '\n';
        progress.flush();
        clock.advance(2000);
    }
    // Waits for the kill; should the test have stopped early, goes away by itself.
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 1;
    return run(argv[1], std::atoi(argv[2]), argv[3]);
}
