// The release agent under load: 64 clients at once, 10,000 requests each, mixing
// system.version, tracking.state, timeline.day, entries.list and rules.list on a copy of the
// heavy-day store. Every answer must be well formed and the agent's VmRSS after the run within
// 10 % of its VmRSS after a warm-up; prints requests per second and the p50/p99 round trip.
// Exit status 0 when all of that holds.
//   load_driver [--clients N] [--requests N] [--warmup N]
// QUORVEL_BENCH_AGENT may name another build of the agent, for a figure before a change.
//   load_driver --curve
// instead measures the load curve: 1, 4, 16 and 64 clients asking system.version alone,
// timeline.day alone and the mix (requests/s, p50, p99, the agent's CPU time per request);
// system.version from one client beside 16 clients asking timeline.day; the round trip of
// system.version against a raw echo server with the same framing that writes each frame once,
// alternating on one client;
// and the agent's VmRSS and threads idle and after all of it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/agent/testing/load.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "round_trip.hpp"

namespace {

using namespace quorvel::agent::testing;

constexpr double kRssGrowthLimit = 0.10;

struct Args {
    int clients = 64;
    int requests = 10'000;
    int warmup = 200;
    std::optional<std::string> only;  // one method instead of the mix
};

bool parse(int argc, char** argv, Args& args) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--only") == 0) {
            args.only = argv[i + 1];
            continue;
        }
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

long long p(const std::vector<std::int64_t>& sorted, double at) {
    return static_cast<long long>(load::Outcome::percentile_us(sorted, at));
}

// One step of the curve: its figures on one line.
void step(const AgentProcess& agent, const char* what, std::optional<std::string_view> only,
          int clients, int requests) {
    const auto before = agent.usage();
    const auto run =
        load::run(agent.endpoint(), {.clients = clients, .requests = requests, .only = only});
    const auto after = agent.usage();
    const double cpu = before && after ? after->cpu_ms - before->cpu_ms : 0;
    std::printf(
        "%-15s %3d clients: %7.0f req/s, p50 %7lld us, p99 %7lld us, CPU %6.0f us/request,"
        " %lld faults\n",
        what, clients, run.per_second(), p(run.round_trip_us, 50), p(run.round_trip_us, 99),
        cpu * 1000 / static_cast<double>(std::max<std::int64_t>(run.asked, 1)),
        static_cast<long long>(run.faults));
    print_faults(run);
}

// Round trips of system.version and of the echo, one after the other on one client.
void round_trips(const AgentProcess& agent, const std::string& echo_path, int rounds) {
    const auto r = quorvel::bench::round_trips(agent.endpoint(), echo_path, rounds);
    std::printf(
        "round trip, %zu of each alternating: system.version p50 %lld us, p99 %lld us; "
        "raw echo p50 %lld us, p99 %lld us; p50 ratio %.2f\n",
        r.agent_us.size(), p(r.agent_us, 50), p(r.agent_us, 99), p(r.echo_us, 50), p(r.echo_us, 99),
        static_cast<double>(p(r.agent_us, 50)) /
            static_cast<double>(std::max<long long>(p(r.echo_us, 50), 1)));
}

int curve(const std::string& exe) {
    quorvel::core::testing::TempDir dir;
    auto agent = start_on_heavy_day(exe, dir.path());
    if (!agent) {
        std::fprintf(stderr, "%s\n", agent.error().text().c_str());
        return 1;
    }
    std::printf("agent: %s\n", exe.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto idle = (*agent)->usage();
    if (!idle) return 1;
    std::printf("idle: VmRSS %ld KiB (anonymous %ld, files %ld), %d threads\n", idle->rss_kib,
                idle->rss_anon_kib, idle->rss_file_kib, idle->threads);

    struct Kind {
        const char* what;
        std::optional<std::string_view> only;
        int total;  // requests over all clients at each step
    };
    for (const Kind& kind :
         {Kind{"system.version", "system.version", 20'000},
          Kind{"timeline.day", "timeline.day", 3'200}, Kind{"the mix", std::nullopt, 9'600}}) {
        for (int clients : {1, 4, 16, 64})
            step(**agent, kind.what, kind.only, clients, std::max(5, kind.total / clients));
    }

    // system.version from one client while 16 ask timeline.day.
    load::Outcome beside;
    std::thread days([&] {
        beside = load::run((*agent)->endpoint(),
                           {.clients = 16, .requests = 100, .only = "timeline.day"});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto version = load::run((*agent)->endpoint(),
                                   {.clients = 1, .requests = 2'000, .only = "system.version"});
    days.join();
    std::printf(
        "system.version beside 16 timeline.day clients: p50 %lld us, p99 %lld us "
        "(%lld faults; the day clients %.0f req/s, %lld faults)\n",
        p(version.round_trip_us, 50), p(version.round_trip_us, 99),
        static_cast<long long>(version.faults), beside.per_second(),
        static_cast<long long>(beside.faults));

    round_trips(**agent, (dir / "echo.sock").string(), 5'000);

    // Read as long after the last request as idle is read after the start.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto after = (*agent)->usage();
    if (!after) return 1;
    const double rss = static_cast<double>(after->rss_kib) / static_cast<double>(idle->rss_kib);
    // The heaps and stacks are what a burst can leave behind; the files' pages (code and
    // libraries touched for the first time) stay with any program.
    const long anon_goal = 2 * idle->rss_anon_kib + 2048;
    std::printf(
        "after all of it: VmRSS %ld KiB (%.2f x idle, goal 1.5x), anonymous %ld KiB (goal %ld: "
        "2 x idle + 2 MiB), files %ld KiB, %d threads: %s\n",
        after->rss_kib, rss, after->rss_anon_kib, anon_goal, after->rss_file_kib, after->threads,
        rss <= 1.5 && after->rss_anon_kib <= anon_goal ? "PASS" : "FAIL");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* other = std::getenv("QUORVEL_BENCH_AGENT");
    const std::string exe = other != nullptr ? other : QUORVEL_AGENT_EXE;
    if (argc == 2 && std::strcmp(argv[1], "--curve") == 0) return curve(exe);
    Args args;
    if (!parse(argc, argv, args)) {
        std::fprintf(stderr,
                     "usage: load_driver [--clients N] [--requests N] [--warmup N] [--only METHOD] "
                     "| --curve\n");
        return 2;
    }

    quorvel::core::testing::TempDir dir;
    const HeavyDaySize size;
    auto agent = start_on_heavy_day(exe, dir.path(), size);
    if (!agent) {
        std::fprintf(stderr, "%s\n", agent.error().text().c_str());
        return 1;
    }
    std::printf("agent: %s\n", exe.c_str());
    std::printf("store: the heavy day %s (%d segments, %d rules, %d entries that day, %d before)\n",
                std::string(kHeavyDayDate).c_str(), size.segments, size.rules, size.entries,
                size.history);

    const auto idle = (*agent)->usage();
    std::optional<std::string_view> only;
    if (args.only) only = *args.only;
    const auto warm = load::run((*agent)->endpoint(),
                                {.clients = args.clients, .requests = args.warmup, .only = only});
    const auto after_warmup = (*agent)->usage();
    const auto run = load::run((*agent)->endpoint(),
                               {.clients = args.clients, .requests = args.requests, .only = only});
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
