// The texts of export cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvel/agent/base/ends_hash.hpp"
#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/capture/export.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ExportCells, Hours) {
    struct Case {
        std::int64_t ms;
        const char* decimal;
        const char* hours_minutes;
    };
    const Case cases[] = {
        {0, "0.00", "0:00"},
        {5'400'000, "1.50", "1:30"},
        {59'999, "0.02", "0:00"},
        {3'599'999, "1.00", "0:59"},
        {360'000'000, "100.00", "100:00"},
        // Exact binary ties go to the even hundredth.
        {450'000, "0.12", "0:07"},    // 0.125 h
        {1'350'000, "0.38", "0:22"},  // 0.375 h
        {2'250'000, "0.62", "0:37"},  // 0.625 h
        {3'150'000, "0.88", "0:52"},  // 0.875 h
        {9'450'000, "2.62", "2:37"},  // 2.625 h
        // Decimal ties are not binary ones: the double's side of the tie decides.
        {18'000, "0.01", "0:00"},  // 0.005 h, stored a little above
        {54'000, "0.01", "0:00"},  // 0.015 h, stored a little below
        {90'000, "0.03", "0:01"},  // 0.025 h, stored a little above
        {17'999, "0.00", "0:00"},
        {-5'400'000, "-1.50", "-1:30"},
        {kMax, "2562047788015.22", "2562047788015:12"},
        {kMin, "-2562047788015.22", "-2562047788015:12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(export_::decimal_hours(c.ms), c.decimal) << c.ms;
        EXPECT_EQ(export_::hours_minutes(c.ms), c.hours_minutes) << c.ms;
    }
}

// Every duration that is not a decimal tie reads as a correctly rounding formatter prints the
// double: a sweep of each size of duration, both signs.
TEST(ExportCells, HoursAsTheDoubleRounds) {
    std::uint64_t seed = 0x2545F4914F6CDD1DULL;
    int differ = 0;
    for (int i = 0; i < 200'000; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const int bits = 1 + i % 62;
        auto ms = static_cast<std::int64_t>(seed >> (64 - bits));
        if (i % 2 == 1) ms = -ms;
        if (ms % 36'000 == 18'000 || ms % 36'000 == -18'000) continue;
        const double hours = static_cast<double>(ms) / 3'600'000.0;
        differ += export_::decimal_hours(ms) == fmt::format("{:.2f}", hours) ? 0 : 1;
    }
    EXPECT_EQ(differ, 0);
}

TEST(ExportCells, Money) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {12'345, "123.45"},
        {-250, "-2.50"},
        {-50, "-0.50"},
        {-5, "-0.05"},
        {-100, "-1.00"},
        {0, "0.00"},
        {7, "0.07"},
        {100, "1.00"},
        {kMax, "92233720368547758.07"},
        {kMin, "-92233720368547758.08"},
    };
    for (const auto& [cents, text] : cases)
        EXPECT_EQ(export_::money(cents), text) << cents;
}

TEST(ExportCells, CsvFields) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a=b", "a=b"},
        {" =x", " =x"},
        {"'quoted", "'quoted"},
        {"Café Köln", "Café Köln"},
        // Anything that a spreadsheet would read as a formula.
        {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
        {"+49 30", "'+49 30"},
        {"-draft", "'-draft"},
        {"@home", "'@home"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        // Quoting, with inner quotes doubled.
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"Acme, \"Berlin\"", "\"Acme, \"\"Berlin\"\"\""},
        {"line\nnext", "\"line\nnext\""},
        {"line\r\nnext", "\"line\r\nnext\""},
        {"-fix, then \"ship\"", "\"'-fix, then \"\"ship\"\"\""},
        {"=1\n", "\"'=1\n\""},
    };
    for (const auto& [text, cell] : cases) {
        std::string out;
        export_::push_csv_field(out, text);
        EXPECT_EQ(out, cell) << text;
    }
    std::string line = "2025-03-03,";
    export_::push_csv_field(line, "=x");
    EXPECT_EQ(line, "2025-03-03,'=x");
}

TEST(ExportCells, ProjectLabel) {
    EXPECT_EQ(export_::project_label(std::nullopt), "Unfiled");
    EXPECT_EQ(export_::project_label("Acme"), "Acme");
    EXPECT_EQ(export_::project_label(""), "");
}

TEST(ExportCells, RowOrder) {
    using Name = std::optional<std::string_view>;
    // (key name, first appearance)
    std::vector<std::pair<Name, int>> rows = {
        {std::nullopt, 0}, {"beta", 1}, {"Alpha", 2}, {"zeta", 3},  {"alpha", 4},
        {"ÄRGER", 5},      {"Beta", 6}, {"äpfel", 7}, {"alpha", 8}, {std::nullopt, 9},
    };
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return export_::cmp_rows(a.first, b.first) < 0;
    });
    std::vector<int> order;
    for (const auto& r : rows)
        order.push_back(r.second);
    // Case-blind first (Unicode lower case, then bytes), exact second; no key last; equal names
    // keep their order.
    EXPECT_EQ(order, (std::vector<int>{2, 4, 8, 6, 1, 3, 7, 5, 0, 9}));

    EXPECT_EQ(export_::cmp_rows(std::nullopt, std::nullopt), std::strong_ordering::equal);
    EXPECT_EQ(export_::cmp_rows("a", "a"), std::strong_ordering::equal);
    EXPECT_EQ(export_::cmp_rows("Zeta", std::nullopt), std::strong_ordering::less);
    EXPECT_EQ(export_::cmp_rows(std::nullopt, ""), std::strong_ordering::greater);
}

TEST(ExportCells, DateAndTimeAgreeWithLocalDays) {
    // In whatever zone the machine has: local midnight starts the new date.
    for (auto d : {LocalDate(2025y, January, 1d), LocalDate(2025y, March, 30d),
                   LocalDate(2025y, October, 26d), LocalDate(2024y, February, 29d)}) {
        const std::int64_t start = day_bounds(d).first;
        const auto at_midnight = export_::local_date_time(start);
        EXPECT_EQ(at_midnight.date, format_date(d));
        EXPECT_EQ(at_midnight.time, "00:00");
        EXPECT_EQ(export_::local_date_time(start + 59'999).time, "00:00");
        EXPECT_EQ(export_::local_date_time(start + 60'000).time, "00:01");
        const auto before = export_::local_date_time(start - 1);
        EXPECT_EQ(before.date, format_date(local_date(start - 1)));
        EXPECT_EQ(before.time, "23:59");
    }
    for (std::int64_t ms : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-1000},
                            std::int64_t{-86'400'001}, kMax, kMin}) {
        EXPECT_EQ(export_::local_date_time(ms).date, format_date(local_date(ms))) << ms;
    }
}

bool berlin() {
    return utc_offset_at(1'735'689'600) == 3600 && utc_offset_at(1'751'328'000) == 7200;
}

TEST(ExportCells, DateAndTimeInBerlin) {
    if (!berlin()) GTEST_SKIP() << "the machine's zone is not Central European";
    struct Case {
        std::int64_t ms;
        const char* date;
        const char* time;
    };
    const Case cases[] = {
        {1'751'407'230'000, "2025-07-02", "00:00"},  // 2025-07-01T22:00:30Z, summer time
        {1'751'407'199'999, "2025-07-01", "23:59"},
        {1'735'772'430'500, "2025-01-02", "00:00"},  // 2025-01-01T23:00:30.5Z, winter time
        {1'743'296'399'000, "2025-03-30", "01:59"},  // the last second before the clocks jump
        {1'743'296'400'000, "2025-03-30", "03:00"},
        {1'761'438'600'000, "2025-10-26", "02:30"},  // first 02:30, summer time
        {1'761'442'200'000, "2025-10-26", "02:30"},  // again, winter time
        // Whole seconds truncated toward zero, then the day floored.
        {-1, "1970-01-01", "01:00"},
        {-1'000, "1970-01-01", "00:59"},
        {-3'600'999, "1970-01-01", "00:00"},
        {-3'601'000, "1969-12-31", "23:59"},
    };
    for (const auto& c : cases) {
        const auto cell = export_::local_date_time(c.ms);
        EXPECT_EQ(cell.date, c.date) << c.ms;
        EXPECT_EQ(cell.time, c.time) << c.ms;
    }
}

// The exports' id tables and the day's word table take the low bits of ends_hash. Texts that
// differ in one byte, at either end, of any length, must spread over them: names such as
// "project-1" and "project-2" once all fell on one slot, so each lookup walked a chain of them.
TEST(ExportCells, IdsThatDifferInOneByteSpreadOverATable) {
    constexpr std::size_t kSlots = 64;
    int clustered = 0;
    for (std::size_t size = 1; size <= 40; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            if (at >= 8 && at + 8 < size) continue;  // the middle is not hashed
            std::string text(size, 'a');
            std::vector<bool> used(kSlots, false);
            int slots = 0;
            for (char c = 'a'; c < 'a' + 16; ++c) {
                text[at] = c;
                const std::size_t slot = ends_hash(text) % kSlots;
                slots += used[slot] ? 0 : 1;
                used[slot] = true;
            }
            // Sixteen texts at random would take about fourteen of the 64 slots.
            if (slots < 8) ++clustered;
        }
    }
    EXPECT_EQ(clustered, 0);
}

}  // namespace
}  // namespace quorvel::agent
