#pragma once
// Helpers of the quorvel-mcp tests: running a coroutine to its end, and a small agent that
// serves a real local endpoint with a scripted behaviour.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quorvel/platform/host.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::mcp::testing {

// A fresh endpoint name for this process (a socket path, or a pipe name on Windows).
std::string unique_endpoint();

// Runs `task` on `io` until it finishes; whatever else is pending stays pending.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) {
            failure = e;
        } else {
            out.emplace(std::move(value));
        }
        io.stop();
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Runs `io` until `done` holds (or the patience ends); whether it held.
bool run_until(asio::io_context& io, const std::function<bool()>& done);

// What a behaviour sees of the agent: the request frames it has received.
class Received {
  public:
    // The request frames received, as text.
    std::vector<std::string> requests;

    // Reads one request frame into `requests`; false when the client left first.
    asio::awaitable<bool> read_request(platform::IpcStream& stream);
};

// Serves every connection with `behaviour`, one after another, on `io`.
class TestAgent {
  public:
    using Behaviour = std::function<asio::awaitable<void>(platform::IpcStream&, Received&)>;

    TestAgent(asio::io_context& io, Behaviour behaviour);
    // Runs `io` until the serving coroutine has ended: it runs the test's behaviour, which may
    // refer to the test's own objects.
    ~TestAgent();
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;
    const std::string& endpoint() const { return endpoint_; }
    const std::vector<std::string>& requests() const;

    // Waits until the client closes its end.
    static asio::awaitable<void> wait_for_close(platform::IpcStream& stream);

  private:
    // Everything the serving coroutine uses: it owns a share, so nothing it reaches goes first.
    struct Serving;
    static asio::awaitable<void> serve(std::shared_ptr<Serving> serving);

    asio::io_context& io_;
    std::string endpoint_;
    std::shared_ptr<Serving> serving_;
};

// Behaviours.
TestAgent::Behaviour answers(std::string body);
// Reads the request, writes `bytes`, then closes or waits for the client to close.
TestAgent::Behaviour sends_raw(std::vector<std::uint8_t> bytes, bool then_close);
// Answers ok with the request's params as the result.
TestAgent::Behaviour echoes_params();

}  // namespace quorvel::mcp::testing
