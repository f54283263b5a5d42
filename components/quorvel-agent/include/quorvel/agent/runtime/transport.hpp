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
    asio::any_io_executor reads;    // reads a person waits on (a day's model among them)
    asio::any_io_executor writes;   // the store's writers: one thread, so one at a time in order
    asio::any_io_executor outside;  // methods that may wait on an outside service
    // Reads of the whole history (exports, the integrity check), so a view never queues behind
    // them; `reads` when none is given.
    asio::any_io_executor scans{};
    // The parse of long frames, so no reader and no io thread waits for one; the long reads'
    // lane when none is given.
    asio::any_io_executor frames{};
};
// Everything on one pool.
Lanes lanes(asio::any_io_executor pool);

// A request frame this long or longer is parsed on the frames' lane, not on the io thread that
// read it.
inline constexpr std::size_t kParsedOffIo = 64 * 1024;

// Serves one connection to its end: one answer frame for each request frame, in order. A method
// that needs nothing but State's memory is answered on the io thread that read it; any other runs
// on its lane, which writes its answer (where the stream allows writes from another thread; else
// the answer goes back to the io thread to be written). A read whose client has closed the
// connection before the read's turn comes is not run.
asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream, Lanes lanes);
asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream,
                                       asio::any_io_executor pool);
// Moves each time a request frame is read and each time a request is done with (answered,
// dropped or ended with its connection): a span over which it stays put saw no request.
std::uint64_t request_activity();
// Returns once request_activity() has moved past `seen`, at once if it has; one task at a time
// waits so, without a wake until a request comes.
asio::awaitable<void> activity_after(std::uint64_t seen);

// The accept loop; each connection gets a task of its own.
asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state, Lanes lanes);
asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state, asio::any_io_executor pool);

}  // namespace transport
}  // namespace quorvel::agent
