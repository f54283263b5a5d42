#pragma once
// What the before-and-after benchmarks print: the median over rounds with its range, and the
// machine's load while they ran.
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

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace quorvel::bench
