// Every method that only reads, asked once of the release agent on a copy of the heavy-day
// store, its answer frames written to a file as the agent wrote them: run it against two builds
// and compare the files to see that a change left the answers as they were.
//   answer_record OUT_FILE
// QUORVEL_BENCH_AGENT may name another build of the agent. Use one build of this program for
// both runs, so both agents start from the same store.
//
// A few values differ from one start of the agent to the next (when it started, when its program
// was written, its heartbeat, where it lies on disk); they are written as "~" in place of the
// value, and everything else byte for byte. After the first round the person switches rounding
// on (that answer is recorded too) and the day methods are asked again, so the rounded totals
// are in the record as well.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/testing/temp_dir.hpp"

namespace {

using namespace quorvel::agent::testing;

struct Ask {
    std::string method;
    std::string params;  // JSON text or empty
};

// The keys whose values change between two starts of the same agent on the same store, by
// method: when it started, when its program was written, its heartbeat, the session it started
// in, and where its program and the assistants' helper lie on disk.
struct Varying {
    std::string_view method;
    std::vector<std::string_view> keys;
};
const std::vector<Varying>& varying() {
    static const std::vector<Varying> all = {
        {"system.version", {"builtAt", "dataDir", "startedAt"}},
        {"system.health", {"lastHeartbeat"}},
        {"tracking.state", {"since"}},
        {"settings.autostart", {"missedMs", "startedWithSession"}},
        {"assistant.status", {"claudeCodeCommand", "configJson", "helperFound", "helperPath"}},
    };
    return all;
}

// The end of the JSON value (a scalar: text, number or literal) that begins at `at`.
std::size_t scalar_end(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == '"') {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return text.size();
    }
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']')
        ++i;
    return i;
}

// The frame with the varying values put as "~".
std::string steady(std::string_view method, std::string frame) {
    for (const auto& v : varying()) {
        if (v.method != method) continue;
        for (std::string_view key : v.keys) {
            const std::string quoted = "\"" + std::string(key) + "\":";
            for (std::size_t at = frame.find(quoted); at != std::string::npos;
                 at = frame.find(quoted, at + 1)) {
                const std::size_t value = at + quoted.size();
                frame.replace(value, scalar_end(frame, value) - value, "\"~\"");
            }
        }
    }
    return frame;
}

std::string body_of(const Ask& ask, int id) {
    std::string body =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + ask.method + "\"";
    if (!ask.params.empty()) body += R"(,"params":)" + ask.params;
    return body + "}";
}

std::string day_params(std::string_view extra = "") {
    return R"({"date":")" + std::string(kHeavyDayDate) + "\"" + std::string(extra) + "}";
}

// The methods that answer about the heavy day (asked again once rounding is on).
std::vector<Ask> day_asks() {
    const std::string day = day_params();
    return {
        {"timeline.blocks", day},
        {"timeline.lane", day},
        {"timeline.lane", day_params(R"(,"slotMinutes":60)")},
        {"timeline.gaps", day},
        {"timeline.ribbon", day},
        {"timeline.day", day},
        {"timeline.day", R"({"at":1741046399999})"},  // the day's last millisecond
        {"timeline.week", day},
        {"timeline.week", R"({"date":"2025-03-09"})"},  // the heavy day as the week's first
        {"projects.allocation", day},
        {"entries.list", day},
        {"suggestions.list", day},
        {"timeline.away", day},
        {"timeline.meetings", day},
        {"export.csv", R"({"from":"2025-03-03"})"},
        {"export.csv", R"({"from":"2025-03-03","to":"2025-02-20"})"},
        {"export.matrix", R"({"from":"2025-02-25","to":"2025-03-03"})"},
        {"rules.list", day},
    };
}

// Everything else that only reads, and the answers to what is not a method call.
std::vector<Ask> other_asks() {
    return {
        {"system.version", ""},
        {"system.health", ""},
        {"tracking.state", ""},
        {"tracking.mode", ""},
        {"tracking.runningTimer", ""},
        {"account.state", ""},
        {"online.status", ""},
        {"vorna.status", ""},
        {"vorna.projects", ""},
        {"vorna.blocked", ""},
        {"vorna.left", ""},
        {"settings.autostart", ""},
        {"settings.automation", ""},
        {"settings.reminders", ""},
        {"settings.rounding", ""},
        {"settings.screenText", ""},
        {"exclusions.list", ""},
        {"apps.known", ""},
        {"sites.known", ""},
        {"apps.icons", ""},
        {"projects.list", ""},
        {"projects.listAll", ""},
        {"clients.list", ""},
        {"rules.list", ""},
        {"rules.changes", ""},
        {"rules.pendingInductions", ""},
        {"rules.exportForAi", ""},
        {"rules.previewImport", R"({"text":"not a reply"})"},
        {"calendar.providers", ""},
        {"calendar.accounts", ""},
        {"assistant.status", ""},
        {"assistant.log", ""},
        {"intelligence.stats", ""},
        {"export.span", ""},
        {"timeline.day", R"({"date":"2025-03-04"})"},  // a day with nothing recorded
        {"no.such.method", ""},
        {"entries.sources", ""},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: answer_record OUT_FILE\n");
        return 2;
    }
    const char* other = std::getenv("QUORVEL_BENCH_AGENT");
    const std::string exe = other != nullptr ? other : QUORVEL_AGENT_EXE;

    quorvel::core::testing::TempDir dir;
    auto agent = start_on_heavy_day(exe, dir.path());
    if (!agent) {
        std::fprintf(stderr, "%s\n", agent.error().text().c_str());
        return 1;
    }

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    int id = 0;
    int missing = 0;
    auto record = [&](const Ask& ask) -> std::string {
        const auto frame = (*agent)->ask_frame(body_of(ask, ++id));
        if (!frame) ++missing;
        const std::string text = frame ? steady(ask.method, *frame) : std::string("(no answer)");
        out << ask.method << ' ' << (ask.params.empty() ? "{}" : ask.params) << '\n'
            << text << "\n\n";
        return frame.value_or("");
    };

    for (const auto& ask : other_asks())
        record(ask);
    // The sources of the day's first and last entries.
    const auto listed = (*agent)->ask("entries.list", day_params());
    if (listed && listed->is_array() && !listed->empty()) {
        for (const auto* entry : {&listed->front(), &listed->back()}) {
            record({"entries.sources",
                    R"({"entryId":)" + quorvel::core::json::dump((*entry)["id"]) + "}"});
        }
    }
    for (const auto& ask : day_asks())
        record(ask);
    record({"settings.setRounding", R"({"enabled":true,"mode":"nearest","stepMinutes":15})"});
    for (const auto& ask : day_asks())
        record(ask);
    // A frame that is not a request.
    if (const auto frame = (*agent)->ask_frame("{not json")) {
        out << "(malformed frame)\n" << *frame << "\n\n";
    } else {
        ++missing;
    }
    out.close();

    std::printf("agent: %s\n%d answers written to %s, %d without an answer\n", exe.c_str(), id,
                argv[1], missing);
    return missing == 0 && out ? 0 : 1;
}
