// The release agent under load: 64 clients at once, 10,000 requests each, mixing
// system.version, tracking.state, timeline.day, entries.list and rules.list on a copy of the
// heavy-day store. Every answer must be well formed and the agent's VmRSS after the run within
// 10 % of its VmRSS after a warm-up; prints requests per second and the p50/p99 round trip.
// Exit status 0 when all of that holds.
//   load_driver [--clients N] [--requests N] [--warmup N]
// QUORVEL_BENCH_AGENT may name another build of the agent, for a figure before a change.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/agent/testing/load.hpp"
#include "quorvel/core/testing/temp_dir.hpp"

namespace {

using namespace quorvel::agent::testing;

constexpr double kRssGrowthLimit = 0.10;

struct Args {
    int clients = 64;
    int requests = 10'000;
    int warmup = 200;
};

bool parse(int argc, char** argv, Args& args) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const int n = std::atoi(argv[i + 1]);
        if (n <= 0) return false;
        if (std::strcmp(argv[i], "--clients") == 0) {
            args.clients = n;
        } else if (std::strcmp(argv[i], "--requests") == 0) {
            args.requests = n;
        } else if (std::strcmp(argv[i], "--warmup") == 0) {
            args.warmup = n;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

void print_faults(const load::Outcome& o) {
    for (const auto& f : o.first_faults)
        std::printf("  fault: %s\n", f.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse(argc, argv, args)) {
        std::fprintf(stderr, "usage: load_driver [--clients N] [--requests N] [--warmup N]\n");
        return 2;
    }
    const char* other = std::getenv("QUORVEL_BENCH_AGENT");
    const std::string exe = other != nullptr ? other : QUORVEL_AGENT_EXE;

    quorvel::core::testing::TempDir dir;
    const HeavyDaySize size;
    if (auto made = make_heavy_day_file(dir / "heavy.db", size); !made) {
        std::fprintf(stderr, "the heavy-day store: %s\n", made.error().text().c_str());
        return 1;
    }
    auto agent = AgentProcess::start(
        {.exe = exe, .store = dir / "heavy.db", .log_filter = "quorvel_agent=info"});
    if (!agent) {
        std::fprintf(stderr, "%s\n", agent.error().text().c_str());
        return 1;
    }
    std::printf("agent: %s\n", exe.c_str());
    std::printf("store: the heavy day %s (%d segments, %d rules, %d entries that day, %d before)\n",
                std::string(kHeavyDayDate).c_str(), size.segments, size.rules, size.entries,
                size.history);

    const auto idle = (*agent)->usage();
    const auto warm =
        load::run((*agent)->endpoint(), {.clients = args.clients, .requests = args.warmup});
    const auto after_warmup = (*agent)->usage();
    const auto run =
        load::run((*agent)->endpoint(), {.clients = args.clients, .requests = args.requests});
    const auto after_run = (*agent)->usage();
    std::printf("warm-up: %d clients x %d requests, %lld faults\n", args.clients, args.warmup,
                static_cast<long long>(warm.faults));
    print_faults(warm);
    std::printf("load: %d clients x %d requests = %lld asked, %lld well formed, %lld faults\n",
                args.clients, args.requests, static_cast<long long>(run.asked),
                static_cast<long long>(run.well_formed), static_cast<long long>(run.faults));
    print_faults(run);
    std::printf("throughput: %.0f requests/s over %.1f s\n", run.per_second(), run.seconds);
    std::printf("round trip: p50 %lld us, p99 %lld us, max %lld us\n",
                static_cast<long long>(run.percentile_us(50)),
                static_cast<long long>(run.percentile_us(99)),
                static_cast<long long>(run.percentile_us(100)));
    for (std::size_t m = 0; m < load::kMix.size(); ++m) {
        const auto& times = run.by_method_us[m];
        std::printf("  %-15s p50 %lld us, p99 %lld us\n", std::string(load::kMix[m]).c_str(),
                    static_cast<long long>(load::Outcome::percentile_us(times, 50)),
                    static_cast<long long>(load::Outcome::percentile_us(times, 99)));
    }
    if (!idle || !after_warmup || !after_run) {
        std::printf("the agent is gone\nFAIL\n");
        return 1;
    }
    const double growth = static_cast<double>(after_run->rss_kib - after_warmup->rss_kib) /
                          static_cast<double>(after_warmup->rss_kib);
    std::printf("agent VmRSS: %ld KiB after the warm-up, %ld KiB after the run (%+.1f %%)\n",
                after_warmup->rss_kib, after_run->rss_kib, growth * 100);
    std::printf("agent VmRSS idle (before the warm-up): %ld KiB; after the run %.2fx idle\n",
                idle->rss_kib,
                static_cast<double>(after_run->rss_kib) / static_cast<double>(idle->rss_kib));
    const double asked = static_cast<double>(std::max<std::int64_t>(run.asked, 1));
    std::printf(
        "agent CPU time during the run: %.0f ms (%.1f us per request: user %.1f, system "
        "%.1f)\n",
        after_run->cpu_ms - after_warmup->cpu_ms,
        (after_run->cpu_ms - after_warmup->cpu_ms) * 1000 / asked,
        (after_run->user_ms - after_warmup->user_ms) * 1000 / asked,
        (after_run->system_ms - after_warmup->system_ms) * 1000 / asked);

    const bool ok = warm.faults == 0 && run.faults == 0 && growth <= kRssGrowthLimit;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
