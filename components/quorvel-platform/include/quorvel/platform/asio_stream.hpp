#pragma once
// IpcStream over any Asio stream (a pipe handle or a local socket).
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

// `Normalize` maps the platform's own "peer went away" codes onto broken_pipe or eof.
template <class Stream, class Normalize = KeepErrors>
class AsioIpcStream final : public IpcStream {
  public:
    explicit AsioIpcStream(Stream stream) : stream_(std::move(stream)) {}

    asio::awaitable<IoResult> read(std::span<std::uint8_t> buffer) override {
        IoResult r;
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
    bool writes_from_any_thread() const override { return true; }
    void start_write(std::string bytes, std::function<void(std::error_code)> done) override {
        // The first write is made right here; the completion runs on the stream's executor.
        auto held = std::make_shared<const std::string>(std::move(bytes));
        asio::async_write(stream_, asio::buffer(*held),
                          [held, done = std::move(done)](std::error_code ec, std::size_t) {
                              done(Normalize{}(ec));
                          });
    }
    // Nothing is buffered here.
    asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
    asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }

    Stream& native() { return stream_; }

  private:
    Stream stream_;
};

}  // namespace quorvel::platform
