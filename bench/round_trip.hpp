#pragma once
// The round trip of system.version to an agent against a raw echo server with the agent's
// framing, alternating on one client: what the agent adds to the bare socket work of a request.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "quorvel/platform/ipc.hpp"

namespace quorvel::bench {

// A raw echo server: a four-byte length, then the bytes, sent back with one write of the whole
// frame (head and body gathered), the least a server with this framing can do.
class Echo {
  public:
    explicit Echo(const std::string& path)
        : acceptor_(io_, asio::local::stream_protocol::endpoint(path)), thread_([this] {
              std::error_code ec;
              auto socket = acceptor_.accept(ec);
              std::vector<std::uint8_t> body;
              while (!ec) {
                  std::array<std::uint8_t, 4> head{};
                  asio::read(socket, asio::buffer(head), ec);
                  if (ec) break;
                  const std::uint32_t n = head[0] | head[1] << 8 | head[2] << 16 |
                                          static_cast<std::uint32_t>(head[3]) << 24;
                  body.resize(n);
                  asio::read(socket, asio::buffer(body), ec);
                  if (ec) break;
                  const std::array<asio::const_buffer, 2> frame{asio::buffer(head),
                                                                asio::buffer(body)};
                  asio::write(socket, frame, ec);
              }
          }) {}
    ~Echo() { thread_.join(); }
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;

  private:
    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::thread thread_;
};

struct RoundTrips {
    std::vector<std::int64_t> agent_us;  // ascending
    std::vector<std::int64_t> echo_us;   // ascending
};

// `rounds` round trips of system.version to the agent at `endpoint` and of the same frame to an
// echo at `echo_path`, one after the other on one client.
inline RoundTrips round_trips(const std::string& endpoint, const std::string& echo_path,
                              int rounds) {
    Echo echo(echo_path);
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<RoundTrips> {
            namespace ipc = quorvel::platform::ipc;
            RoundTrips out;
            auto a = co_await ipc::connect(endpoint);
            auto e = co_await ipc::connect(echo_path);
            if (!a || !e) co_return out;
            const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"system.version"})";
            for (int i = 0; i < rounds; ++i) {
                for (auto* stream : {&*a, &*e}) {
                    const auto sent = std::chrono::steady_clock::now();
                    if (!co_await ipc::write_frame(**stream, body)) co_return out;
                    auto frame = co_await ipc::read_frame(**stream);
                    if (!frame || !*frame) co_return out;
                    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - sent)
                                        .count();
                    (stream == &*a ? out.agent_us : out.echo_us).push_back(us);
                }
            }
            co_return out;
        },
        asio::use_future);
    io.run();
    RoundTrips out = done.get();
    std::sort(out.agent_us.begin(), out.agent_us.end());
    std::sort(out.echo_us.begin(), out.echo_us.end());
    return out;
}

}  // namespace quorvel::bench
