#include "quorvel/platform/session.hpp"

#include "quorvel/core/log.hpp"

namespace quorvel::platform {

WatchState::WatchState(std::shared_ptr<EndSession> end_session)
    : end_session_(std::move(end_session)) {}

std::vector<ForegroundChange> WatchState::drain() {
    std::lock_guard lock(queue_lock_);
    return std::exchange(queue_, {});
}

std::optional<ForegroundChange> WatchState::current() {
    std::lock_guard lock(latest_lock_);
    return latest_;
}

std::vector<std::uint8_t> WatchState::drain_sessions() {
    std::lock_guard lock(sessions_lock_);
    return std::exchange(sessions_, {});
}

void WatchState::confirm_end_session() {
    if (end_session_) end_session_->confirm();
}

void WatchState::deliver(WatchEvent event) {
    if (auto* change = std::get_if<ForegroundChange>(&event)) {
        {
            std::lock_guard lock(latest_lock_);
            latest_ = *change;
        }
        std::lock_guard lock(queue_lock_);
        queue_.push_back(std::move(*change));
    } else if (auto* front = std::get_if<InFront>(&event)) {
        // A change seen before it is newer.
        std::lock_guard lock(latest_lock_);
        if (!latest_) latest_ = std::move(front->window);
    } else {
        std::lock_guard lock(sessions_lock_);
        sessions_.push_back(std::get<std::uint8_t>(event));
    }
}

void drain_watch_events(Receiver<WatchEvent>& events, WatchState& state) {
    while (auto event = events.recv())
        state.deliver(std::move(*event));
}

bool EndSession::wait_for_session_end(Sender<WatchEvent>* events, std::chrono::milliseconds limit) {
    // The code goes out before the wait, so the confirmation cannot be missed.
    if (events != nullptr) events->try_send(WatchEvent{session_event::SessionEnd});
    bool result = false;
    {
        std::unique_lock lock(lock_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        result = woken_.wait_until(lock, deadline, [&] { return confirmed_; });
    }
    if (!result) {
        core::log::warn(log_target_,
                        "shut down without the agent confirming; the last segment may be short");
    }
    return result;
}

void EndSession::confirm() {
    {
        std::lock_guard lock(lock_);
        confirmed_ = true;
    }
    woken_.notify_all();
}

void EndSession::reset() {
    std::lock_guard lock(lock_);
    confirmed_ = false;
}

bool EndSession::confirmed() {
    std::lock_guard lock(lock_);
    return confirmed_;
}

void EndSession::on_ending(std::function<void()> begin) {
    std::lock_guard lock(lock_);
    begin_ = std::move(begin);
}

void EndSession::ending() {
    std::function<void()> begin;
    {
        std::lock_guard lock(lock_);
        begin = begin_;
    }
    if (begin) begin();
}

void EndSession::on_ended(std::function<void()> stop) {
    std::lock_guard lock(lock_);
    stop_ = std::move(stop);
}

void EndSession::ended() {
    std::function<void()> stop;
    {
        std::lock_guard lock(lock_);
        stop = stop_;
    }
    if (stop) stop();
}

}  // namespace quorvel::platform
