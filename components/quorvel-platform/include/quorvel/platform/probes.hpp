#pragma once
// Questions to the probe threads: offered without waiting, answered by a one-shot reply within
// a deadline. Every failure reaches the caller as TimedOut with the deadline.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "quorvel/platform/channel.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::platform {

inline constexpr std::uint64_t kProbeDeadlineMs = 400;
inline constexpr std::uint64_t kScreenDeadlineMs = 1500;
inline constexpr std::size_t kProbeQueueCapacity = 8;
inline constexpr std::size_t kScreenQueueCapacity = 2;

struct ProbeRequest {
    ReplySender<std::optional<std::string>> reply;
    WindowHandle hwnd = 0;
    ProbeKind kind = ProbeKind::AddressBar;
};

struct ScreenRequest {
    ReplySender<std::optional<ScreenText>> reply;
    WindowHandle hwnd = 0;
    // Answer nothing when the window is no longer in front.
    bool require_foreground = true;
};

// Probes over the request ends of the three worker queues.
class QueueProbes : public Probes {
  public:
    // `is_chromium` answers on the caller's thread; without one every window is not Chromium.
    QueueProbes(Sender<ProbeRequest> uia, Sender<ProbeRequest> outlook,
                Sender<ScreenRequest> screen,
                std::function<bool(WindowHandle)> is_chromium = nullptr);

    PResult<std::optional<std::string>> ask(ProbeKind kind, WindowHandle hwnd);

    PResult<std::optional<std::string>> address_bar(WindowHandle hwnd) override;
    PResult<std::optional<std::string>> document_address(WindowHandle hwnd) override;
    bool is_chromium(WindowHandle hwnd) override;
    PResult<std::optional<std::string>> outlook_subject(WindowHandle hwnd) override;
    PResult<std::optional<ScreenText>> screen_text(WindowHandle hwnd) override;
    PResult<std::optional<std::string>> shell_address(WindowHandle hwnd) override;

  private:
    std::mutex uia_lock_;
    Sender<ProbeRequest> uia_;
    std::mutex outlook_lock_;
    Sender<ProbeRequest> outlook_;
    std::mutex screen_lock_;
    Sender<ScreenRequest> screen_;
    std::function<bool(WindowHandle)> is_chromium_;
};

// The worker side: serves requests one at a time until every sending end is gone.
template <class Request, class Answer>
void serve_requests(Receiver<Request>& queue, Answer&& answer) {
    while (auto request = queue.recv()) {
        request->reply.try_send(answer(*request));
    }
}

}  // namespace quorvel::platform
