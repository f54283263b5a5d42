#pragma once
// The pipe transport: length-prefixed frames carrying JSON-RPC 2.0 requests and answers.
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/methods/request.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::agent {

namespace transport {

// Serves one connection to its end: one answer frame for each request frame, in order. Each
// method runs on `blocking`, the runtime's pool for blocking bodies.
asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream,
                                       asio::any_io_executor blocking);
// The accept loop; each connection gets a task of its own.
asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state, asio::any_io_executor blocking);

}  // namespace transport
}  // namespace quorvel::agent
