#pragma once
// IpcStream over any Asio stream (a pipe handle or a local socket).
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quorvel/platform/services.hpp"

namespace quorvel::platform {

// Leaves error codes as the stream reports them.
struct KeepErrors {
    std::error_code operator()(std::error_code ec) const { return ec; }
};

// What the platform knows about a kind of stream: whether one write takes several buffers, and
// whether the peer is known to have closed. A stream that knows neither.
struct PlainPeer {
    static constexpr bool gathers = false;
    template <class Stream>
    static bool closed(Stream&) {
        return false;
    }
};

// `Normalize` maps the platform's own "peer went away" codes onto broken_pipe or eof; `Peer` is
// what the platform knows about the stream (PlainPeer above).
template <class Stream, class Normalize = KeepErrors, class Peer = PlainPeer>
class AsioIpcStream final : public IpcStream {
  public:
    explicit AsioIpcStream(Stream stream) : stream_(std::move(stream)) {}

    asio::awaitable<IoResult> read(std::span<std::uint8_t> buffer) override {
        IoResult r;
        if (ahead_.empty() && buffer.size() < kAhead) {
            // A short read takes what has arrived, up to a whole small frame, in one call; the
            // next reads are served from it.
            if (!ahead_buffer_)
                ahead_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kAhead);
            const std::size_t n =
                co_await stream_.async_read_some(asio::buffer(ahead_buffer_.get(), kAhead),
                                                 asio::redirect_error(asio::use_awaitable, r.ec));
            if (r.ec) {
                r.ec = Normalize{}(r.ec);
                co_return r;
            }
            ahead_ = std::span<std::uint8_t>(ahead_buffer_.get(), n);
        }
        if (!ahead_.empty()) {
            r.bytes = std::min(buffer.size(), ahead_.size());
            std::memcpy(buffer.data(), ahead_.data(), r.bytes);
            ahead_ = ahead_.subspan(r.bytes);
            co_return r;
        }
        r.bytes = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                   asio::redirect_error(asio::use_awaitable, r.ec));
        r.ec = Normalize{}(r.ec);
        co_return r;
    }
    asio::awaitable<IoResult> write(std::span<const std::uint8_t> data) override {
        IoResult r;
        r.bytes =
            co_await stream_.async_write_some(asio::buffer(data.data(), data.size()),
                                              asio::redirect_error(asio::use_awaitable, r.ec));
        r.ec = Normalize{}(r.ec);
        co_return r;
    }
    asio::awaitable<IoResult> write_vectored(
        std::span<const std::span<const std::uint8_t>> buffers) override {
        if constexpr (Peer::gathers) {
            std::array<asio::const_buffer, kGathered> pieces;
            std::size_t n = 0;
            for (auto b : buffers) {
                if (n == pieces.size()) break;
                if (!b.empty()) pieces[n++] = asio::buffer(b.data(), b.size());
            }
            IoResult r;
            r.bytes = co_await stream_.async_write_some(
                std::span<const asio::const_buffer>(pieces.data(), n),
                asio::redirect_error(asio::use_awaitable, r.ec));
            r.ec = Normalize{}(r.ec);
            co_return r;
        } else {
            for (auto b : buffers) {
                if (!b.empty()) co_return co_await write(b);
            }
            co_return IoResult{};
        }
    }
    bool is_write_vectored() const override { return Peer::gathers; }
    bool writes_from_any_thread() const override { return true; }
    void start_write(std::string bytes, std::function<void(std::error_code)> done) override {
        // The first write is made right here; the completion runs on the stream's executor.
        auto held = std::make_shared<const std::string>(std::move(bytes));
        // All that is left at each call: asio's default hands the system 64 KiB at a time, so a
        // large answer took a dozen calls, each after a wait on the reactor.
        const auto rest = [](const std::error_code& ec, std::size_t) -> std::size_t {
            return ec ? 0 : std::numeric_limits<std::size_t>::max();
        };
        asio::async_write(stream_, asio::buffer(*held), rest,
                          [held, done = std::move(done)](std::error_code ec, std::size_t) {
                              done(Normalize{}(ec));
                          });
    }
    bool peer_closed() override { return Peer::closed(stream_); }
    // Nothing is buffered here.
    asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
    asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }

    Stream& native() { return stream_; }

  private:
    // Reads shorter than this go through a buffer of this size.
    static constexpr std::size_t kAhead = 4096;
    static constexpr std::size_t kGathered = 8;

    Stream stream_;
    std::unique_ptr<std::uint8_t[]> ahead_buffer_;
    std::span<std::uint8_t> ahead_;  // read from the stream, not yet asked for
};

}  // namespace quorvel::platform
