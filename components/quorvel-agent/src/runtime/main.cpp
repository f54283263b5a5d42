#include "quorvel/agent/runtime/main.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/this_coro.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/calendar/calendar.hpp"
#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/agent/capture/reminders.hpp"
#include "quorvel/agent/capture/store_upkeep.hpp"
#include "quorvel/agent/rules/assistant.hpp"
#include "quorvel/agent/runtime/auto.hpp"
#include "quorvel/agent/runtime/first_run.hpp"
#include "quorvel/agent/runtime/store_look.hpp"
#include "quorvel/agent/runtime/transport.hpp"
#include "quorvel/agent/runtime/tray_loop.hpp"
#include "quorvel/agent/sync/portal_client.hpp"
#include "quorvel/agent/sync/rules_online_round.hpp"
#include "quorvel/agent/sync/signin.hpp"
#include "quorvel/boot/boot.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/panic.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/core/version.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/http.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform/private_files.hpp"
#include "quorvel/rpc/agent_client.hpp"

namespace quorvel::agent {

namespace fs = std::filesystem;
namespace log = core::log;

namespace {
constexpr std::string_view kTarget = "quorvel_agent";
constexpr std::string_view kNoDataDir =
    "no per-user data directory: set QUORVEL_DATA_DIR, or one of LOCALAPPDATA, XDG_DATA_HOME, "
    "HOME";
constexpr std::string_view kEmptyDataDir =
    "QUORVEL_DATA_DIR is set but empty: set it to a folder of yours, or unset it for the default "
    "folder";
}  // namespace

fs::path vendor_data_dir(const fs::path& base) {
    return base / "Keswyn" / "Quorvel";
}

std::optional<fs::path> legacy_data_dir(const EnvLookup& env,
                                        const std::function<std::optional<fs::path>()>& known) {
    if (auto v = env("LOCALAPPDATA")) return core::path_from_utf8(*v) / "Quorvel";
    if (auto k = known()) return *k / "Quorvel";
    return std::nullopt;
}

std::optional<fs::path> legacy_data_dir() {
    return legacy_data_dir(read_env, local_app_data_dir);
}

std::optional<std::string> env_nonempty(bool enabled, const char* name, const EnvLookup& env) {
    if (!enabled) return std::nullopt;
    auto v = env(name);
    if (!v || core::text::trim(*v).empty()) return std::nullopt;
    return v;
}

std::optional<std::string> env_nonempty(bool enabled, const char* name) {
    return env_nonempty(enabled, name, read_env);
}

std::uint64_t ms_since(core::MonoInstant instant) {
    return core::ms_since(instant, std::chrono::steady_clock::now());
}

fs::path folder_itself(fs::path dir) {
    // "d/" and "d/." name what "d" names, but a link there is followed to its target: the
    // checks of the folder would see the target, and a link would pass as a folder.
    while (dir.has_relative_path() && (dir.filename().empty() || dir.filename() == ".")) {
        auto parent = dir.parent_path();
        if (!parent.has_relative_path() && !parent.has_root_path()) break;
        dir = std::move(parent);
    }
    return dir;
}

core::Res<fs::path> resolve_data_dir(const EnvLookup& env,
                                     const std::function<std::optional<fs::path>()>& known) {
    // Set means set, even to an empty value, and is used as it is; only a value of nothing but
    // white space is refused, a folder named so being a slip, never a choice.
    if (auto v = env("QUORVEL_DATA_DIR")) {
        if (!v->empty() && core::text::trim(*v).empty()) {
            return core::fail(core::Error::invalid_argument(
                "QUORVEL_DATA_DIR holds only white space: set it to a folder of yours, or unset "
                "it for the default folder"));
        }
        return folder_itself(core::path_from_utf8(*v));
    }
    if (auto v = env("LOCALAPPDATA")) return vendor_data_dir(core::path_from_utf8(*v));
    if (auto k = known()) return vendor_data_dir(*k);
    if (auto v = env("XDG_DATA_HOME")) return core::path_from_utf8(*v) / "quorvel";
    if (auto v = env("HOME")) return core::path_from_utf8(*v) / ".local" / "share" / "quorvel";
    return core::fail(core::Error::internal(std::string(kNoDataDir)));
}

core::Res<> create_data_dir(const fs::path& dir, std::string_view what) {
    if (dir.empty()) {
        // Set means set, even when empty: an empty folder name is no folder.
        return core::fail(core::Error::internal(std::string(kEmptyDataDir)));
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return core::fail(core::Error::internal(
            "could not create " + core::path_to_utf8(dir) + ": " + ec.message() +
            "; set QUORVEL_DATA_DIR to a folder this user can create"));
    }
    // The store will hold window titles and sites: the folder is the user's alone, also when an
    // earlier run or the user made it with a wider mode. Another user's folder, or a link, would
    // let someone else read it or choose where it goes.
    if (auto kept = platform::private_files::make_folder_private(dir); !kept) {
        return core::fail(core::Error::internal(std::string(what) + " " + core::path_to_utf8(dir) +
                                                ": " + kept.error().display()));
    }
    return {};
}

void log_panic(std::string_view description) {
    if (log::enabled(log::Level::error, kTarget)) {
        log::error(kTarget, "the agent panicked; this is a bug, and the line above is where it was",
                   {{"panic", description}});
    }
    // The writer runs on its own thread: drain it, or the line may never reach the file.
    log::shutdown();
}

namespace {

void on_terminate() {
    auto e = std::current_exception();
    core::fatal(e ? exception_text(e) : std::string("terminate called"));
}

}  // namespace

asio::awaitable<void> heartbeat_loop(std::shared_ptr<State> state, asio::any_io_executor lane,
                                     Sleep sleep) {
    // Written on its lane: a store held by a long write keeps the beat waiting there, never an
    // io thread. Named: GCC 12 destroys a temporary of a co_await expression twice.
    auto touch = [&state] { return state->touch_heartbeat(); };
    for (;;) {
        auto beat = co_await on_pool(lane, touch);
        if (!beat) log::error(kTarget, "heartbeat failed", {{"e", beat.error().text()}});
        co_await sleep(std::chrono::seconds(30));
    }
}

namespace {

// A pool of the runtime and how many threads it has; the pool itself when it is a WarmPool.
struct PoolThreads {
    asio::any_io_executor executor;
    unsigned threads = 1;
    WarmPool* warm = nullptr;
};

// Runs `job` on each thread of every pool, as far as the threads are free within a moment: each
// job waits a little for the others of its pool, so no thread takes two while another is idle.
// The calling thread, one of `own`'s, runs it itself.
void on_each_thread(const std::vector<PoolThreads>& pools, const PoolThreads& own,
                    const std::function<void()>& job) {
    struct Meeting {
        std::mutex lock;
        std::condition_variable changed;
        unsigned arrived = 0;
        unsigned done = 0;
    };
    constexpr auto kMoment = std::chrono::milliseconds(50);
    job();
    auto all = std::make_shared<Meeting>();
    unsigned posted = 0;
    for (const auto& pool : pools) {
        const unsigned count = pool.executor == own.executor ? pool.threads - 1 : pool.threads;
        auto met = std::make_shared<Meeting>();
        for (unsigned i = 0; i < count; ++i, ++posted) {
            asio::post(pool.executor, [job, met, all, count, kMoment] {
                job();
                {
                    std::unique_lock held(met->lock);
                    ++met->arrived;
                    met->changed.notify_all();
                    met->changed.wait_for(held, kMoment, [&] { return met->arrived >= count; });
                }
                std::lock_guard held(all->lock);
                ++all->done;
                all->changed.notify_all();
            });
        }
    }
    std::unique_lock held(all->lock);
    all->changed.wait_for(held, kMoment * 4, [&] { return all->done >= posted; });
}

// Once a burst of requests is over, what their work freed goes back to the system: kept, it would
// hold the agent at the burst's high-water mark until the next one. Every request counts, where
// it came in and where it ended, those answered on the io thread and the long ones included.
// Where each thread holds what it freed (glibc's arenas), the threads of the two readers' pools
// end first and fresh ones take their places: the allocator's cache of small blocks in each (up
// to some 250 KiB a thread, each block keeping a page of its arena in memory) goes back to its
// arena only with its thread, and the fresh thread that takes the arena over gives back what it
// holds. Then each thread that works for requests gives back what its arena keeps; the io
// thread's is the main arena, which release_free_memory trims.
asio::awaitable<void> release_after_bursts(std::shared_ptr<State> state,
                                           std::vector<PoolThreads> pools, PoolThreads own,
                                           Sleep sleep) {
    std::uint64_t seen = transport::request_activity();
    bool busy = false;
    auto release = [&state, &pools, &own] {
        // The store's cached pages first, so the arenas can give them back too.
        state->release_store_memory();
        if (platform::host::threads_hold_freed_memory()) {
            for (const auto& pool : pools) {
                if (pool.warm != nullptr) pool.warm->renew();
            }
            on_each_thread(pools, own, platform::host::release_thread_memory);
        }
        platform::host::release_free_memory();
    };
    for (;;) {
        // Nothing to give back until a request comes: no wake while idle.
        if (!busy) co_await transport::activity_after(seen);
        // A look every two seconds after the first request; every second during a burst, so what
        // it leaves is given back within two seconds of its end.
        co_await sleep(std::chrono::seconds(busy ? 1 : 2));
        const std::uint64_t now = transport::request_activity();
        if (now != seen) {
            seen = now;
            busy = true;
        } else if (busy) {
            co_await on_pool(own.executor, release);
            busy = false;
        }
    }
}

}  // namespace

capture_loop::Platform capture_platform(const platform::host::Services& services,
                                        std::shared_ptr<platform::Autostart> autostart,
                                        std::shared_ptr<platform::CredentialStore> credentials) {
    capture_loop::Platform p{services.watcher, services.idle,          services.sessions,
                             services.probes,  services.app_info,      std::move(autostart),
                             services.tray,    std::move(credentials), {}};
    // Busy, full screen or presenting keeps a user without input from going away.
    if (auto shell = services.notification_state) {
        p.notification_state = [shell] { return shell->current(); };
    }
    return p;
}

namespace {

namespace host = platform::host;

// The endpoint this agent claims for its user, where quorvel-mcp looks for it too.
core::Res<std::string> endpoint_name() {
    namespace ipc = platform::ipc;
    auto sid = ipc::current_user_sid();
    if (!sid) return core::propagate(sid);
    auto name = host::agent_endpoint();
    if (!name) return core::propagate(name);
    return std::move(name).value();
}

// One agent per user: whoever holds the endpoint serves. Only an endpoint held by another agent
// gives none; an endpoint that cannot be had (a folder of another user, a link) is an error, or
// the agent would never run while nothing said why.
core::Res<std::unique_ptr<platform::PipeListener>> claim_endpoint(asio::any_io_executor executor,
                                                                  const std::string& name) {
    auto bound = host::bind_endpoint(std::move(executor), name);
    if (!bound) return core::propagate(bound);
    return std::move(bound).value();
}

// How long the agent that holds the endpoint may take to say which data folder it serves: it
// answers once its store is open, a moment after it took the endpoint.
constexpr auto kHolderAnswers = std::chrono::seconds(10);

// The data folder of the agent that holds the endpoint, as it says; none when it does not say
// (an older agent) or does not answer in time.
asio::awaitable<std::optional<fs::path>> holders_data_dir(std::string endpoint) {
    auto answer = co_await rpc::ask_agent(std::move(endpoint),
                                          R"({"jsonrpc":"2.0","id":1,"method":"system.version"})",
                                          kHolderAnswers);
    if (answer.kind != rpc::AgentAnswer::Kind::Answer || !answer.json.is_object())
        co_return std::nullopt;
    auto result = answer.json.find("result");
    if (result == answer.json.end() || !result->is_object()) co_return std::nullopt;
    auto dir = result->find("dataDir");
    if (dir == result->end() || !dir->is_string()) co_return std::nullopt;
    co_return core::path_from_utf8(dir->get<std::string>());
}

// Another agent holds the endpoint. Serving the same data folder it does this one's work, and
// this one leaves quietly. Serving another folder, whatever is asked over the endpoint would go
// to that folder's store, not to the one this agent was started for: that is an error.
asio::awaitable<core::Res<>> leave_to_holder(const std::string& endpoint,
                                             const fs::path& data_dir) {
    const auto theirs = co_await holders_data_dir(endpoint);
    std::error_code ec;
    if (theirs && !fs::equivalent(*theirs, data_dir, ec)) {
        // A trial beside the running agent needs an endpoint of its own: without
        // XDG_RUNTIME_DIR the endpoint lies in the data folder.
        co_return core::fail(core::Error::internal(
            "another agent already runs at " + endpoint + " with the data folder " +
            core::path_to_utf8(*theirs) + ", not " +
            core::path_to_utf8(fs::absolute(data_dir, ec)) +
            "; stop that one first, or run this one beside it with an endpoint of its own: "
            "env -u XDG_RUNTIME_DIR QUORVEL_DATA_DIR=... quorvel-agent"));
    }
    log::info(kTarget, "another agent already holds the endpoint; leaving it to that one",
              {{"e", "the endpoint is in use: " + endpoint}});
    // The log is not where a person starting a second agent looks.
    std::fprintf(stderr,
                 "quorvel-agent: another agent already runs at %s; leaving it to that one\n",
                 endpoint.c_str());
    co_return core::Res<>{};
}

// The store's file is made the user's alone before SQLite opens it, and the "-wal" and "-shm"
// files SQLite makes later take its mode; a link or another user's file in their place is
// refused. In a folder of the user's alone nobody else can put one there between this check and
// SQLite's open. Never again once SQLite has them open: closing any other descriptor of a file
// drops every lock this process holds on it, and another program would then take the log from
// beneath the agent.
core::Res<> keep_store_private(const fs::path& db_file) {
    using platform::private_files::Missing;
    const std::pair<fs::path, Missing> files[] = {
        {db_file, Missing::Create},
        {fs::path(db_file).concat("-wal"), Missing::Skip},
        {fs::path(db_file).concat("-shm"), Missing::Skip}};
    for (const auto& [file, missing] : files) {
        if (auto kept = platform::private_files::make_file_private(file, missing); !kept) {
            return core::fail(core::Error::internal("store " + core::path_to_utf8(file) + ": " +
                                                    kept.error().display()));
        }
    }
    return {};
}

// The store, migrated, and State over it on the runtime's executors.
core::Res<std::shared_ptr<State>> open_state(const Runtime& rt, const fs::path& data_dir,
                                             const asio::any_io_executor& executor) {
    const fs::path db_file = data_dir / std::string(db::kDatabaseFile);
    log::info(kTarget, "opening", {{"db", core::path_to_utf8(db_file)}});
    if (auto kept = keep_store_private(db_file); !kept) return core::propagate(kept);
    auto opened = db::Db::open(db_file);
    if (!opened) return core::fail(db::to_core(opened.error()));
    // New indexes over years of rows take seconds to build, and nothing is answered meanwhile:
    // the log says why.
    auto pending = opened->pending_migrations();
    if (!pending) return core::fail(db::to_core(pending.error()));
    const auto started = rt.clock->mono_now();
    if (!pending->empty()) {
        log::info(
            kTarget, "updating the store; nothing is answered until it is done",
            {{"migrations", static_cast<std::int64_t>(pending->size())}, {"to", pending->back()}});
    }
    if (auto migrated = opened->migrate(); !migrated) {
        return core::fail(db::to_core(migrated.error()));
    }
    if (!pending->empty()) {
        log::info(
            kTarget, "updated the store",
            {{"ms", static_cast<std::int64_t>(core::ms_since(started, rt.clock->mono_now()))}});
    }
    auto made =
        State::create(std::move(opened).value(),
                      StateOptions{rt.clock, &core::system_random(), host::machine_time_zone()});
    if (!made) return core::fail(made.error());
    std::shared_ptr<State> state = std::move(made).value();
    state->runtime.executors.set(Executors{executor, rt.pools.executor(Pool::blocking)});
    return state;
}

// A store file deleted, replaced by another renamed over it, cut short or written into by another
// program, or its log or the log's index deleted or replaced, while the agent runs: the writer
// refuses every write from then on, and the agent stops with an error rather than answer
// requests it cannot store. The stop closes the store; what the writer had in its log goes into
// its own file, never one now at the path, and nothing of it stays beside that one; nothing more
// goes into a file cut short or changed. A log taken away is folded into the file first.
void stop_when_store_gone(State& state, Stop& stop) {
    auto s = state.store.lock();
    const std::string file = s->db.file() ? core::path_to_utf8(*s->db.file()) : std::string();
    s->db.watch_log(store_look::identify_store_file);
    s->db.on_file_gone([&stop, file](db::FileTaken how) {
        // For the log, then where the person who started the agent looks.
        std::string logged;
        std::string said;
        switch (how) {
            case db::FileTaken::cut_short:
                logged =
                    "the store file was cut short by another program while the agent ran; "
                    "stopping without writing to it. Put a copy of the store back and start the "
                    "agent again";
                said = "the store file " + file + " was cut short by another program";
                break;
            case db::FileTaken::changed:
                logged =
                    "the store file was changed by another program while the agent ran; stopping "
                    "without writing to it or folding the agent's log into it. Start the agent "
                    "again to use the file as it is now";
                said = "the store file " + file + " was changed by another program";
                break;
            case db::FileTaken::log_taken:
                logged =
                    "the store's log file was deleted or replaced by another program while the "
                    "agent ran; stopping after folding the agent's own log into the store";
                said = "the store's log file " + file +
                       "-wal was deleted or replaced by another "
                       "program";
                break;
            case db::FileTaken::index_taken:
                logged =
                    "the store's index file was deleted or replaced by another program while the "
                    "agent ran; stopping after folding the agent's own log into the store";
                said = "the store's index file " + file +
                       "-shm was deleted or replaced by another program";
                break;
            case db::FileTaken::gone:
                logged =
                    "the store file was deleted or replaced while the agent ran; stopping without "
                    "writing to it. Put the file back and start the agent again, or start it "
                    "again to begin a new store there";
                said = "the store file " + file + " was deleted or replaced";
                break;
        }
        log::error(kTarget, logged, {{"db", file}});
        std::fprintf(stderr, "quorvel-agent: %s; stopping\n", said.c_str());
        // The stop waits for the write under way, this one: it is asked from a thread of its
        // own, and the agent ends with an error once the store is closed.
        std::thread([&stop] {
            stop.ask();
            // As a stop signal's end does: no dead socket is left for a client to find.
            host::remove_endpoint();
            std::_Exit(1);
        }).detach();
    });
    // Nothing moved: a folder on the way made unreadable for a while, say. Said once each time.
    s->db.on_file_unchecked([file](const std::string& reason) {
        log::warn(kTarget,
                  "cannot look at the store file's path to check that it is still in place; "
                  "going on with the file the agent has open",
                  {{"db", file}, {"e", reason}});
    });
}

// The store's files looked at whenever the platform's watch tells of a change while nothing
// writes: one taken away between writes is noticed within moments, not at the heartbeat's commit
// half a minute later, while meanwhile the writer's log would lie beside whatever is at the path
// now, where another program would read it as that file's. Where no watch can be had, a look
// every second (store_look.hpp).
void watch_store_file(const asio::any_io_executor& executor, const std::shared_ptr<State>& state,
                      const Runtime& rt) {
    auto watch = store_look::watch_store(executor, *state);
    if (!watch) {
        log::info(kTarget, "no watch on the store's folder; looking at the store file every second",
                  {{"e", watch.error().display()}});
    }
    spawn_task(executor, "store file",
               store_look::task(state, watch ? std::move(watch).value() : nullptr, rt.sleep));
}

// The portal, sign-in and Vorna addresses are built in.
void connect_services(State& state, const ServiceAddresses& addresses) {
    if (auto api = read_env("QUORVEL_API_URL")) {
        log::error(kTarget, "QUORVEL_API_URL is ignored in a release build", {{"api", *api}});
    }
    log::info(kTarget, "accounts", {{"api", addresses.api}});
    state.signin.issuer.set(
        std::make_shared<SigninClient>(addresses.api, platform::make_http_client()));
    state.online.portal.set(
        std::make_shared<PortalClient>(addresses.api, platform::make_http_client()));
    state.vorna.api.set(std::make_shared<::quorvel::vorna::VornaClient>(
        addresses.vorna, platform::make_http_client()));
}

// The automation, the rules round with the portal and the end-of-day reminder. Each sleeps 30 s
// or more before its first round, long after the hand-over. Then the calendar client with this
// build's registration, before its reading task and the pipe methods; then the heartbeat, which
// writes at once and every 30 s.
void start_background_tasks(const asio::any_io_executor& executor,
                            const std::shared_ptr<State>& state, const Runtime& rt,
                            const ServiceAddresses& addresses) {
    const auto pool = rt.pools.executor(Pool::blocking);
    spawn_task(executor, "automation", automation::task(state, rt.sleep, pool, {}));
    spawn_task(executor, "rules round", rules_online::task(state, pool, rt.sleep));
    spawn_task(executor, "reminders", reminders::task(state, pool, rt.sleep));
    spawn_task(executor, "store upkeep", upkeep::task(state, pool, rt.sleep));
    state->calendar.provider.set(std::make_shared<::quorvel::calendar::CalendarClient>(
        ::quorvel::calendar::built_in_config(), platform::make_http_client(), addresses.calendars));
    spawn_task(executor, "calendar", calendar::task(state, pool, rt.sleep));
    spawn_task(executor, "heartbeat",
               heartbeat_loop(state, rt.pools.executor(Pool::writers), rt.sleep));
    watch_store_file(executor, state, rt);
    std::vector<PoolThreads> workers;
    for (const PoolSpec& spec : rt.pools.table()) {
        auto lane = rt.pools.executor(spec.pool);
        // A warm pool's executor is its WarmPool's: the context it names is the pool.
        auto* warm = spec.warm
                         ? &static_cast<WarmPool&>(asio::query(lane, asio::execution::context))
                         : nullptr;
        workers.push_back({std::move(lane), spec.threads, warm});
    }
    spawn_task(
        executor, "memory",
        release_after_bursts(state, workers, {pool, rt.pools.threads(Pool::blocking)}, rt.sleep));
}

// What the hand-over gives the capture loop.
struct HandedOver {
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::CredentialStore> credentials;
};

// Logon registration, then the hand-over of the host's objects to State.
HandedOver hand_over(State& state, const fs::path& data_dir) {
    HandedOver out{host::autostart(data_dir), host::credential_store()};
    // Said to a second agent, which may have been started elsewhere.
    std::error_code ec;
    state.host.data_dir.set(fs::absolute(data_dir, ec));
    const auto exe = current_exe();
    const auto install_dir = legacy_data_dir();
    first_run::register_at_logon(data_dir, exe, install_dir, out.autostart.get());
    // Start at logon is the installed program's; a copy elsewhere has none to switch.
    if (!first_run::installed(exe, install_dir)) out.autostart.reset();
    state.host.autostart.set(out.autostart);
    state.host.credentials.set(out.credentials);
    state.host.session_logon.set(host::session_logon_ms);
    return out;
}

// The capture loop, the tray loop and the pipe server.
void start_loops(const asio::any_io_executor& executor, const std::shared_ptr<State>& state,
                 const Runtime& rt, const host::Services& services, const HandedOver& handed,
                 std::unique_ptr<platform::PipeListener> listener) {
    auto capture = std::make_shared<capture_loop::Loop>(
        state, capture_platform(services, handed.autostart, handed.credentials));
    spawn_task(executor, "capture loop",
               capture_loop::run(capture, rt.pools.executor(Pool::capture), rt.sleep));
    // Quit asks the capture loop to end recording and store what it leaves.
    tray_loop::Options tray_options = tray_loop::default_options();
    tray_options.capture = std::move(capture);
    spawn_task(executor, "tray loop",
               tray_loop::run(state, services.tray, rt.pools.executor(Pool::blocking), rt.sleep,
                              std::move(tray_options)));
    spawn_task(executor, "pipe server",
               transport::serve(std::move(listener), state, rt.pools.lanes()));
}

// Where things are, on standard output once the endpoint serves: a person who started the agent
// by hand learns it there whatever the log filter lets through. quorvel-mcp only where it lies
// beside the agent; last, the platform's word on what the agent does by itself.
void say_where(const fs::path& data_dir, const std::string& endpoint) {
    std::error_code ec;
    fs::path dir = fs::absolute(data_dir, ec);
    if (ec) dir = data_dir;
    std::string text = fmt::format(
        "data directory: {}\ndatabase:       {}\nlogs:           {}\nendpoint:       {}\n",
        core::path_to_utf8(dir), core::path_to_utf8(dir / std::string(db::kDatabaseFile)),
        core::path_to_utf8(dir / "logs"), endpoint);
    if (auto helper = assistant::find_helper(current_exe())) {
        text += "quorvel-mcp:    " + core::path_to_utf8(*helper) + "\n";
    }
    if (auto note = host::terminal_note()) text += *note + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

asio::awaitable<core::Res<>> run(Runtime rt, fs::path data_dir, ClaimedEndpoint claimed) {
    auto executor = co_await asio::this_coro::executor;
    // 1. The endpoint, claimed before the data folder was made; none when another agent serves.
    if (!claimed.listener) co_return co_await leave_to_holder(claimed.name, data_dir);
    auto listener = std::move(claimed.listener);
    // The runtime's threads, now that this agent serves: a start refused before made none.
    rt.pools.start();
    // 2. A database left in the old folder moves here once.
    db::relocate_database(legacy_data_dir(), data_dir);
    // 3, 4. The store and State. A store that cannot be opened leaves no endpoint behind.
    auto state = open_state(rt, data_dir, executor);
    if (!state) {
        listener->withdraw();
        co_return core::propagate(state);
    }
    rt.stop.serves(*state);
    stop_when_store_gone(**state, rt.stop);
    // A migration that builds an index sorts a whole table: what that held goes back now, not
    // at the end of the first burst of requests.
    platform::host::release_thread_memory();
    platform::host::release_free_memory();
    // 5. The service connections, before any of their readers starts.
    const ServiceAddresses addresses;
    connect_services(**state, addresses);
    // 6, 7. The tasks that wait before their first round, and the heartbeat.
    start_background_tasks(executor, *state, rt, addresses);
    // 8, 9. The platform threads.
    log::info(kTarget, "capture", {{"platform", host::capture_platform_text()}});
    const host::Services services = rt.start_capture ? rt.start_capture() : boot::start_capture();
    // From here a stop signal or the session's end stops the agent in order (stop.hpp).
    if (services.end_session) {
        services.end_session->on_ending([&stop = rt.stop] { stop.begin(); });
        services.end_session->on_ended([&stop = rt.stop] { stop.ask(); });
    }
    // 10, 11. Logon registration, then the hand-over.
    const HandedOver handed = hand_over(**state, data_dir);
    // 12. The capture loop, the tray loop and the pipe server.
    start_loops(executor, *state, rt, services, handed, std::move(listener));
    say_where(data_dir, claimed.name);
    // 13. State lives as long as this frame.
    for (;;)
        co_await rt.sleep(std::chrono::hours(1));
}

namespace {

// Whether the endpoint lies in the data folder, as it does where no runtime folder is set: then
// the folder has to be there before the endpoint can be claimed.
bool endpoint_in(const std::string& endpoint, const fs::path& data_dir) {
    const fs::path rel = core::path_from_utf8(endpoint).lexically_normal().lexically_relative(
        data_dir.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// The data folder and the daily log in it, with the panic hook.
core::Res<> start_log(const fs::path& dir) {
    if (auto created = create_data_dir(dir); !created) return core::fail(created.error());
    auto filter = log_filter(read_env);
    auto sink = open_daily_log(dir);
    if (!sink) return core::fail(sink.error());
    if (!log::install(*sink, filter)) core::fatal("a log set-up is already installed");
    // Asked for more detail and given the default without a word, a person would look for a
    // fault where there is none.
    if (auto unread = unread_log_filter(read_env)) {
        std::fprintf(stderr,
                     "quorvel-agent: QUORVEL_LOG '%s' was not understood (%s), so the log keeps "
                     "its default, quorvel_agent=info\n",
                     unread->value.c_str(), unread->why.c_str());
        log::warn(
            kTarget, "QUORVEL_LOG was not understood; the log keeps its default",
            {{"value", unread->value}, {"filter", "quorvel_agent=info"}, {"why", unread->why}});
    }
    core::set_panic_hook(log_panic);
    std::set_terminate(on_terminate);
    return {};
}

}  // namespace

asio::awaitable<core::Res<>> main_async(Runtime rt) {
    auto dir = resolve_data_dir(read_env, local_app_data_dir);
    if (!dir) co_return core::fail(dir.error());
    if (dir->empty()) co_return core::fail(core::Error::internal(std::string(kEmptyDataDir)));
    // A relative folder lies in the folder the agent was started in; where that is, is said.
    std::optional<fs::path> given;
    if (dir->is_relative()) {
        std::error_code ec;
        auto full = fs::absolute(*dir, ec);
        if (ec) {
            co_return core::fail(core::Error::internal(
                "could not create " + core::path_to_utf8(*dir) + ": " + core::os_error_text(ec)));
        }
        given = std::exchange(*dir, full.lexically_normal());
        std::fprintf(stderr, "quorvel-agent: the data folder is %s (given as %s)\n",
                     core::path_to_utf8(*dir).c_str(), core::path_to_utf8(*given).c_str());
    }

    // The endpoint before anything is made: an agent that cannot serve, or leaves the work to
    // another, makes no data folder and no log (it writes to those only where they already are).
    auto executor = co_await asio::this_coro::executor;
    auto endpoint = endpoint_name();
    if (!endpoint) co_return core::propagate(endpoint);
    std::error_code ec;
    const bool had_folder = fs::is_directory(*dir, ec);
    const bool inside = endpoint_in(*endpoint, *dir);
    if (inside) {
        if (auto created = create_data_dir(*dir); !created) co_return core::fail(created.error());
    }
    auto listener = claim_endpoint(executor, *endpoint);
    if ((!listener || !*listener) && !inside && !had_folder) {
        if (!listener) co_return core::propagate(listener);
        co_return co_await leave_to_holder(*endpoint, *dir);
    }

    if (auto started = start_log(*dir); !started) {
        // The endpoint was claimed first: a refused start takes back what that made.
        if (listener && *listener) (*listener)->withdraw();
        co_return started;
    }
    log::info(kTarget, "agent started",
              {{"data_dir", core::path_to_utf8(*dir)}, {"version", core::kVersion}});
    if (given) {
        log::warn(kTarget, "the data folder was given relative to the working folder",
                  {{"given", core::path_to_utf8(*given)}});
    }
    core::Res<> outcome = core::Res<>{};
    if (!listener) {
        outcome = core::fail(listener.error());
    } else {
        // Named: GCC 12 destroys a temporary of a co_await expression twice.
        ClaimedEndpoint claimed{*endpoint, std::move(*listener)};
        outcome = co_await run(rt, *dir, std::move(claimed));
    }
    if (!outcome) {
        log::error(kTarget, "the agent could not start", {{"error", outcome.error().text()}});
    }
    co_return outcome;
}

const std::string_view kUsage =
    "usage: quorvel-agent\n"
    "\n"
    "Records working time at this computer into a store of this user's and answers quorvel-mcp\n"
    "and other clients on an endpoint that only this user can open. It takes no arguments and\n"
    "runs until it is stopped. While an agent of this user holds the endpoint, another one for\n"
    "the same data folder leaves at once, and one for another data folder ends with an error.\n"
    "Once it serves, it prints where its data folder, store, log, endpoint and quorvel-mcp are.\n"
    "\n"
    "  QUORVEL_DATA_DIR  the data folder: the store, and the log in logs/ (by default\n"
    "                    LOCALAPPDATA/Keswyn/Quorvel, else XDG_DATA_HOME/quorvel, else\n"
    "                    HOME/.local/share/quorvel)\n"
    "  QUORVEL_LOG       what the log records, for example quorvel_agent=debug\n";

int main(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    if (argc > 1) {
        // Nothing is started for what is not understood: a guess would make a store somewhere.
        std::fprintf(stderr, "quorvel-agent: unknown argument '%s'\n\n", argv[1]);
        std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
        return 2;
    }
    return main();
}

int main() {
    return main(core::system_clock(), steady_sleep());
}

int main(const core::Clock& clock, Sleep sleep,
         std::function<platform::host::Services()> start_capture) {
    platform::host::tune_allocator();
    asio::io_context io(1);
    // Started once the endpoint is this agent's (run).
    Pools pools{Pools::Later{}};
    Stop stop(io);
    std::optional<core::Res<>> outcome;
    auto work = asio::make_work_guard(io);
    asio::co_spawn(
        io,
        main_async(Runtime{io, pools, stop, &clock, std::move(sleep), std::move(start_capture)}),
        [&](std::exception_ptr e, core::Res<> r) {
            if (e) std::rethrow_exception(e);
            outcome = std::move(r);
            work.reset();
            io.stop();
        });
    io.run();
    if (stop.asked()) stop.finish(pools);
    // Only an early end comes here: another agent serves, or start-up failed.
    pools.finish();
    log::shutdown();
    if (outcome && !*outcome) {
        std::fprintf(stderr, "Error: %s\n", outcome->error().text().c_str());
        return 1;
    }
    return 0;
}

}  // namespace quorvel::agent
