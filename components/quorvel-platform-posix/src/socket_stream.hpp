#pragma once
// Both ends of the agent's Unix socket as an IpcStream.
#include <asio/local/stream_protocol.hpp>

#include "quorvel/platform/asio_stream.hpp"

namespace quorvel::platform_posix {

// A socket writes several buffers in one call, and says when its peer has closed both ways.
struct SocketPeer {
    static constexpr bool gathers = true;
    static bool closed(asio::local::stream_protocol::socket& socket);
};

using SocketStream =
    platform::AsioIpcStream<asio::local::stream_protocol::socket, platform::KeepErrors, SocketPeer>;

}  // namespace quorvel::platform_posix
