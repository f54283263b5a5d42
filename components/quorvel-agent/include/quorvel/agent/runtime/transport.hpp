#pragma once
// The pipe transport: length-prefixed frames carrying JSON-RPC 2.0 requests and answers.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/methods/request.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::agent {

namespace transport {

// Where the methods run besides the io threads (handlers::Runs says which method runs where).
struct Lanes {
    asio::any_io_executor reads;    // the store's readers, side by side
    asio::any_io_executor writes;   // the store's writers: one thread, so one at a time in order
    asio::any_io_executor outside;  // methods that may wait on an outside service
};
// Everything on one pool.
Lanes lanes(asio::any_io_executor pool);

// A request frame this long or longer is parsed on the readers' lane, not on the io thread that
// read it.
inline constexpr std::size_t kParsedOffIo = 64 * 1024;

// Serves one connection to its end: one answer frame for each request frame, in order. A method
// that needs nothing but State's memory is answered on the io thread that read it; any other runs
// on its lane, which writes its answer (where the stream allows writes from another thread; else
// the answer goes back to the io thread to be written).
asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream, Lanes lanes);
asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream,
                                       asio::any_io_executor pool);
// Requests run on a lane since the process started.
std::uint64_t lane_requests();

// The accept loop; each connection gets a task of its own.
asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state, Lanes lanes);
asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state, asio::any_io_executor pool);

}  // namespace transport
}  // namespace quorvel::agent
