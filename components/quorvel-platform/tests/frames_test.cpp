#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/platform/testing/run_async.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::platform::ipc {
namespace {

template <class F>
void run(F body) {
    ASSERT_TRUE(platform::testing::run_async(std::move(body)));
}

TEST(FramesTest, RoundTripUpToTheLimitAndRefusalOneOver) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kMaxFrame}}) {
            auto [a, b] = testing::make_stream_pair(ex);
            std::vector<std::uint8_t> body(size, 'x');
            if (!body.empty()) body.back() = 'y';
            EXPECT_TRUE((co_await write_frame(*a, body)).ok());
            auto got = co_await read_frame(*b);
            EXPECT_TRUE(got.ok());
            EXPECT_EQ(got.value(), body);
        }
        auto [a, b] = testing::make_stream_pair(ex);
        const std::uint8_t over[] = {0x01, 0x00, 0x80, 0x00};  // 8,388,609
        EXPECT_TRUE((co_await a->write(over)).ec == std::error_code{});
        auto got = co_await read_frame(*b);
        EXPECT_FALSE(got.ok());
        EXPECT_EQ(got.error().display(), "frame of 8388609 bytes exceeds the 8388608 byte limit");
    });
}

TEST(FramesTest, PeerClosingBeforeTheLengthIsNoFrameButMidBodyIsAnError) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        {
            auto [a, b] = testing::make_stream_pair(ex);
            const std::uint8_t part[] = {0x05, 0x00};
            co_await a->write(part);
            a.reset();
            auto got = co_await read_frame(*b);
            EXPECT_TRUE(got.ok());
            EXPECT_EQ(got.value(), std::nullopt);
        }
        {
            auto [a, b] = testing::make_stream_pair(ex);
            const std::uint8_t part[] = {0x05, 0x00, 0x00, 0x00, 'a', 'b'};
            co_await a->write(part);
            a.reset();
            auto got = co_await read_frame(*b);
            EXPECT_FALSE(got.ok());
        }
        {
            auto [a, b] = testing::make_stream_pair(ex);
            b.reset();
            auto wrote = co_await write_frame(*a, std::string_view("{}"));
            EXPECT_FALSE(wrote.ok());
        }
    });
}

TEST(FramesTest, BodyOverFourGiBIsRefusedWithoutWriting) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [a, b] = testing::make_stream_pair(ex);
        std::uint8_t byte = 0;
        // Never read: the length is checked first.
        std::span<const std::uint8_t> huge(&byte, std::size_t{1} << 32);
        auto wrote = co_await write_frame(*a, huge);
        EXPECT_FALSE(wrote.ok());
        EXPECT_EQ(wrote.error().display(),
                  "frame of 4294967296 bytes does not fit a 32-bit length");
        a.reset();
        auto got = co_await read_frame(*b);
        EXPECT_EQ(got.value(), std::nullopt);
    });
}

// A peer that wrote `data` and closed, noting the largest read the reader asked for.
class Announced final : public IpcStream {
  public:
    explicit Announced(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
    std::size_t largest_read = 0;

    asio::awaitable<IoResult> read(std::span<std::uint8_t> buffer) override {
        largest_read = std::max(largest_read, buffer.size());
        const std::size_t n = std::min(buffer.size(), data_.size() - at_);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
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
    std::vector<std::uint8_t> data_;
    std::size_t at_ = 0;
};

TEST(FramesTest, AnAnnouncedBodyIsHeldOnlyAsItArrives) {
    run([](asio::any_io_executor) -> asio::awaitable<void> {
        // Eight MiB announced, three bytes sent: a client must not make the agent hold megabytes
        // by a four-byte head alone.
        Announced peer({0x00, 0x00, 0x80, 0x00, 'a', 'b', 'c'});
        auto got = co_await read_frame(peer);
        EXPECT_FALSE(got.ok());
        EXPECT_LE(peer.largest_read, std::size_t{64 * 1024});

        std::vector<std::uint8_t> whole(4 + 0x30000, 'z');
        std::fill_n(whole.begin(), 4, std::uint8_t{0});
        whole[2] = 0x03;
        Announced full(whole);
        auto body = co_await read_frame(full);
        EXPECT_TRUE(body.ok());
        EXPECT_EQ(body.value(), std::vector<std::uint8_t>(0x30000, 'z'));
    });
}

// A peer that takes at most `most` bytes a call and notes each call's pieces.
class Recorder final : public IpcStream {
  public:
    Recorder(bool gathers, std::size_t most) : gathers_(gathers), most_(most) {}
    std::vector<std::vector<std::size_t>> calls;  // the sizes of the pieces of each write
    std::vector<std::uint8_t> bytes;

    asio::awaitable<IoResult> read(std::span<std::uint8_t>) override {
        co_return IoResult{make_error_code(asio::error::eof), 0};
    }
    asio::awaitable<IoResult> write(std::span<const std::uint8_t> data) override {
        const std::span<const std::uint8_t> one[] = {data};
        co_return take(one);
    }
    asio::awaitable<IoResult> write_vectored(
        std::span<const std::span<const std::uint8_t>> buffers) override {
        co_return take(buffers);
    }
    bool is_write_vectored() const override { return gathers_; }
    asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
    asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }

  private:
    IoResult take(std::span<const std::span<const std::uint8_t>> buffers) {
        calls.emplace_back();
        std::size_t n = 0;
        for (auto b : buffers) {
            calls.back().push_back(b.size());
            const std::size_t part = std::min(b.size(), most_ - n);
            bytes.insert(bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(part));
            n += part;
        }
        return IoResult{{}, n};
    }
    bool gathers_;
    std::size_t most_;
};

TEST(FramesTest, AFrameGoesOutInOneWriteWhereTheStreamAllowsIt) {
    run([](asio::any_io_executor) -> asio::awaitable<void> {
        using Sizes = std::vector<std::vector<std::size_t>>;
        const std::vector<std::uint8_t> small(10, 's');
        const std::vector<std::uint8_t> large(70'000, 'l');
        struct Case {
            bool gathers;
            const std::vector<std::uint8_t>* body;
            std::size_t most;
            Sizes calls;
        };
        const Case cases[] = {
            // One buffer a write: a short body is copied behind its head, a long one follows it.
            {false, &small, 1 << 20, {{14}}},
            {false, &large, 1 << 20, {{4}, {70'000}}},
            // Several buffers a write: head and body together, the rest after a short write.
            {true, &small, 1 << 20, {{4, 10}}},
            {true, &large, 1 << 20, {{4, 70'000}}},
            {true, &large, 50'000, {{4, 70'000}, {20'004}}},
            {true, &small, 2, {{4, 10}, {2, 10}, {10}, {8}, {6}, {4}, {2}}},
        };
        for (const auto& c : cases) {
            Recorder peer(c.gathers, c.most);
            EXPECT_TRUE((co_await write_frame(peer, *c.body)).ok());
            EXPECT_EQ(peer.calls, c.calls) << c.gathers << " " << c.body->size() << " " << c.most;
            // The length in front, low byte first, then the body.
            std::vector<std::uint8_t> whole(4 + c.body->size());
            for (std::size_t i = 0; i < 4; ++i)
                whole[i] = static_cast<std::uint8_t>(c.body->size() >> (8 * i));
            std::copy(c.body->begin(), c.body->end(), whole.begin() + 4);
            EXPECT_EQ(peer.bytes, whole);
        }
    });
}

TEST(FramesTest, AFrameBuiltInPlaceIsSealedWithItsLength) {
    run([](asio::any_io_executor) -> asio::awaitable<void> {
        std::string frame(kFrameHead, '\0');
        frame += R"({"a":1})";
        EXPECT_TRUE(seal_frame(frame).ok());
        EXPECT_EQ(frame.substr(0, 4), std::string("\x07\0\0\0", 4));
        Recorder peer(false, 1 << 20);
        EXPECT_TRUE((co_await write_sealed(
                         peer, std::span(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                         frame.size())))
                        .ok());
        EXPECT_EQ(peer.calls, (std::vector<std::vector<std::size_t>>{{11}}));
        std::string headless = "ab";
        EXPECT_FALSE(seal_frame(headless).ok());
    });
}

TEST(FramesTest, PipeName) {
    EXPECT_EQ(pipe_name("S-1-5-21-0-0-0-1000"), "\\\\.\\pipe\\quorvel-S-1-5-21-0-0-0-1000");
}

}  // namespace
}  // namespace quorvel::platform::ipc
