#pragma once
// How the agent's tasks are started, how they sleep, and how they hand blocking work to the pool.
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel::agent {

// What a periodic task waits with between rounds: a steady timer in the agent, a faster one
// where a benchmark runs the agent on a fast clock.
using Sleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
// Waits on a steady timer of the calling task's executor.
Sleep steady_sleep();

// Starts `task` beside the others and does not wait for it. An exception that escapes a task
// is a bug: it goes through the panic path (logged, then the process ends) rather than ending
// that task alone while the process lives on.
void spawn_task(const asio::any_io_executor& executor, std::string_view name,
                asio::awaitable<void> task);

// "uncaught exception: " and the exception's text.
std::string exception_text(const std::exception_ptr& e);

// Runs `work` on `pool` and resumes the caller on its own executor with what it gave; what it
// throws is thrown to the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::any_io_executor pool, F work) {
    using R = std::invoke_result_t<F&>;
    // Named, not a temporary of the co_await expression: GCC 12 destroys such a temporary
    // twice, which released what `work` captured one time too many.
    auto body = [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); };
    co_return co_await asio::co_spawn(pool, std::move(body), asio::use_awaitable);
}

}  // namespace quorvel::agent
