#pragma once
// The local endpoint between the agent and its clients: its name, the frames on it and the
// client side of a connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/platform/error.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::platform::ipc {

inline constexpr std::uint32_t kMaxFrame = 8'388'608;

// "\\.\pipe\quorvel-" followed by the SID.
std::string pipe_name(std::string_view sid);

// The string form of the user the process runs as (a SID on Windows, the uid elsewhere).
PResult<std::string> current_user_sid();

// The endpoint both programs use for the current user: the pipe name on Windows, the socket
// path elsewhere.
PResult<std::string> default_endpoint();

// Names one agent's endpoint to quorvel-mcp, ahead of everything it would derive the endpoint
// from.
inline constexpr const char* kEndpointVar = "QUORVEL_ENDPOINT";

// What a program started by someone else (an assistant's host) needs in its environment to
// reach this process's endpoint and no other, whatever the host adds: nothing on Windows, where
// the name follows from the user alone; elsewhere kEndpointVar with the endpoint's path.
std::vector<std::pair<std::string, std::string>> endpoint_environment();

// How a person starts the agent on this system, in words that follow "Ask the user to" in a
// sentence for an assistant.
std::string_view how_to_start_agent();

// One frame: no value when the stream ended before all four length bytes arrived.
asio::awaitable<PResult<std::optional<std::vector<std::uint8_t>>>> read_frame(IpcStream& stream);
// Writes the length and the bytes, in one write where the stream takes several buffers at once
// or the body is short, then flushes. A body over 4 GiB is refused.
asio::awaitable<PResult<>> write_frame(IpcStream& stream, std::span<const std::uint8_t> body);
asio::awaitable<PResult<>> write_frame(IpcStream& stream, std::string_view body);

// A frame built in place: kFrameHead bytes kept in front, the body appended after them, then
// sealed, which writes the body's length into them. A body over 4 GiB is refused.
inline constexpr std::size_t kFrameHead = 4;
PResult<> seal_frame(std::string& frame);
// Writes a sealed frame as it is, then flushes.
asio::awaitable<PResult<>> write_sealed(IpcStream& stream, std::span<const std::uint8_t> frame);

// "frame of {} bytes exceeds the 8388608 byte limit"
std::string frame_limit_text(std::uint64_t count);

// Connects to the agent's endpoint. Busy instances are retried every 20 ms, 50 times. An
// endpoint of another user (its server runs as that user, or it lies in a folder of theirs this
// user cannot enter) is refused: PlatformError::Refused, whose detail says whose it is.
asio::awaitable<PResult<std::unique_ptr<IpcStream>>> connect(std::string name);

}  // namespace quorvel::platform::ipc
