/*
 * Drives many concurrent JSON-RPC clients against an IPC endpoint and reports speed and
 * correctness. run spawns one client coroutine per configured client on one asio::io_context,
 * served by the calling thread plus threads - 1 more. Each client opens its own connection and
 * sends its requests one after another; fault_in checks each answer's envelope, id and result
 * shape. With same_answers, each result is also compared with the first seen for its method, kept
 * in Shared under its mutex. Each client fills only its own ClientOutcome, and run merges them
 * after every thread has joined.
 */
#include "quorvel/agent/testing/load.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quorvel/core/json.hpp"
#include "quorvel/platform/ipc.hpp"

namespace quorvel::agent::testing::load {

namespace ipc = quorvel::platform::ipc;
using core::json::Value;

namespace {

// Outcome keeps at most this many fault texts, taken in client order; the fault count still covers
// all of them.
constexpr std::size_t kFaultsKept = 10;

bool is_int(const Value& v, const char* key) {
    return v.contains(key) && v[key].is_number_integer();
}
bool is_text(const Value& v, const char* key) {
    return v.contains(key) && v[key].is_string();
}

// The shape of each method's result; an empty text when it has it.
std::string shape_fault(std::string_view method, const Value& r) {
    // Returns empty on a match, a reason otherwise. A known method whose result fails its test
    // falls through to the last return.
    if (method == "system.version") {
        if (r.is_object() && is_text(r, "version") && is_int(r, "startedAt")) return "";
    } else if (method == "tracking.state") {
        if (r.is_object() && is_text(r, "mode") && is_int(r, "since") && is_text(r, "state")) {
            const auto s = r["state"].get<std::string>();
            if (s == "running" || s == "paused" || s == "manual") return "";
        }
    } else if (method == "timeline.day") {
        // The date only has to be present; its type is not checked.
        if (r.is_object() && r.contains("date") && is_int(r, "totalMs") &&
            is_int(r, "billableMs") && is_int(r, "unfiledMs") && is_text(r, "narrative") &&
            is_text(r, "narrativeAccent")) {
            return "";
        }
    } else if (method == "timeline.week") {
        // A week must have exactly seven days.
        if (r.is_array() && r.size() == 7 && std::all_of(r.begin(), r.end(), [](const Value& d) {
                return d.is_object() && is_text(d, "label") && is_int(d, "totalMs") &&
                       is_int(d, "billableMs");
            })) {
            return "";
        }
    } else if (method == "entries.list") {
        if (r.is_array() && std::all_of(r.begin(), r.end(), [](const Value& e) {
                return e.is_object() && is_text(e, "id") && is_int(e, "startedAt") &&
                       is_text(e, "assignmentState");
            })) {
            return "";
        }
    } else if (method == "rules.list") {
        if (r.is_array() && std::all_of(r.begin(), r.end(), [](const Value& e) {
                return e.is_object() && is_text(e, "id") && is_text(e, "projectId") &&
                       e.contains("lines") && e["lines"].is_array() && e.contains("enabled") &&
                       e["enabled"].is_boolean();
            })) {
            return "";
        }
    } else {
        return "no shape known for " + std::string(method);
    }
    return "a result not of the shape of " + std::string(method);
}

struct Shared {
    std::mutex lock;
    // Maps a method name to the result text of its first answer. The transparent comparator allows
    // lookups by string_view.
    std::map<std::string, std::string, std::less<>> first_answers;
};

struct ClientOutcome {
    std::int64_t asked = 0;
    std::int64_t well_formed = 0;
    std::vector<std::string> faults;
    // Indexed by a method's position in kMix.
    std::array<std::vector<std::int64_t>, kMix.size()> by_method_us;
    std::vector<std::int64_t> other_us;  // a method asked alone that is not in the mix
};

// For example, id 7 and system.version give {"jsonrpc":"2.0","id":7,"method":"system.version"}.
// Only the three date methods get a date parameter.
std::string body_of(std::string_view method, std::int64_t id, const std::string& date) {
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                       std::string(method) + "\"";
    if (method == "timeline.day" || method == "timeline.week" || method == "entries.list") {
        body += R"(,"params":{"date":")" + date + "\"}";
    }
    return body + "}";
}

asio::awaitable<void> client(std::string endpoint, int c, const Options& options, Shared& shared,
                             ClientOutcome& out) {
    auto stream = co_await ipc::connect(endpoint);
    // A client that cannot connect asks nothing. run still counts its requests as faults, because
    // faults are expected minus well-formed.
    if (!stream) {
        out.faults.push_back("client " + std::to_string(c) +
                             " cannot connect: " + stream.error().display());
        co_return;
    }
    for (int i = 0; i < options.requests; ++i) {
        // Offsetting by the client number means clients start at different points in the mix.
        const std::string_view method =
            options.only ? *options.only : kMix[static_cast<std::size_t>(c + i) % kMix.size()];
        // Equals kMix.size() when the method is not in the mix, which routes its timing to
        // other_us.
        const auto m =
            static_cast<std::size_t>(std::find(kMix.begin(), kMix.end(), method) - kMix.begin());
        // Client 2's first request gets id 2,000,001; ids stay distinct while each client asks
        // fewer than a million requests.
        const std::int64_t id = static_cast<std::int64_t>(c) * 1'000'000 + i + 1;
        // Timed from before the write to after the read, so a round trip covers both.
        const auto sent = std::chrono::steady_clock::now();
        ++out.asked;
        if (auto w = co_await ipc::write_frame(**stream, body_of(method, id, options.date)); !w) {
            out.faults.push_back("request " + std::to_string(id) +
                                 " not written: " + w.error().display());
            co_return;
        }
        auto frame = co_await ipc::read_frame(**stream);
        const auto answered = std::chrono::steady_clock::now();
        // An empty frame means the peer closed. A failed read or write ends this client, while a
        // bad answer only skips it.
        if (!frame || !*frame) {
            out.faults.push_back(
                "request " + std::to_string(id) + " (" + std::string(method) +
                ") got no answer: " + (frame ? std::string("closed") : frame.error().display()));
            co_return;
        }
        const std::string_view text(reinterpret_cast<const char*>((*frame)->data()),
                                    (*frame)->size());
        if (auto fault = fault_in(method, id, text)) {
            out.faults.push_back(*fault);
            continue;
        }
        if (options.same_answers) {
            // Compared past the id, which differs from request to request.
            const std::string result(text.substr(text.find(",\"result\":")));
            std::lock_guard guard(shared.lock);
            // The first client to answer a method sets the reference; later answers must match it
            // exactly.
            auto [first, fresh] = shared.first_answers.emplace(std::string(method), result);
            if (!fresh && first->second != result) {
                out.faults.push_back("request " + std::to_string(id) + " (" + std::string(method) +
                                     ") answered " + result + ", the first answer was " +
                                     first->second);
                continue;
            }
        }
        ++out.well_formed;
        (m < kMix.size() ? out.by_method_us[m] : out.other_us)
            .push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(answered - sent).count());
    }
}

}  // namespace

std::optional<std::string> fault_in(std::string_view method, std::int64_t id,
                                    std::string_view frame) {
    const std::string where = "request " + std::to_string(id) + " (" + std::string(method) + ")";
    // Checks run in order: parse, envelope, id, error, result present, then shape.
    auto v = core::json::parse(frame, {.allow_byte_order_mark = false});
    if (!v) return where + ": the answer is not JSON: " + v.error().text();
    if (!v->is_object() || (*v)["jsonrpc"] != "2.0") return where + ": not a JSON-RPC answer";
    if (core::json::to_int64((*v)["id"]) != id) {
        return where + ": answered with id " + core::json::dump((*v)["id"]);
    }
    if (v->contains("error")) return where + ": error " + core::json::dump((*v)["error"]);
    if (!v->contains("result")) return where + ": no result";
    if (auto fault = shape_fault(method, (*v)["result"]); !fault.empty()) {
        // Includes the first 300 characters of the frame to show what came back.
        return where + ": " + fault + ": " + std::string(frame.substr(0, 300));
    }
    return std::nullopt;
}

double Outcome::per_second() const {
    // Counts only well-formed answers, over the wall time of the whole run; zero when no time was
    // measured.
    return seconds > 0 ? static_cast<double>(well_formed) / seconds : 0;
}

// Nearest rank on a sorted list: with 10 values, p = 95 gives rank ceil(9.5) = 10, so the last
// value. p = 0 clamps to rank 1; an empty list gives 0.
std::int64_t Outcome::percentile_us(const std::vector<std::int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::int64_t Outcome::percentile_us(double p) const {
    return percentile_us(round_trip_us, p);
}

Outcome run(const std::string& endpoint, const Options& options) {
    Shared shared;
    std::vector<ClientOutcome> clients(static_cast<std::size_t>(options.clients));
    // The concurrency hint equals the number of threads that will run it.
    asio::io_context io(options.threads);
    for (int c = 0; c < options.clients; ++c) {
        asio::co_spawn(io,
                       client(endpoint, c, options, shared, clients[static_cast<std::size_t>(c)]),
                       asio::detached);
    }
    // Clients are spawned before any thread runs the context, so the timing starts as they begin.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 1; t < options.threads; ++t)
        threads.emplace_back([&io] { io.run(); });
    // Each run returns once no coroutine is left. The join means clients and shared outlive all
    // use.
    io.run();
    for (auto& t : threads)
        t.join();
    Outcome out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& c : clients) {
        out.asked += c.asked;
        out.well_formed += c.well_formed;
        for (auto& f : c.faults) {
            if (out.first_faults.size() < kFaultsKept) out.first_faults.push_back(std::move(f));
        }
        for (std::size_t m = 0; m < kMix.size(); ++m) {
            auto& all = out.by_method_us[m];
            all.insert(all.end(), c.by_method_us[m].begin(), c.by_method_us[m].end());
            out.round_trip_us.insert(out.round_trip_us.end(), c.by_method_us[m].begin(),
                                     c.by_method_us[m].end());
        }
        out.round_trip_us.insert(out.round_trip_us.end(), c.other_us.begin(), c.other_us.end());
    }
    for (auto& m : out.by_method_us)
        std::sort(m.begin(), m.end());
    // Requests never sent or answered count as faults too.
    out.faults = static_cast<std::int64_t>(options.clients) * options.requests - out.well_formed;
    // Sorted so percentile_us can index it directly.
    std::sort(out.round_trip_us.begin(), out.round_trip_us.end());
    return out;
}

}  // namespace quorvel::agent::testing::load
