#pragma once
// What the before-and-after benchmarks print: the median over rounds with its range, and the
// machine's load while they ran.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// `one` of a single value or, over several rounds, of the median and the range:
// "12.3 (11.9-12.8)"; "-" for none.
template <class One>
std::string median_and_range(const std::vector<double>& v, One one) {
    if (v.size() < 2) return v.empty() ? "-" : one(v.front());
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return one(median(v)) + " (" + one(*lo) + "-" + one(*hi) + ")";
}

// Three significant digits, whole from 100 on (or always).
inline std::string figure(const std::vector<double>& v, bool whole = false) {
    return median_and_range(v, [whole](double x) {
        char text[32];
        std::snprintf(text, sizeof text, whole || x >= 100 ? "%.0f" : "%.3g", x);
        return std::string(text);
    });
}

// The 1, 5 and 15 minute load averages.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Keeps this process, and the agents it starts from now on, on the processor it runs on now,
// and says which. The processors of a shared host can differ in speed by twice for minutes at
// a time, and the CPU time of the same work with them: on one processor, figures measured one
// after the other are measured at one speed. One already chosen (taskset -c N) is kept; -1
// when none could be.
inline int one_processor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) return c;
    }
    const int here = ::sched_getcpu();
    CPU_ZERO(&set);
    CPU_SET(here, &set);
    return here >= 0 && ::sched_setaffinity(0, sizeof set, &set) == 0 ? here : -1;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace quorvel::bench
