#include <algorithm>
#include <limits>

#include <asio/error.hpp>

#include "quorvel/platform/ipc.hpp"

namespace quorvel::platform::ipc {

namespace {

constexpr std::size_t kFramePiece = 64 * 1024;

bool peer_gone(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
}

// Fills `buffer` completely; the error of the stream, or eof for a read of nothing.
asio::awaitable<std::error_code> read_exact(IpcStream& stream, std::span<std::uint8_t> buffer,
                                            std::size_t& got) {
    got = 0;
    while (got < buffer.size()) {
        auto r = co_await stream.read(buffer.subspan(got));
        if (r.ec) co_return r.ec;
        if (r.bytes == 0) co_return make_error_code(asio::error::eof);
        got += r.bytes;
    }
    co_return std::error_code{};
}

void put_length(std::uint8_t* at, std::uint32_t count) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(count >> (8 * i));
}

core::Failure<PlatformError> too_long(std::size_t size) {
    return core::fail(PlatformError::failed("frame of " + std::to_string(size) +
                                            " bytes does not fit a 32-bit length"));
}

// Writes every byte of `parts`, in order, gathered into one write where the stream can, then
// flushes.
asio::awaitable<PResult<>> write_parts(IpcStream& stream,
                                       std::span<std::span<const std::uint8_t>> parts) {
    const bool gathers = stream.is_write_vectored();
    while (!parts.empty()) {
        if (parts.front().empty()) {
            parts = parts.subspan(1);
            continue;
        }
        IoResult r;
        if (gathers) {
            r = co_await stream.write_vectored(parts);
        } else {
            r = co_await stream.write(parts.front());
        }
        if (r.ec) co_return core::fail(PlatformError::failed(r.ec.message()));
        if (r.bytes == 0) {
            co_return core::fail(
                PlatformError::failed(make_error_code(asio::error::broken_pipe).message()));
        }
        for (std::size_t n = r.bytes; n > 0;) {
            const std::size_t taken = std::min(n, parts.front().size());
            parts.front() = parts.front().subspan(taken);
            n -= taken;
            if (parts.front().empty()) parts = parts.subspan(1);
        }
    }
    if (auto ec = co_await stream.flush())
        co_return core::fail(PlatformError::failed(ec.message()));
    co_return PResult<>{};
}

}  // namespace

std::string pipe_name(std::string_view sid) {
    return "\\\\.\\pipe\\quorvel-" + std::string(sid);
}

std::string frame_limit_text(std::uint64_t count) {
    return "frame of " + std::to_string(count) + " bytes exceeds the " + std::to_string(kMaxFrame) +
           " byte limit";
}

asio::awaitable<PResult<std::optional<std::vector<std::uint8_t>>>> read_frame(IpcStream& stream) {
    std::uint8_t head[4];
    std::size_t got = 0;
    if (auto ec = co_await read_exact(stream, head, got)) {
        if (peer_gone(ec)) co_return std::optional<std::vector<std::uint8_t>>{};
        co_return core::fail(PlatformError::failed(ec.message()));
    }
    const std::uint32_t count =
        static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
        static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    if (count > kMaxFrame) co_return core::fail(PlatformError::failed(frame_limit_text(count)));
    // Grown as the bytes arrive: a head alone must not make the agent hold megabytes.
    std::vector<std::uint8_t> body;
    while (body.size() < count) {
        const std::size_t at = body.size();
        body.resize(at + std::min<std::size_t>(count - at, kFramePiece));
        if (auto ec = co_await read_exact(stream, std::span(body).subspan(at), got)) {
            co_return core::fail(PlatformError::failed(ec.message()));
        }
    }
    co_return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

PResult<> seal_frame(std::string& frame) {
    if (frame.size() < kFrameHead) {
        return core::fail(PlatformError::failed("a frame needs its four length bytes in front"));
    }
    const std::size_t size = frame.size() - kFrameHead;
    // A wrapped length would make the peer read a different frame than the one written.
    if (size > std::numeric_limits<std::uint32_t>::max()) return too_long(size);
    put_length(reinterpret_cast<std::uint8_t*>(frame.data()), static_cast<std::uint32_t>(size));
    return {};
}

asio::awaitable<PResult<>> write_sealed(IpcStream& stream, std::span<const std::uint8_t> frame) {
    std::span<const std::uint8_t> parts[] = {frame};
    co_return co_await write_parts(stream, parts);
}

asio::awaitable<PResult<>> write_frame(IpcStream& stream, std::span<const std::uint8_t> body) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) co_return too_long(body.size());
    std::uint8_t head[kFrameHead];
    put_length(head, static_cast<std::uint32_t>(body.size()));
    if (!stream.is_write_vectored() && body.size() <= kFramePiece) {
        // One write of a copy costs less than a second write of a small body.
        std::vector<std::uint8_t> frame(kFrameHead + body.size());
        std::copy_n(head, kFrameHead, frame.begin());
        std::copy(body.begin(), body.end(), frame.begin() + kFrameHead);
        co_return co_await write_sealed(stream, frame);
    }
    std::span<const std::uint8_t> parts[] = {head, body};
    co_return co_await write_parts(stream, parts);
}

asio::awaitable<PResult<>> write_frame(IpcStream& stream, std::string_view body) {
    co_return co_await write_frame(
        stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                              body.size()));
}

}  // namespace quorvel::platform::ipc
