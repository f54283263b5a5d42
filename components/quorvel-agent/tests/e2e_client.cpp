// A small client of the agent's endpoint for the end-to-end tests: it prints one line per
// answer, or "closed" when the agent closed the connection without one.
//   e2e_client request BODY...   one connection, every body written before any answer is read
//   e2e_client split BODY        one request written in three pieces
//   e2e_client limit             a frame of exactly 8,388,608 bytes
//   e2e_client oversize          a length of 8,388,609
//   e2e_client midframe          half a frame, then the connection is dropped
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/platform/ipc.hpp"

namespace ipc = quorvel::platform::ipc;
using quorvel::platform::IpcStream;

namespace {

// Prefixes the body with count as four little-endian bytes; count is separate from body.size() so
// a frame can declare a length its body does not match.
std::vector<std::uint8_t> frame(const std::string& body, std::uint32_t count) {
    std::vector<std::uint8_t> out(4 + body.size());
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(count >> (8 * i));
    for (std::size_t i = 0; i < body.size(); ++i)
        out[4 + i] = static_cast<std::uint8_t>(body[i]);
    return out;
}

// Loops because one write may take only part of the data; an error or a zero-byte write returns
// false instead of looping forever.
asio::awaitable<bool> write_all(IpcStream& s, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto r = co_await s.write(data);
        if (r.ec || r.bytes == 0) co_return false;
        data = data.subspan(r.bytes);
    }
    co_await s.flush();
    co_return true;
}

asio::awaitable<void> pause_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

// Reads up to n frames; a failed read or an empty result prints "closed" and stops waiting for
// later answers.
asio::awaitable<void> print_answers(IpcStream& s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        auto f = co_await ipc::read_frame(s);
        if (!f || !*f) {
            std::printf("closed\n");
            co_return;
        }
        std::printf("%s\n", std::string((*f)->begin(), (*f)->end()).c_str());
    }
}

asio::awaitable<int> run(std::vector<std::string> args) {
    auto endpoint = ipc::default_endpoint();
    // Exit status 3 means no endpoint or no connection, 2 an unknown mode, and 0 a finished run;
    // main turns an exception into 1.
    if (!endpoint) co_return 3;
    auto conn = co_await ipc::connect(*endpoint);
    if (!conn) {
        std::fprintf(stderr, "connect: %s\n", conn.error().display().c_str());
        co_return 3;
    }
    IpcStream& s = **conn;
    const std::string mode = args.at(0);
    if (mode == "request") {
        // All frames go out in one write, so the agent receives every request before it answers
        // any.
        std::vector<std::uint8_t> all;
        for (std::size_t i = 1; i < args.size(); ++i) {
            auto f = frame(args[i], static_cast<std::uint32_t>(args[i].size()));
            all.insert(all.end(), f.begin(), f.end());
        }
        co_await write_all(s, all);
        co_await print_answers(s, args.size() - 1);
    } else if (mode == "split") {
        auto f = frame(args.at(1), static_cast<std::uint32_t>(args.at(1).size()));
        std::span<const std::uint8_t> all(f);
        // Pieces of 2, 5 and the remaining bytes split both the four-byte length and the body,
        // with 100 ms pauses so they arrive as separate reads.
        co_await write_all(s, all.subspan(0, 2));
        co_await pause_ms(100);
        co_await write_all(s, all.subspan(2, 5));
        co_await pause_ms(100);
        co_await write_all(s, all.subspan(7));
        co_await print_answers(s, 1);
    } else if (mode == "limit" || mode == "oversize") {
        const std::string head =
            R"({"jsonrpc":"2.0","id":9,"method":"system.version","params":{"pad":")";
        const std::string tail = "\"}}";
        // The padding makes the body exactly 8,388,608 bytes; oversize then adds one byte and
        // declares 8,388,609.
        std::string body = head + std::string(8'388'608 - head.size() - tail.size(), 'x') + tail;
        const std::uint32_t count = mode == "limit" ? 8'388'608u : 8'388'609u;
        if (mode == "oversize") body += " ";
        co_await write_all(s, frame(body, count));
        co_await print_answers(s, 1);
    } else if (mode == "midframe") {
        auto f = frame(R"({"jsonrpc":"2.0","id":1,"method":"system.version"})", 49);
        // Only the 4-byte length and 16 body bytes are sent.
        co_await write_all(s, std::span<const std::uint8_t>(f).subspan(0, 20));
        std::printf("dropped\n");
    } else {
        co_return 2;
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::vector<std::string> args(argv + 1, argv + argc);
    asio::io_context io;
    int status = 1;
    // status starts at 1 and keeps that value if run throws.
    asio::co_spawn(io, run(std::move(args)),
                   [&](std::exception_ptr e, int r) { status = e ? 1 : r; });
    io.run();
    // Flushes the printed answers before the process exits.
    std::fflush(stdout);
    return status;
}
