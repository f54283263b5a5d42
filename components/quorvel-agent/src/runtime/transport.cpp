#include "quorvel/agent/runtime/transport.hpp"

#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/ipc.hpp"

namespace quorvel::agent {

namespace log = core::log;
using handlers::Runs;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::transport";

std::atomic<std::uint64_t> activity_count{0};

// Older Asio cannot tell which traits a signature of an error code alone takes.
using Wake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// The one task that waits for a request while the agent is idle (activity_after), if any.
struct Waiting {
    std::atomic<bool> any{false};
    std::mutex lock;
    std::shared_ptr<Wake> wake;
};
Waiting& waiting() {
    static Waiting* const the = new Waiting;  // never destroyed: a request may end at exit
    return *the;
}

void note_activity() {
    activity_count.fetch_add(1, std::memory_order_relaxed);
    if (!waiting().any.load(std::memory_order_acquire)) return;
    std::lock_guard held(waiting().lock);
    if (waiting().wake) waiting().wake->try_send(asio::error_code{}, true);
}

// A request read from its frame, or the answer it already has.
struct Step {
    std::optional<Request> request;
    std::optional<RpcResponse> answer;
    Runs runs = Runs::Writes;  // what the request's method may wait on
};

// Reads the request and answers it at once when its method needs only State's memory.
Step first_step(State& state, std::span<const std::uint8_t> bytes) {
    auto request =
        parse_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!request) {
        return {std::nullopt,
                RpcResponse::failure(0, RpcError{-32700, "malformed request: " + request.error()}),
                Runs::Inline};
    }
    const Runs runs = handlers::runs_of(request->method);
    if (runs == Runs::Inline) return {std::nullopt, handlers::handle(state, *request), runs};
    return {std::move(request).value(), std::nullopt, runs};
}

const asio::any_io_executor& scans_of(const transport::Lanes& lanes) {
    return lanes.scans ? lanes.scans : lanes.reads;
}

const asio::any_io_executor& lane_of(const transport::Lanes& lanes, Runs runs) {
    switch (runs) {
        case Runs::Writes:
            return lanes.writes;
        case Runs::Outside:
            return lanes.outside;
        case Runs::Scans:
        case Runs::ScansThenWrites:
            return scans_of(lanes);
        case Runs::Inline:
        case Runs::Reads:
            break;
    }
    return lanes.reads;
}

// A read is of no use to a client that has gone; a write or an outside call asked for is made.
bool dropped_when_gone(Runs runs) {
    return runs == Runs::Reads || runs == Runs::Scans;
}

// A read not begun, or ended, once the store stops is not answered: interrupted, it would answer
// a failure of the stop's, not of the request.
bool dropped(State& state, bool droppable, platform::IpcStream& stream) {
    return droppable && (state.store_stopping() || stream.peer_closed());
}

// What a lane reports for a request of a client that had gone before it ran.
std::error_code client_gone() {
    return make_error_code(asio::error::eof);
}

// The answer as a whole frame, built in place: its text is never copied.
platform::PResult<std::string> frame_of(const RpcResponse& answer) {
    std::string frame(platform::ipc::kFrameHead, '\0');
    answer.append_json(frame);
    if (auto sealed = platform::ipc::seal_frame(frame); !sealed) return core::propagate(sealed);
    return frame;
}

// Makes the answer and starts writing its frame from the calling thread; `finish` hears how it
// went, or what making it threw.
template <class Finish, class Make>
void send_from_here(const Finish& finish, platform::IpcStream& stream, Make& make) {
    std::optional<platform::PResult<std::string>> frame;
    try {
        frame = frame_of(make());
    } catch (...) {
        finish(std::current_exception(), {});
        return;
    }
    if (!*frame) {
        finish(nullptr, std::make_error_code(std::errc::message_size));
        return;
    }
    stream.start_write(std::move(*frame).value(),
                       [finish](std::error_code ec) { finish(nullptr, ec); });
}

// Runs the request on `lane` and writes its answer from there, so the answer leaves after one
// hand-off (two for a method that reads and then writes: its write goes on to `writes`); the
// caller resumes on its own executor once the frame is written. A read whose client has gone
// by the time the lane comes to it is not run (client_gone). What the method throws is thrown
// to the caller.
asio::awaitable<std::error_code> answer_from_lane(asio::any_io_executor lane,
                                                  asio::any_io_executor writes, State& state,
                                                  const Request& request, bool droppable,
                                                  platform::IpcStream& stream) {
    auto initiate = [lane, writes, &state, &request, droppable, &stream](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<Handler>(std::move(handler));
        // The caller's executor keeps work while the request is on the lane.
        auto home = asio::prefer(asio::get_associated_executor(*held),
                                 asio::execution::outstanding_work.tracked);
        auto finish = [held, home](std::exception_ptr e, std::error_code ec) {
            asio::dispatch(home, [held, e, ec] { (*held)(e, ec); });
        };
        asio::post(lane, [finish, writes, &state, &request, droppable, &stream] {
            if (dropped(state, droppable, stream)) {
                finish(nullptr, client_gone());
                return;
            }
            std::optional<handlers::Begun> begun;
            try {
                begun = handlers::begin(state, request);
            } catch (...) {
                finish(std::current_exception(), {});
                return;
            }
            if (droppable && state.store_stopping()) {
                finish(nullptr, client_gone());
                return;
            }
            if (begun->on_writer) {
                asio::post(writes, [finish, &stream, write = std::move(begun->on_writer)] {
                    send_from_here(finish, stream, write);
                });
                return;
            }
            auto answer = [&begun] { return std::move(*begun->answer); };
            send_from_here(finish, stream, answer);
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::exception_ptr, std::error_code)>(initiate,
                                                                           asio::use_awaitable);
}

// The next request of the connection, parsed; none when the connection is over. Its frame's
// bytes are gone once it is parsed, before its method runs.
asio::awaitable<std::optional<Step>> next_step(State& state, platform::IpcStream& stream,
                                               const transport::Lanes& lanes) {
    auto frame = co_await platform::ipc::read_frame(stream);
    if (!frame) {
        log::debug(kTarget, "connection closed", {{"e", frame.error().display()}});
        co_return std::nullopt;
    }
    if (!*frame) co_return std::nullopt;  // the peer went away between requests
    note_activity();
    const std::vector<std::uint8_t>& bytes = **frame;
    if (bytes.size() < transport::kParsedOffIo) co_return first_step(state, bytes);
    // A long frame takes long to read as JSON: it is parsed on a lane of its own, so neither the
    // io thread nor a reader waits for it.
    auto parse = [&state, &bytes] { return first_step(state, bytes); };
    const auto& lane = lanes.frames ? lanes.frames : scans_of(lanes);
    co_return co_await on_pool(lane, parse);
}

}  // namespace

namespace transport {

std::uint64_t request_activity() {
    return activity_count.load(std::memory_order_relaxed);
}

asio::awaitable<void> activity_after(std::uint64_t seen) {
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard held(waiting().lock);
        waiting().wake = wake;
        waiting().any.store(true, std::memory_order_release);
    }
    // Looked at once the wake is in place, so a request in between is not missed.
    if (request_activity() == seen) {
        asio::error_code ec;
        co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::lock_guard held(waiting().lock);
    waiting().any.store(false, std::memory_order_release);
    waiting().wake.reset();
}

Lanes lanes(asio::any_io_executor pool) {
    return Lanes{pool, pool, pool, pool, pool};
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream, Lanes lanes) {
    for (;;) {
        auto next = co_await next_step(*state, *stream, lanes);
        if (!next) co_return;
        // Whatever becomes of the request, its end counts as well.
        struct Done {
            ~Done() { note_activity(); }
        } done;
        Step& step = *next;
        if (!step.answer) {
            // A method may wait on the store or an outside service for many seconds: it runs on
            // its lane, so the io threads stay free for other clients, and a writer waiting for
            // the store holds the writers' thread, never a reader's.
            const Request& request = *step.request;
            const auto& lane = lane_of(lanes, step.runs);
            const bool droppable = dropped_when_gone(step.runs);
            if (stream->writes_from_any_thread()) {
                const auto ec = co_await answer_from_lane(lane, lanes.writes, *state, request,
                                                          droppable, *stream);
                if (ec == client_gone()) co_return;
                if (ec) {
                    log::debug(kTarget, "connection closed", {{"e", ec.message()}});
                    co_return;
                }
                continue;
            }
            auto run = [&state, &request, droppable, &stream]() -> std::optional<handlers::Begun> {
                if (dropped(*state, droppable, *stream)) return std::nullopt;
                auto begun = handlers::begin(*state, request);
                if (droppable && state->store_stopping()) return std::nullopt;
                return begun;
            };
            auto begun = co_await on_pool(lane, run);
            if (!begun) co_return;
            if (begun->on_writer) {
                auto write = std::move(begun->on_writer);
                step.answer = co_await on_pool(lanes.writes, write);
            } else {
                step.answer = std::move(begun->answer);
            }
        }
        auto frame = frame_of(*step.answer);
        if (!frame) {
            log::debug(kTarget, "connection closed", {{"e", frame.error().display()}});
            co_return;
        }
        auto written = co_await platform::ipc::write_sealed(
            *stream,
            std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
        if (!written) {
            log::debug(kTarget, "connection closed", {{"e", written.error().display()}});
            co_return;
        }
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream,
                                       asio::any_io_executor pool) {
    return serve_connection(std::move(state), std::move(stream), lanes(std::move(pool)));
}

asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state, Lanes lanes) {
    log::info(kTarget, "listening", {{"endpoint", listener->endpoint()}});
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await listener->accept();
        if (!stream) {
            const std::string e = stream.error().display();
            listener.reset();
            log::error("quorvel_agent", "the local endpoint stopped serving", {{"e", e}});
            co_return;
        }
        spawn_task(executor, "connection",
                   serve_connection(state, std::move(stream).value(), lanes));
    }
}

asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state, asio::any_io_executor pool) {
    return serve(std::move(listener), std::move(state), lanes(std::move(pool)));
}

}  // namespace transport
}  // namespace quorvel::agent
