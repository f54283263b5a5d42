// RuleSet::classify over 50,000 stretches of activity against 20 and 200 rules, a tenth of the
// rules with a `matches` pattern and the rest plain operators.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorvel/core/text.hpp"
#include "quorvel/intelligence/features.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace {

using namespace quorvel::intelligence;
namespace text = quorvel::core::text;

// Builds fixed, seeded synthetic window contexts and rule lists, then times classifying every
// context against a prepared RuleSet and against the static classify over a plain vector. A third
// case times compiling a pattern, building a one-rule set and classifying one long title.
// contexts() builds the 50,000 contexts on its first call, and every benchmark then shares them.
// make_rules reseeds its own generator with 7, so each call with the same count yields the same
// rules. The matched counter lets runs be compared.
constexpr std::size_t kContexts = 50'000;

// kApps and kDisplays are parallel: make_contexts uses one index into both, so kDisplays must be
// at least as long as kApps.
const std::vector<std::string> kApps = {
    "chrome.exe", "msedge.exe",  "firefox.exe",  "Code.exe",
    "EXCEL.EXE",  "WINWORD.EXE", "OUTLOOK.EXE",  "Teams.exe",
    "slack.exe",  "idea64.exe",  "POWERPNT.EXE", "explorer.exe",
    "Figma.exe",  "Zoom.exe",    "notepad.exe",  "WindowsTerminal.exe"};
const std::vector<std::string> kDisplays = {
    "Google Chrome", "Microsoft Edge", "Firefox",    "Visual Studio Code",
    "Excel",         "Word",           "Outlook",    "Microsoft Teams",
    "Slack",         "IntelliJ IDEA",  "PowerPoint", "File Explorer",
    "Figma",         "Zoom",           "Notepad",    "Terminal"};
// Only contexts whose app index is below 3 get a host, so Site rules can match only the first
// three apps of kApps.
const std::vector<std::string> kHosts = {
    "github.com",          "docs.google.com",   "mail.google.com",      "jira.example.com",
    "confluence.acme.io",  "stackoverflow.com", "www.youtube.com",      "app.asana.com",
    "calendar.google.com", "portal.azure.com",  "news.ycombinator.com", "en.wikipedia.org"};
const std::vector<std::string> kWords = {
    "Budget",   "forecast", "Q3",         "plan",   "invoice", "ACME",     "review",
    "sprint",   "standup",  "release",    "notes",  "draft",   "proposal", "report",
    "customer", "Kestrel",  "onboarding", "pull",   "request", "#4711",    "bug",
    "fix",      "design",   "Meeting",    "weekly", "sync",    "roadmap"};

std::vector<Context> make_contexts() {
    // A fixed seed makes every run build the same titles, so timings and the matched counter stay
    // comparable between runs.
    std::mt19937 rng(20240601);
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    };
    std::vector<Context> out;
    out.reserve(kContexts);
    for (std::size_t i = 0; i < kContexts; ++i) {
        std::size_t app = std::uniform_int_distribution<std::size_t>(0, kApps.size() - 1)(rng);
        std::string title;
        int words = std::uniform_int_distribution<int>(3, 9)(rng);
        for (int w = 0; w < words; ++w) {
            // The middle gap becomes " - " and the others a space. With words = 5, w = 2 gets " -
            // ", giving "a b - c d e", and then " - Display" is appended.
            if (w) title += w == words / 2 ? " - " : " ";
            title += pick(kWords);
        }
        title += " - " + kDisplays[app];
        Context c;
        // Instants start at a fixed value and are spaced 60,000 apart, one per context.
        c.instant = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 60'000;
        c.exe = kApps[app];
        c.exe_lower = text::to_lower(c.exe);
        c.display = kDisplays[app];
        c.display_lower = text::to_lower(c.display);
        c.title = collapse_spaces(title);
        c.title_lower = text::to_lower(c.title);
        // Other contexts leave host at its default.
        if (app < 3) c.host = pick(kHosts);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<Rule> make_rules(std::size_t count) {
    std::mt19937 rng(7);
    auto idx = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    std::vector<Rule> out;
    for (std::size_t i = 0; i < count; ++i) {
        Rule r;
        r.id = "rule-" + std::to_string(i);
        r.project_id = "project-" + std::to_string(i % 17);
        std::vector<Line> lines;
        // One rule in ten is a pattern rule: 9, 19, 29 and so on. The pattern index is (i / 10) %
        // 6, so rule 9 takes the first pattern and rule 19 the second.
        if (i % 10 == 9) {
            // A pattern rule, usually paired with an app.
            static const std::vector<std::string> kPatterns = {
                "(?:PROJ|KES)-\\d+",   "^weekly (sync|standup)",    "invoice\\s*#?\\d{3,}",
                "release \\d+\\.\\d+", "(budget|forecast).*q[1-4]", "\\bkestrel\\b"};
            lines.push_back(
                Line::with_text(Field::Title, Op::Matches, kPatterns[(i / 10) % kPatterns.size()]));
            // Every other pattern rule (19, 39, …) also gets an App line. With count 20, rule 19
            // has one and rule 9 does not.
            if (i % 20 == 19)
                lines.push_back(Line::with_text(Field::App, Op::Is, kApps[idx(kApps.size())]));
        } else {
            // The other rules cycle on i % 5. Because i % 10 == 9 already went to patterns, the
            // default case is reached only by rules with i % 10 == 4.
            switch (i % 5) {
                case 0:
                    lines.push_back(Line::with_text(Field::App, Op::Is, kApps[idx(kApps.size())]));
                    lines.push_back(Line::with_text(
                        Field::Title, Op::Contains,
                        kWords[idx(kWords.size())] + " " + kWords[idx(kWords.size())]));
                    break;
                case 1:
                    lines.push_back(
                        Line::with_text(Field::Site, Op::Is, kHosts[idx(kHosts.size())]));
                    break;
                case 2:
                    // This is the only case that gives one Line two values, each a pair of random
                    // words.
                    lines.push_back(
                        Line(Field::Title, Op::Contains,
                             {kWords[idx(kWords.size())] + " " + kWords[idx(kWords.size())],
                              kWords[idx(kWords.size())] + " " + kWords[idx(kWords.size())]}));
                    lines.push_back(Line::with_text(Field::Title, Op::NotContains, "personal"));
                    break;
                case 3:
                    lines.push_back(
                        Line::with_text(Field::App, Op::Is, kDisplays[idx(kDisplays.size())]));
                    lines.push_back(Line::with_text(
                        Field::Title, Op::StartsWith,
                        kWords[idx(kWords.size())] + " " + kWords[idx(kWords.size())]));
                    break;
                default:
                    lines.push_back(
                        Line::with_text(Field::Site, Op::Is, kHosts[idx(kHosts.size())]));
                    lines.push_back(Line::with_text(
                        Field::Title, Op::Contains,
                        kWords[idx(kWords.size())] + " " + kWords[idx(kWords.size())]));
                    break;
            }
        }
        r.matcher = Matcher::all(std::move(lines));
        out.push_back(std::move(r));
    }
    return out;
}

// The function-local static is built on the first call and then reused. Its initialisation is
// thread-safe by the language.
const std::vector<Context>& contexts() {
    static const std::vector<Context> all = make_contexts();
    return all;
}

// The rule set as the suggester holds it: built once, then asked for every block.
void BM_Classify(benchmark::State& state) {
    // The RuleSet is built before the timed loop, so each iteration measures only classify over
    // all contexts.
    const RuleSet rules(make_rules(static_cast<std::size_t>(state.range(0))));
    std::size_t matched = 0;
    for (auto _ : state) {
        // Resetting each iteration makes the counter report the matches of one full pass, not a
        // sum over iterations.
        matched = 0;
        for (const auto& c : contexts()) {
            auto m = rules.classify(c);
            matched += m.has_value();
            // This keeps the optional from being optimised away even when it is unused.
            benchmark::DoNotOptimize(m);
        }
    }
    state.counters["matched"] = static_cast<double>(matched);
    state.counters["contexts"] = static_cast<double>(contexts().size());
}
BENCHMARK(BM_Classify)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// The same over a plain list, normalising values and looking patterns up on every test.
void BM_ClassifyUnprepared(benchmark::State& state) {
    // The same seeded rules as BM_Classify for the same argument, so the two matched counters can
    // be compared directly.
    const std::vector<Rule> rules = make_rules(static_cast<std::size_t>(state.range(0)));
    std::size_t matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (const auto& c : contexts()) {
            // This is the static overload, taking the raw rule vector on every call.
            auto m = RuleSet::classify(rules, c);
            matched += m.has_value();
            benchmark::DoNotOptimize(m);
        }
    }
    state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_ClassifyUnprepared)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// Patterns that backtracking engines need exponential time for, checked as a rule is saved and
// matched against a 100,000-character title that almost matches.
void BM_HostilePatternLongTitle(benchmark::State& state) {
    // Arg 0 selects the nested-quantifier pattern, and any other argument selects the alternation.
    const std::string pattern = state.range(0) == 0 ? "(a+)+$" : "(a|aa)+b";
    Context c;
    c.exe = "code.exe";
    c.exe_lower = c.exe;
    // A trailing '!' keeps either pattern from fully matching: it blocks the $ in the first, and
    // there is no b for the second.
    c.title = std::string(100'000, 'a') + "!";
    c.title_lower = c.title;
    std::size_t matched = 0;
    for (auto _ : state) {
        // Compiling happens inside the loop, so its cost is timed together with building a RuleSet
        // and one classify. The compiled result itself is discarded.
        auto compiled = rules::compile_pattern(pattern, false);
        benchmark::DoNotOptimize(compiled);
        Rule r;
        r.id = "hostile";
        r.project_id = "p";
        r.matcher = Matcher::all({Line::with_text(Field::Title, Op::Matches, pattern)});
        const RuleSet rules({std::move(r)});
        matched += rules.classify(c).has_value();
    }
    // Unlike the other benchmarks, matched here accumulates over every iteration rather than one
    // pass.
    state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_HostilePatternLongTitle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
