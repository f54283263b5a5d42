/*
 * Runs the agent program as a child process for tests. spawn gives it private data, run and config
 * folders under a temporary directory, copies in a store if one is given, builds a filtered
 * environment, and sends its standard output and error to one file. start and start_again then
 * poll until system.version answers; start first learns the endpoint from the log or, with
 * answer_poll, from the environment. Each request opens a connection of its own on a private
 * io_context. Once a wait reaps the child it sets pid_ to -1; start_again requires that, and the
 * destructor checks it.
 */
#include "quorvel/agent/testing/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform_posix/posix.hpp"

// The test's own environment, copied into the child's apart from the variables spawn replaces.
extern char** environ;

namespace quorvel::agent::testing {

namespace fs = std::filesystem;
namespace ipc = quorvel::platform::ipc;
using core::json::Value;

namespace {

// Reads the whole file as bytes. A missing file gives an empty string rather than an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

core::Res<std::unique_ptr<AgentProcess>> AgentProcess::start(AgentOptions options) {
    std::unique_ptr<AgentProcess> agent(new AgentProcess(std::move(options)));
    if (auto r = agent->spawn(); !r) return core::fail(r.error());
    const auto poll = agent->options_.answer_poll;
    // With answer_poll, the endpoint comes from the spawn's environment and polling begins at
    // once, without waiting for the log line.
    if (poll) {
        agent->endpoint_ = agent->named_endpoint_;
    } else if (auto r = agent->wait_until("the agent to listen",
                                          [&] { return agent->endpoint_from_log(); });
               !r) {
        return core::fail(r.error());
    }
    auto answers = [&] { return agent->ask("system.version").has_value(); };
    if (auto r = agent->wait_until("an answer on the pipe", answers,
                                   poll.value_or(std::chrono::milliseconds(20)));
        !r) {
        return core::fail(r.error());
    }
    agent->answered_ = std::chrono::steady_clock::now();
    return agent;
}

// A blocking waitpid after SIGKILL reaps the child, so no zombie is left behind. A pid_ of 0 or
// below means the child was already reaped or never started.
AgentProcess::~AgentProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

core::Res<> AgentProcess::spawn() {
    std::error_code ec;
    for (const char* dir : {"data", "run", "config"}) {
        // Errors from creating the folders and setting their permissions are ignored. Each folder
        // is left owner-only (0700), as XDG requires of the runtime folder.
        fs::create_directories(work_ / dir, ec);
        fs::permissions(work_ / dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    // A start again keeps the store it left.
    if (options_.store && !fs::exists(work_ / "data" / "quorvel.db")) {
        fs::copy_file(*options_.store, work_ / "data" / "quorvel.db", ec);
        if (ec) return core::fail(core::Error::internal("cannot copy the store: " + ec.message()));
    }
    std::vector<std::string> env;
    // Drops the parent's QUORVEL_*, XDG runtime and config, and TZ variables, so only the values
    // pushed below reach the child.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view kv(*e);
        if (kv.starts_with("QUORVEL_") || kv.starts_with("XDG_RUNTIME_DIR=") ||
            kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("TZ=")) {
            continue;
        }
        env.emplace_back(kv);
    }
    env.push_back("QUORVEL_DATA_DIR=" + (work_ / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (work_ / "run").string());
    // The autostart entry of the first start lands here, not in the user's own folder.
    env.push_back("XDG_CONFIG_HOME=" + (work_ / "config").string());
    env.push_back("TZ=UTC");
    env.push_back("QUORVEL_LOG=" + options_.log_filter);
    // Looks up names in the child's environment, not the test's, so endpoint_path derives the
    // endpoint the child itself will use.
    const platform_posix::EnvLookup lookup = [&env](const char* name) {
        const std::string key = std::string(name) + "=";
        for (const auto& kv : env) {
            if (kv.starts_with(key)) return std::optional<std::string>(kv.substr(key.size()));
        }
        return std::optional<std::string>();
    };
    auto named = platform_posix::endpoint_path(lookup);
    named_endpoint_ = named ? *named : std::string();
    // argv and envp point into env and args, which stay alive until posix_spawn has returned.
    std::vector<char*> envp;
    for (auto& kv : env)
        envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{options_.exe};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (work_ / "out").string();
    // Opened in append mode, so a start again adds to the same out file. Descriptor 2 then
    // duplicates descriptor 1.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Taken after the store copy and just before the spawn, so the copy is not counted in
    // start_took.
    spawned_ = std::chrono::steady_clock::now();
    const int rc =
        ::posix_spawn(&pid_, options_.exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return core::fail(core::Error::internal("cannot start " + options_.exe));
    }
    return {};
}

core::Res<Usage> AgentProcess::usage() const {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Each line has the form "Name:   value kB". atol skips the leading spaces and stops at "
        // kB".
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) u.rss_anon_kib = std::atol(line.c_str() + 8);
        if (line.rfind("RssFile:", 0) == 0) u.rss_file_kib = std::atol(line.c_str() + 8);
        if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
    }
    // Fields after the command's closing parenthesis start with the state (field 3); minflt is
    // field 10, utime and stime are fields 14 and 15.
    const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    const auto paren = stat.rfind(')');
    // With no closing parenthesis or no VmRSS line, the process is treated as gone; a zombie
    // reports no VmRSS.
    if (paren == std::string::npos || u.rss_kib == 0) {
        return core::fail(core::Error::internal("the agent is gone"));
    }
    // Skipping ") " makes f[0] field 3, so minflt (field 10) is f[7], utime (field 14) is f[11]
    // and stime (field 15) is f[12].
    std::istringstream fields(stat.substr(paren + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;)
        f.push_back(w);
    if (f.size() < 13) return core::fail(core::Error::internal("the agent is gone"));
    // utime and stime are counted in clock ticks. For example, 250 ticks at 100 ticks per second
    // is 2500 ms.
    const double ms_per_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    u.user_ms = std::stod(f[11]) * ms_per_tick;
    u.system_ms = std::stod(f[12]) * ms_per_tick;
    u.cpu_ms = u.user_ms + u.system_ms;
    u.minor_faults = std::stoll(f[7]);
    std::error_code ec;
    // Sums over the threads alive now. Switches of threads that have already exited are not
    // counted, and errors go to ec instead of throwing.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                l.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                u.switches += std::atoll(l.c_str() + l.find(':') + 1);
            }
        }
    }
    return u;
}

// The id is always 1, since each request has a connection of its own. The method and params are
// pasted in without escaping. An error answer has no "result", so it gives none, like no answer at
// all.
std::optional<Value> AgentProcess::ask(const std::string& method, const std::string& params) const {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
    if (!params.empty()) body += R"(,"params":)" + params;
    body += "}";
    const auto frame = ask_frame(body);
    if (!frame) return std::nullopt;
    auto v = core::json::parse(*frame);
    if (!v || !v->is_object() || !v->contains("result")) return std::nullopt;
    return (*v)["result"];
}

// io.run() returns once the coroutine has finished, so get() does not block. A failed connect,
// write or read, or a closed connection, gives none.
std::optional<std::string> AgentProcess::ask_frame(const std::string& body) const {
    asio::io_context io;
    auto answer = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<std::string>> {
            auto stream = co_await ipc::connect(endpoint_);
            if (!stream) co_return std::nullopt;
            if (!co_await ipc::write_frame(**stream, body)) co_return std::nullopt;
            auto frame = co_await ipc::read_frame(**stream);
            if (!frame || !*frame) co_return std::nullopt;
            co_return std::string(reinterpret_cast<const char*>((*frame)->data()),
                                  (*frame)->size());
        },
        asio::use_future);
    io.run();
    return answer.get();
}

// After the signal, waits up to patience for the child to end.
core::Res<int> AgentProcess::stop_with(int signal) {
    if (pid_ <= 0) return core::fail(core::Error::internal("the agent is not running"));
    if (::kill(pid_, signal) != 0) return core::fail(core::Error::internal("kill failed"));
    return wait_for_end();
}

// The child must already be reaped. The endpoint from the first start is reused, and spawn keeps
// the store that is already in place.
core::Res<> AgentProcess::start_again() {
    if (pid_ > 0) return core::fail(core::Error::internal("the agent is still running"));
    if (auto r = spawn(); !r) return r;
    auto answers = [&] { return ask("system.version").has_value(); };
    return wait_until("an answer on the pipe after starting again", answers);
}

core::Res<int> AgentProcess::wait_for_end() {
    return wait_for_end(std::chrono::duration_cast<std::chrono::milliseconds>(options_.patience));
}

// Polls waitpid with WNOHANG every 20 ms. Once the child is reaped, pid_ is cleared and the raw
// wait status is returned.
core::Res<int> AgentProcess::wait_for_end(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return core::fail(core::Error::internal("the agent is not running"));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return core::fail(core::Error::internal("the agent did not end"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string AgentProcess::terminal_text() const {
    return read_file(work_ / "out");
}

// Files are joined in directory order. A missing logs folder gives an empty string.
std::string AgentProcess::log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_ / "data" / "logs", ec))
        all += read_file(e.path());
    return all;
}

// Uses the first "listening endpoint=" in the joined logs, up to the next quote. Returns false
// until both the key and its closing quote have been written.
bool AgentProcess::endpoint_from_log() {
    const std::string text = log_text();
    const std::string key = "listening endpoint=\"";
    const auto at = text.find(key);
    if (at == std::string::npos) return false;
    const auto end = text.find('"', at + key.size());
    if (end == std::string::npos) return false;
    endpoint_ = text.substr(at + key.size(), end - at - key.size());
    return true;
}

// ready is checked before the first sleep, so a state that is already ready returns at once. Each
// round also reaps the child if it has exited, clears pid_, and fails with its terminal output.
core::Res<> AgentProcess::wait_until(const std::string& what, const std::function<bool()>& ready,
                                     std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + options_.patience;
    while (!ready()) {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return core::fail(core::Error::internal("the agent ended while waiting for " + what +
                                                    ": " + read_file(work_ / "out")));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return core::fail(core::Error::internal("gave up waiting for " + what));
        }
        std::this_thread::sleep_for(every);
    }
    return {};
}

// Both times are the agent's own milliseconds. For example, startedAt 1000 with span 5000 waits
// until lastHeartbeat is at least 6000. quiet is slept through before the first poll.
core::Res<> AgentProcess::wait_for_heartbeat(std::chrono::milliseconds span,
                                             std::chrono::milliseconds quiet) {
    const auto started = ask("system.version");
    if (!started || !(*started)["startedAt"].is_number_integer()) {
        return core::fail(core::Error::internal("no system.version"));
    }
    const std::int64_t due = (*started)["startedAt"].get<std::int64_t>() + span.count();
    std::this_thread::sleep_for(quiet);
    return wait_until("the heartbeat past " + std::to_string(span.count()) + " ms", [&] {
        auto health = ask("system.health");
        if (!health || !(*health)["lastHeartbeat"].is_number_integer()) return false;
        return (*health)["lastHeartbeat"].get<std::int64_t>() >= due;
    });
}

// The store is written into dir, and spawn copies it into the agent's data folder, so the file in
// dir is left unchanged.
core::Res<std::unique_ptr<AgentProcess>> start_on_heavy_day(const std::string& exe,
                                                            const std::filesystem::path& dir,
                                                            const HeavyDaySize& size) {
    const auto store = dir / "heavy.db";
    if (auto made = make_heavy_day_file(store, size); !made) {
        return core::fail(core::Error::internal("the heavy-day store: " + made.error().text()));
    }
    return AgentProcess::start({.exe = exe, .store = store, .log_filter = "quorvel_agent=info"});
}

// Blocks the caller until the coroutine ends: on a failed connect or write, a closed connection,
// or once most requests are reached. Only answers that parse and carry a result call answered; any
// other answer is skipped and the loop goes on.
void ask_until_closed(const std::string& endpoint, const std::function<std::string(int)>& body,
                      const std::function<void(int)>& answered, std::optional<int> most) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto stream = co_await ipc::connect(endpoint);
            if (!stream) co_return;
            for (int i = 0; !most || i < *most; ++i) {
                if (!co_await ipc::write_frame(**stream, body(i))) co_return;
                auto frame = co_await ipc::read_frame(**stream);
                if (!frame || !*frame) co_return;
                auto answer = core::json::parse(std::string_view(
                    reinterpret_cast<const char*>((*frame)->data()), (*frame)->size()));
                if (answer && answer->contains("result")) answered(i);
            }
        },
        asio::detached);
    io.run();
}

}  // namespace quorvel::agent::testing
