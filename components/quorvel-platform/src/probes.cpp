#include "quorvel/platform/probes.hpp"

namespace quorvel::platform {

namespace {

template <class Request, class Answer>
PResult<Answer> ask_queue(std::mutex& lock, Sender<Request>& queue, Request request,
                          ReplyReceiver<Answer>& reply, std::uint64_t deadline_ms) {
    const auto sent = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock);
        // A full queue or an ended worker fails at once, without waiting.
        if (!queue.try_send(std::move(request)))
            return core::fail(PlatformError::timed_out(deadline_ms));
    }
    auto answer = reply.recv_until(sent + std::chrono::milliseconds(deadline_ms));
    // Closing our end makes a late answer vanish.
    reply.close();
    if (!answer) return core::fail(PlatformError::timed_out(deadline_ms));
    return std::move(*answer);
}

}  // namespace

QueueProbes::QueueProbes(Sender<ProbeRequest> uia, Sender<ProbeRequest> outlook,
                         Sender<ScreenRequest> screen,
                         std::function<bool(WindowHandle)> is_chromium)
    : uia_(std::move(uia)),
      outlook_(std::move(outlook)),
      screen_(std::move(screen)),
      is_chromium_(std::move(is_chromium)) {}

PResult<std::optional<std::string>> QueueProbes::ask(ProbeKind kind, WindowHandle hwnd) {
    auto [tx, rx] = make_reply<std::optional<std::string>>();
    ProbeRequest request{std::move(tx), hwnd, kind};
    if (kind == ProbeKind::OutlookSelection) {
        return ask_queue(outlook_lock_, outlook_, std::move(request), rx, kProbeDeadlineMs);
    }
    return ask_queue(uia_lock_, uia_, std::move(request), rx, kProbeDeadlineMs);
}

PResult<std::optional<std::string>> QueueProbes::address_bar(WindowHandle hwnd) {
    return ask(ProbeKind::AddressBar, hwnd);
}
PResult<std::optional<std::string>> QueueProbes::document_address(WindowHandle hwnd) {
    return ask(ProbeKind::Document, hwnd);
}
bool QueueProbes::is_chromium(WindowHandle hwnd) {
    return is_chromium_ && is_chromium_(hwnd);
}
PResult<std::optional<std::string>> QueueProbes::outlook_subject(WindowHandle hwnd) {
    return ask(ProbeKind::OutlookSelection, hwnd);
}
PResult<std::optional<std::string>> QueueProbes::shell_address(WindowHandle hwnd) {
    return ask(ProbeKind::ShellWindow, hwnd);
}
PResult<std::optional<ScreenText>> QueueProbes::screen_text(WindowHandle hwnd) {
    auto [tx, rx] = make_reply<std::optional<ScreenText>>();
    ScreenRequest request{std::move(tx), hwnd, true};
    return ask_queue(screen_lock_, screen_, std::move(request), rx, kScreenDeadlineMs);
}

}  // namespace quorvel::platform
