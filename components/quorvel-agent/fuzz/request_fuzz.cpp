// Fuzzes what a client controls before any method runs: the frame reader, the request reader
// and the dispatcher's day prelude. The input is the byte stream of one connection.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/agent/runtime/transport.hpp"
#include "quorvel/platform/ipc.hpp"

namespace {

using quorvel::platform::IoResult;

// A connection whose peer wrote `data` and then closed. Reads return uneven pieces, so frame
// heads and bodies also arrive split, as a pipe may deliver them.
class Replay final : public quorvel::platform::IpcStream {
  public:
    Replay(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    asio::awaitable<IoResult> read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min({buffer.size(), size_ - at_, 1 + at_ % 61});
        if (n > 0) std::memcpy(buffer.data(), data_ + at_, n);
        at_ += n;
        co_return IoResult{n == 0 ? make_error_code(asio::error::eof) : std::error_code{}, n};
    }
    asio::awaitable<IoResult> write(std::span<const std::uint8_t> data) override {
        co_return IoResult{{}, data.size()};
    }
    asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
    asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
    asio::awaitable<IoResult> write_vectored(
        std::span<const std::span<const std::uint8_t>> buffers) override {
        std::size_t n = 0;
        for (auto b : buffers)
            n += b.size();
        co_return IoResult{{}, n};
    }
    bool is_write_vectored() const override { return false; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

asio::awaitable<void> consume(Replay& stream) {
    for (;;) {
        auto frame = co_await quorvel::platform::ipc::read_frame(stream);
        if (!frame || !*frame) co_return;
        const auto& bytes = **frame;
        auto request = quorvel::agent::parse_request(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!request) continue;
        auto day = quorvel::agent::handlers::day_param(*request, 1'740'992'400'000);
        auto bounds = quorvel::agent::day_bounds(day);
        if (bounds.second < bounds.first) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Replay stream(data, size);
    asio::io_context io;
    asio::co_spawn(io, consume(stream), asio::detached);
    io.run();
    return 0;
}
