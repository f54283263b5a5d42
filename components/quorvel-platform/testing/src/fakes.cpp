#include "quorvel/platform/testing/fakes.hpp"

#include <algorithm>
#include <thread>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel::platform::testing {

// The change becomes both the latest and a queued entry, while in_front below only replaces the
// latest, so current() sees it but drain() does not.
void FakeWindowWatcher::push(ForegroundChange change) {
    std::lock_guard lock(lock_);
    latest_ = change;
    queue_.push_back(std::move(change));
}
void FakeWindowWatcher::in_front(ForegroundChange change) {
    std::lock_guard lock(lock_);
    latest_ = std::move(change);
}
// Moves the queue out and leaves it empty in one step under the lock, so a push racing with drain
// lands in either this batch or the next, never neither.
std::vector<ForegroundChange> FakeWindowWatcher::drain() {
    std::lock_guard lock(lock_);
    return std::exchange(queue_, {});
}
std::optional<ForegroundChange> FakeWindowWatcher::current() {
    std::lock_guard lock(lock_);
    return latest_;
}

void FakeSessionEvents::push(std::uint8_t code) {
    std::lock_guard lock(lock_);
    codes_.push_back(code);
}
std::vector<std::uint8_t> FakeSessionEvents::drain() {
    std::lock_guard lock(lock_);
    return std::exchange(codes_, {});
}
// Counts every call; confirmations() reports the running total.
void FakeSessionEvents::confirm_end_session() {
    std::lock_guard lock(lock_);
    ++confirmations_;
}
int FakeSessionEvents::confirmations() const {
    std::lock_guard lock(lock_);
    return confirmations_;
}
// locked() returns exactly what was set here, including nullopt.
void FakeSessionEvents::set_locked(std::optional<bool> locked) {
    std::lock_guard lock(lock_);
    locked_ = locked;
}
std::optional<bool> FakeSessionEvents::locked() {
    std::lock_guard lock(lock_);
    return locked_;
}

// Replaces any earlier answer for that kind; a nullopt answer with a delay still waits, then
// yields an empty optional.
void FakeProbes::set_answer(ProbeKind kind, std::optional<std::string> answer,
                            std::chrono::milliseconds delay) {
    std::lock_guard lock(lock_);
    answers_[kind] = {std::move(answer), delay};
}
void FakeProbes::set_screen(std::optional<ScreenText> answer, std::chrono::milliseconds delay) {
    std::lock_guard lock(lock_);
    screen_ = std::move(answer);
    screen_delay_ = delay;
}
// A copy, so a test can inspect it while the probes keep being asked.
std::vector<FakeProbes::Asked> FakeProbes::asked() const {
    std::lock_guard lock(lock_);
    return asked_;
}

namespace {
// Waits like a caller of the real probes: the answer's delay, at most the deadline.
template <class T>
PResult<T> after_delay(T answer, std::chrono::milliseconds delay, std::uint64_t deadline_ms) {
    // With a 500 ms delay and a 200 ms deadline it sleeps 200 ms and fails with timed_out(200);
    // with a 100 ms delay it sleeps 100 ms and returns the answer.
    const auto deadline = std::chrono::milliseconds(deadline_ms);
    std::this_thread::sleep_for(std::min(delay, deadline));
    // A delay exactly equal to the deadline still gives the answer.
    if (delay > deadline) return core::fail(PlatformError::timed_out(deadline_ms));
    return answer;
}
}  // namespace

// The question is recorded before the script is read, so asked() lists it even when no answer is
// set; an unscripted kind gets an empty optional with no wait.
PResult<std::optional<std::string>> FakeProbes::answer(ProbeKind kind, WindowHandle hwnd) {
    std::optional<std::string> text;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(lock_);
        asked_.push_back({kind, hwnd});
        if (auto it = answers_.find(kind); it != answers_.end()) {
            text = it->second.first;
            delay = it->second.second;
        }
    }
    // The answer was copied under the lock and the wait runs after releasing it, so a slow answer
    // does not block set_answer or other probes.
    return after_delay(std::move(text), delay, kProbeDeadlineMs);
}
// Each named probe is answer() with its own ProbeKind, so set_answer for that kind scripts exactly
// that probe.
PResult<std::optional<std::string>> FakeProbes::address_bar(WindowHandle hwnd) {
    return answer(ProbeKind::AddressBar, hwnd);
}
PResult<std::optional<std::string>> FakeProbes::document_address(WindowHandle hwnd) {
    return answer(ProbeKind::Document, hwnd);
}
PResult<std::optional<std::string>> FakeProbes::outlook_subject(WindowHandle hwnd) {
    return answer(ProbeKind::OutlookSelection, hwnd);
}
PResult<std::optional<std::string>> FakeProbes::shell_address(WindowHandle hwnd) {
    return answer(ProbeKind::ShellWindow, hwnd);
}
PResult<std::optional<ScreenText>> FakeProbes::screen_text(WindowHandle hwnd) {
    std::optional<ScreenText> text;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(lock_);
        // Screen questions are recorded with a kind cast from 255, which sets them apart in
        // asked() from the four probes above.
        asked_.push_back({static_cast<ProbeKind>(255), hwnd});
        text = screen_;
        delay = screen_delay_;
    }
    return after_delay(std::move(text), delay, kScreenDeadlineMs);
}

// While a failure is set, both the read and the write return it and the stored on/off state stays
// as it was.
PResult<bool> FakeAutostart::is_enabled() {
    std::lock_guard lock(lock_);
    if (error_) return core::fail(*error_);
    return on_;
}
PResult<> FakeAutostart::set_enabled(bool on) {
    std::lock_guard lock(lock_);
    if (error_) return core::fail(*error_);
    on_ = on;
    return {};
}
// Passing nullopt clears the failure.
void FakeAutostart::fail_with(std::optional<PlatformError> error) {
    std::lock_guard lock(lock_);
    error_ = std::move(error);
}

// Replaces any identity already set for that pid; the identity may itself be an error, which
// describe returns as is.
void FakeAppInfo::set_identity(std::uint32_t pid, PResult<AppIdentity> identity) {
    std::lock_guard lock(lock_);
    identities_.insert_or_assign(pid, std::move(identity));
}
void FakeAppInfo::set_icon(WindowHandle hwnd, std::vector<std::uint8_t> png) {
    std::lock_guard lock(lock_);
    icons_[hwnd] = std::move(png);
}
// A pid never set fails as refused, naming it: pid 42 gives "OpenProcess(42): not found".
PResult<AppIdentity> FakeAppInfo::describe(std::uint32_t pid) {
    std::lock_guard lock(lock_);
    if (auto it = identities_.find(pid); it != identities_.end()) return it->second;
    return core::fail(
        PlatformError::refused("OpenProcess(" + std::to_string(pid) + "): not found"));
}
// Counts every request, whether or not an icon was set for that window.
std::optional<std::vector<std::uint8_t>> FakeAppInfo::icon_png(WindowHandle hwnd) {
    std::lock_guard lock(lock_);
    ++icon_requests_;
    if (auto it = icons_.find(hwnd); it != icons_.end()) return it->second;
    return std::nullopt;
}
int FakeAppInfo::icon_requests() const {
    std::lock_guard lock(lock_);
    return icon_requests_;
}

// A tray that does not tell clicks keeps no callback and answers false.
bool FakeTray::wake_on_command(std::function<void()> wake) {
    if (!tells_clicks_) return false;
    std::lock_guard lock(lock_);
    wake_ = std::move(wake);
    return true;
}
// The callback is copied under the lock and called after releasing it, so it may call drain or
// push_command itself without deadlocking on the non-recursive mutex.
void FakeTray::push_command(TrayCommand command) {
    std::function<void()> wake;
    {
        std::lock_guard lock(lock_);
        commands_.push_back(command);
        wake = wake_;
    }
    if (wake) wake();
}
std::vector<TrayCommand> FakeTray::drain() {
    std::lock_guard lock(lock_);
    return std::exchange(commands_, {});
}
void FakeTray::set_tooltip(std::string_view text) {
    std::lock_guard lock(lock_);
    tooltips_.emplace_back(text);
}
void FakeTray::set_state(TrayStatus status) {
    std::lock_guard lock(lock_);
    states_.push_back(status);
}
void FakeTray::notify(std::string_view title, std::string_view body) {
    std::lock_guard lock(lock_);
    notifications_.emplace_back(std::string(title), std::string(body));
}
std::vector<std::string> FakeTray::tooltips() const {
    std::lock_guard lock(lock_);
    return tooltips_;
}
std::vector<TrayStatus> FakeTray::states() const {
    std::lock_guard lock(lock_);
    return states_;
}
std::vector<std::pair<std::string, std::string>> FakeTray::notifications() const {
    std::lock_guard lock(lock_);
    return notifications_;
}

// A missing key is a success holding an empty optional; only a stored failure makes this an error.
PResult<std::optional<std::string>> MemoryCredentialStore::get(std::string_view key) {
    std::lock_guard lock(lock_);
    if (error_) return core::fail(*error_);
    if (auto it = values_.find(key); it != values_.end()) {
        return std::optional<std::string>(it->second);
    }
    return std::optional<std::string>();
}
PResult<> MemoryCredentialStore::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(lock_);
    if (error_) return core::fail(*error_);
    values_.insert_or_assign(std::string(key), std::string(value));
    return {};
}
// Removing a key that is absent still succeeds.
PResult<> MemoryCredentialStore::remove(std::string_view key) {
    std::lock_guard lock(lock_);
    if (error_) return core::fail(*error_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    return {};
}
void MemoryCredentialStore::fail_with(std::optional<PlatformError> error) {
    std::lock_guard lock(lock_);
    error_ = std::move(error);
}
// Returns a copy as a std::map, ordered by key.
std::map<std::string, std::string> MemoryCredentialStore::contents() const {
    std::lock_guard lock(lock_);
    return {values_.begin(), values_.end()};
}

namespace {

// One direction of an in-memory connection.
struct Direction {
    // Bytes flow from the writer end to the reader end; each end sets its flag when destroyed, and
    // cancelling wake rouses a reader waiting for data.
    explicit Direction(asio::any_io_executor ex) : wake(ex) {}
    std::deque<std::uint8_t> data;
    bool writer_gone = false;
    bool reader_gone = false;
    asio::steady_timer wake;
};

// Reads from in_ and writes to out_; the two ends of a pair share the same two Directions
// crosswise, so one end's out_ is the other's in_.
class MemoryStream final : public IpcStream {
  public:
    MemoryStream(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    // The peer's reader waits on out_->wake, so cancelling it makes a pending read see writer_gone
    // and return eof instead of waiting for good.
    ~MemoryStream() override {
        in_->reader_gone = true;
        out_->writer_gone = true;
        out_->wake.cancel();
    }

    // The timer is armed for ever and only a cancel from write or the peer's destructor ends the
    // wait; ec absorbs the cancel, and the loop checks again after each wake.
    asio::awaitable<IoResult> read(std::span<std::uint8_t> buffer) override {
        while (in_->data.empty() && !in_->writer_gone) {
            std::error_code ec;
            in_->wake.expires_at(asio::steady_timer::time_point::max());
            co_await in_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // Bytes still queued when the writer goes are read first; eof comes only once the queue is
        // empty.
        if (in_->data.empty()) co_return IoResult{make_error_code(asio::error::eof), 0};
        // At most one buffer's worth: with 10 bytes queued and a 4-byte buffer, 4 are copied and 6
        // stay for the next read.
        const auto n = std::min(buffer.size(), in_->data.size());
        std::copy_n(in_->data.begin(), n, buffer.begin());
        in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
        co_return IoResult{{}, n};
    }
    asio::awaitable<IoResult> write(std::span<const std::uint8_t> data) override {
        // Once the peer's end is destroyed, a write fails as broken_pipe and sends nothing.
        if (out_->reader_gone) co_return IoResult{make_error_code(asio::error::broken_pipe), 0};
        out_->data.insert(out_->data.end(), data.begin(), data.end());
        out_->wake.cancel();
        co_return IoResult{{}, data.size()};
    }
    asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
    asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
    // Both flags are set by the peer's destructor, so this is true once the other end is
    // destroyed.
    bool peer_closed() override { return in_->writer_gone && out_->reader_gone; }

  private:
    std::shared_ptr<Direction> in_;
    std::shared_ptr<Direction> out_;
};

}  // namespace

// a_to_b is the first stream's out and the second's in; the first stream goes to the client, the
// second to the listener.
std::pair<std::unique_ptr<IpcStream>, std::unique_ptr<IpcStream>> make_stream_pair(
    asio::any_io_executor executor) {
    auto a_to_b = std::make_shared<Direction>(executor);
    auto b_to_a = std::make_shared<Direction>(executor);
    return {std::make_unique<MemoryStream>(b_to_a, a_to_b),
            std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

FakePipeListener::FakePipeListener(asio::any_io_executor executor, std::string name)
    : executor_(executor), name_(std::move(name)), wake_(executor) {}

// The server end is queued for accept and the client end returned; cancelling wake_ rouses an
// accept already waiting.
std::unique_ptr<IpcStream> FakePipeListener::connect() {
    auto [client, server] = make_stream_pair(executor_);
    pending_.emplace_back(std::move(server));
    wake_.cancel();
    return std::move(client);
}

// The error takes its place in the queue, so accept returns it after any connections queued before
// it.
void FakePipeListener::fail_next(PlatformError error) {
    pending_.emplace_back(core::fail(std::move(error)));
    wake_.cancel();
}

// Entries come out in the order connect and fail_next queued them; an empty queue waits until
// either adds one.
asio::awaitable<PResult<std::unique_ptr<IpcStream>>> FakePipeListener::accept() {
    while (pending_.empty()) {
        std::error_code ec;
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto next = std::move(pending_.front());
    pending_.pop_front();
    co_return std::move(next);
}

// Shared between FakeEndpoints and every listener it binds, so a listener that outlives
// FakeEndpoints can still give its name back.
struct FakeEndpoints::Held {
    std::mutex lock;
    std::map<std::string, FakePipeListener*> listeners;
};

namespace {

// Gives its name back when it goes.
class HeldListener final : public PipeListener {
  public:
    HeldListener(asio::any_io_executor executor, std::string name,
                 std::shared_ptr<FakeEndpoints::Held> held)
        : inner_(std::move(executor), std::move(name)), held_(std::move(held)) {}
    // Erasing the name under the lock lets a later bind take it again and stops connect reaching a
    // destroyed listener.
    ~HeldListener() override {
        std::lock_guard lock(held_->lock);
        held_->listeners.erase(inner_.endpoint());
    }
    FakePipeListener& inner() { return inner_; }
    asio::awaitable<PResult<std::unique_ptr<IpcStream>>> accept() override {
        co_return co_await inner_.accept();
    }
    std::string endpoint() const override { return inner_.endpoint(); }

  private:
    FakePipeListener inner_;
    std::shared_ptr<FakeEndpoints::Held> held_;
};

}  // namespace

FakeEndpoints::FakeEndpoints() : held_(std::make_shared<Held>()) {}

PResult<std::unique_ptr<PipeListener>> FakeEndpoints::bind(asio::any_io_executor executor,
                                                           const std::string& name) {
    std::lock_guard lock(held_->lock);
    // A name already taken gives a success holding a null listener, not an error.
    if (held_->listeners.contains(name)) return std::unique_ptr<PipeListener>();
    auto listener = std::make_unique<HeldListener>(std::move(executor), name, held_);
    // A raw pointer into the HeldListener; it stays valid until that listener's destructor erases
    // the entry under the same lock.
    held_->listeners[name] = &listener->inner();
    return std::unique_ptr<PipeListener>(std::move(listener));
}

PResult<std::unique_ptr<IpcStream>> FakeEndpoints::connect(const std::string& name) {
    std::lock_guard lock(held_->lock);
    auto it = held_->listeners.find(name);
    // What both real clients say for an endpoint that does not exist.
    if (it == held_->listeners.end()) {
        return core::fail(PlatformError::failed("connect " + name +
                                                ": the endpoint does not exist (os error 2)"));
    }
    // Runs under held_->lock, so the listener cannot be destroyed while it makes the pair.
    return it->second->connect();
}

}  // namespace quorvel::platform::testing
