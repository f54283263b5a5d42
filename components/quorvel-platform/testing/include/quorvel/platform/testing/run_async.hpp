#pragma once
// Runs one coroutine body to its end on a fresh io_context; false when it never finished.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace quorvel::platform::testing {

template <class F>
bool run_async(F body) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body(io.get_executor());
            done = true;
        },
        asio::detached);
    io.run();
    return done;
}

}  // namespace quorvel::platform::testing
