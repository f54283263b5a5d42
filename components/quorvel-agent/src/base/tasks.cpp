/*
 * Small helpers for coroutine tasks. steady_sleep gives a Sleep that waits on a steady timer on
 * the awaiting coroutine's own executor. spawn_task starts a coroutine and, if it ends by an
 * exception, stops the program through core::fatal with the text from exception_text.
 */
#include "quorvel/agent/base/tasks.hpp"

#include <stdexcept>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quorvel/core/log.hpp"
#include "quorvel/core/panic.hpp"

namespace quorvel::agent {

Sleep steady_sleep() {
    return [](std::chrono::milliseconds span) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, span);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

std::string exception_text(const std::exception_ptr& e) {
    if (!e) return "no exception";
    try {
        // Rethrowing is the only way to read the exception's message. Exceptions not derived from
        // std::exception get a fixed text.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("uncaught exception: ") + ex.what();
    } catch (...) {
        return "uncaught exception of unknown type";
    }
}

void spawn_task(const asio::any_io_executor& executor, std::string_view name,
                asio::awaitable<void> task) {
    core::log::debug("quorvel_agent::tasks", "task started", {{"task", name}});
    // The name is copied into a string because the string_view may not live as long as the task.
    asio::co_spawn(executor, std::move(task), [name = std::string(name)](std::exception_ptr e) {
        if (e) core::fatal("the " + name + " task ended with an " + exception_text(e));
    });
}

}  // namespace quorvel::agent
