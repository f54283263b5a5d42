#include "quorvel/agent/runtime/transport.hpp"

#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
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

std::atomic<std::uint64_t> lane_requests_run{0};

// A request read from its frame, or the answer it already has.
struct Step {
    std::optional<Request> request;
    std::optional<RpcResponse> answer;
    Runs runs = Runs::Writes;  // what the request's method may wait on
};

// Reads the request and answers it at once when its method may run where this runs: on the io
// thread only a method of State's memory, on the readers' lane a reader too.
Step first_step(State& state, std::span<const std::uint8_t> bytes, bool on_readers) {
    auto request =
        parse_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!request) {
        return {std::nullopt,
                RpcResponse::failure(0, RpcError{-32700, "malformed request: " + request.error()})};
    }
    const Runs runs = handlers::runs_of(request->method);
    if (runs == Runs::Inline || (on_readers && runs == Runs::Reads)) {
        return {std::nullopt, handlers::handle(state, *request), runs};
    }
    return {std::move(request).value(), std::nullopt, runs};
}

const asio::any_io_executor& lane_of(const transport::Lanes& lanes, Runs runs) {
    switch (runs) {
        case Runs::Writes:
            return lanes.writes;
        case Runs::Outside:
            return lanes.outside;
        case Runs::Inline:
        case Runs::Reads:
            break;
    }
    return lanes.reads;
}

// An answer with its four-byte length in front, written in one piece.
std::optional<std::string> framed(const std::string& body) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(4 + body.size());
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((n >> shift) & 0xFF));
    out += body;
    return out;
}

// Runs the request on `lane` and writes its answer from there, so the answer leaves after one
// hand-off; the caller resumes on its own executor once the frame is written. What the method
// throws is thrown to the caller.
asio::awaitable<std::error_code> answer_from_lane(asio::any_io_executor lane, State& state,
                                                  const Request& request,
                                                  platform::IpcStream& stream) {
    auto initiate = [lane, &state, &request, &stream](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<Handler>(std::move(handler));
        // The caller's executor keeps work while the request is on the lane.
        auto home = asio::prefer(asio::get_associated_executor(*held),
                                 asio::execution::outstanding_work.tracked);
        auto finish = [held, home](std::exception_ptr e, std::error_code ec) {
            asio::dispatch(home, [held, e, ec] { (*held)(e, ec); });
        };
        asio::post(lane, [finish, &state, &request, &stream] {
            std::optional<std::string> frame;
            try {
                frame = framed(handlers::handle(state, request).to_json());
            } catch (...) {
                finish(std::current_exception(), {});
                return;
            }
            if (!frame) {
                finish(nullptr, std::make_error_code(std::errc::message_size));
                return;
            }
            stream.start_write(std::move(*frame),
                               [finish](std::error_code ec) { finish(nullptr, ec); });
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::exception_ptr, std::error_code)>(initiate,
                                                                           asio::use_awaitable);
}

}  // namespace

namespace transport {

std::uint64_t lane_requests() {
    return lane_requests_run.load(std::memory_order_relaxed);
}

Lanes lanes(asio::any_io_executor pool) {
    return Lanes{pool, pool, pool};
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream, Lanes lanes) {
    for (;;) {
        auto frame = co_await platform::ipc::read_frame(*stream);
        if (!frame) {
            log::debug(kTarget, "connection closed", {{"e", frame.error().display()}});
            co_return;
        }
        if (!*frame) co_return;  // the peer went away between requests
        const std::vector<std::uint8_t>& bytes = **frame;
        // A long frame takes long to read as JSON: the io thread leaves it to the readers' lane,
        // which answers it there when its method only reads.
        Step step;
        if (bytes.size() < kParsedOffIo) {
            step = first_step(*state, bytes, false);
        } else {
            auto parse = [&state, &bytes] { return first_step(*state, bytes, true); };
            step = co_await on_pool(lanes.reads, parse);
        }
        if (!step.answer) {
            // A method may wait on the store or an outside service for many seconds: it runs on
            // its lane, so the io threads stay free for the ticks and other clients, and a
            // writer waiting for the store holds the writers' thread, never a reader's.
            const Request& request = *step.request;
            const auto& lane = lane_of(lanes, step.runs);
            lane_requests_run.fetch_add(1, std::memory_order_relaxed);
            if (stream->writes_from_any_thread()) {
                if (auto ec = co_await answer_from_lane(lane, *state, request, *stream)) {
                    log::debug(kTarget, "connection closed", {{"e", ec.message()}});
                    co_return;
                }
                continue;
            }
            auto run = [&state, &request] { return handlers::handle(*state, request); };
            step.answer = co_await on_pool(lane, run);
        }
        auto written = co_await platform::ipc::write_frame(*stream, step.answer->to_json());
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
