#pragma once
// A real agent program started as a child process with a data directory, runtime folder and
// configuration folder of its own, measured and asked from outside as a client sees it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/core/testing/temp_dir.hpp"

namespace quorvel::agent::testing {

struct AgentOptions {
    std::string exe;
    std::vector<std::string> args;
    // Copied in as the agent's store before it starts; a fresh store without it.
    std::optional<std::filesystem::path> store;
    std::string log_filter = "quorvel_agent=debug";
    // Patience for every wait; a step that takes longer is a broken run.
    std::chrono::seconds patience{180};
    // When given, start() asks for the first answer this often from the spawn on, at the
    // endpoint the agent's environment names, instead of first finding it in the log: the time
    // to the first answer is then the start's, not the log writer's.
    std::optional<std::chrono::milliseconds> answer_poll;
};

// Resident memory, CPU time (user + system) and threads of the process, from /proc.
struct Usage {
    long rss_kib = 0;
    long rss_anon_kib = 0;  // of rss_kib, the heaps, stacks and other private memory
    long rss_file_kib = 0;  // of rss_kib, pages of files: code, libraries, the store's maps
    double cpu_ms = 0;
    double user_ms = 0;    // of cpu_ms, in the program
    double system_ms = 0;  // of cpu_ms, in the kernel on its behalf (page faults among it)
    int threads = 0;
    std::int64_t minor_faults = 0;  // pages faulted in without a read from disk
    // Context switches, voluntary and involuntary, of the threads alive now: each is a wake.
    std::int64_t switches = 0;
};

class AgentProcess {
  public:
    // Starts the program and returns once it answers system.version on its endpoint. TZ is
    // UTC, so the day of a request's date is the same on every machine.
    static core::Res<std::unique_ptr<AgentProcess>> start(AgentOptions options);
    ~AgentProcess();  // SIGKILL: no figure depends on the way out
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    const std::string& endpoint() const { return endpoint_; }
    pid_t pid() const { return pid_; }
    // From the program's spawn, its store already in place, to the first answer start() got:
    // within a poll (20 ms, or answer_poll).
    std::chrono::steady_clock::duration start_took() const { return answered_ - spawned_; }
    std::filesystem::path data_dir() const { return work_ / "data"; }
    core::Res<Usage> usage() const;

    // One request on a connection of its own; the result, or none without an answer or with
    // an error answer. `params` is JSON text or empty.
    std::optional<core::json::Value> ask(const std::string& method,
                                         const std::string& params = "") const;
    // One frame on a connection of its own; the answer frame as the agent wrote it, or none
    // without an answer.
    std::optional<std::string> ask_frame(const std::string& body) const;

    // Sends `signal` and waits for the agent to end; its wait status. An error when it has not
    // ended within patience.
    core::Res<int> stop_with(int signal);
    // Waits for the agent to end on its own; its wait status, or an error after patience, or
    // after `limit` when given.
    core::Res<int> wait_for_end();
    core::Res<int> wait_for_end(std::chrono::milliseconds limit);
    // Starts the program again on the same folders once it has ended, as a person would; returns
    // once it answers on its endpoint.
    core::Res<> start_again();
    // What the agent wrote on its standard output and error.
    std::string terminal_text() const;

    // Every log file of the agent, joined.
    std::string log_text() const;

    // Polls every `every` until `ready`; an error when the agent ends or patience runs out.
    core::Res<> wait_until(const std::string& what, const std::function<bool()>& ready,
                           std::chrono::milliseconds every = std::chrono::milliseconds(20));
    // Waits until the agent's heartbeat lies `span` past its start on its own clock. The pipe
    // is left alone for the first `quiet` of real time, so serving the polls does not colour
    // a figure of the span.
    core::Res<> wait_for_heartbeat(std::chrono::milliseconds span,
                                   std::chrono::milliseconds quiet = {});

  private:
    explicit AgentProcess(AgentOptions options) : options_(std::move(options)) {}
    core::Res<> spawn();
    bool endpoint_from_log();

    AgentOptions options_;
    core::testing::TempDir work_;
    pid_t pid_ = -1;
    std::string endpoint_;
    std::string named_endpoint_;  // where the environment of the last spawn puts the endpoint
    std::chrono::steady_clock::time_point spawned_{}, answered_{};
};

// The agent `exe` on a heavy-day store written as `dir`/heavy.db, logging at info.
core::Res<std::unique_ptr<AgentProcess>> start_on_heavy_day(const std::string& exe,
                                                            const std::filesystem::path& dir,
                                                            const HeavyDaySize& size = {});

// One client on a connection of its own, asking `body(i)` one after the other until the agent
// closes the connection, or until it has asked `most` when given; a refusal does not stop it.
// `answered(i)` for each result.
void ask_until_closed(const std::string& endpoint, const std::function<std::string(int)>& body,
                      const std::function<void(int)>& answered,
                      std::optional<int> most = std::nullopt);

}  // namespace quorvel::agent::testing
