// Feeds arbitrary bytes to the line reader and every message handler, as standard input would.
// Built with -fsanitize=fuzzer by clang, or with replay_main.cpp to run the seeds elsewhere.
#include <cstddef>
#include <cstdint>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quorvel/mcp/main.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel::mcp;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t pos = 0;
    // Small pieces, so characters and line ends fall across reads; a low limit reaches the
    // over-long path without megabytes of input.
    LineReader reader(
        [&](std::span<char> buffer, std::error_code&) -> std::size_t {
            std::size_t n = std::min<std::size_t>({buffer.size(), input.size() - pos, 7});
            input.copy(buffer.data(), n, pos);
            pos += n;
            return n;
        },
        64);
    ServerOptions options;
    options.diagnostic = [](std::string_view) {};
    // No agent listens here: tool calls end at the connection.
    McpServer server("/nonexistent/quorvel-fuzz/agent.sock", options);
    ReplyWriter writer = [](std::string_view) -> quorvel::core::Result<void, Error> { return {}; };
    asio::io_context io;
    asio::co_spawn(io, serve(server, reader, writer), asio::detached);
    io.run();
    return 0;
}
