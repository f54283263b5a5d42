#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "quorvel/core/log.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform_posix/posix.hpp"

namespace quorvel::platform_posix {

namespace {

// Written by the handler, the only thing a signal handler may safely do; read by the thread.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void install_stop_signals(platform::Sender<platform::WatchEvent> events,
                          std::shared_ptr<platform::EndSession> end_session,
                          std::function<void(int signal)> stopped) {
    static std::once_flag once;
    std::call_once(once, [&] {
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        std::thread([events = std::move(events), end_session = std::move(end_session),
                     stopped = std::move(stopped)]() mutable {
            pthread_setname_np(pthread_self(), "quorvel-signals");
            unsigned char byte = 0;
            while (::read(g_signal_pipe[0], &byte, 1) == 1) {
                const int signal = byte;
                // The same handshake as the end of a Windows session, so the last segment is
                // stored before the process goes.
                // A signal is certain: the stop begins before the last segment is stored.
                end_session->ending();
                end_session->wait_for_session_end(&events);
                end_session->ended();
                // The listener that would remove it is never destroyed: the process ends.
                remove_endpoint();
                if (stopped) {
                    stopped(signal);
                    continue;
                }
                // A deliberate exit: the log writer drains first, or its last lines are lost.
                core::log::shutdown();
                std::signal(signal, SIG_DFL);
                std::raise(signal);
            }
        }).detach();
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        // A terminal that closes on a foreground agent: a stop like Ctrl-C, not a loss.
        sigaction(SIGHUP, &action, nullptr);
    });
}

}  // namespace quorvel::platform_posix
