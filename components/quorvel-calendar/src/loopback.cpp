#include "quorvel/calendar/loopback.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quorvel/core/text.hpp"

namespace quorvel::calendar::loopback {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The head is answered once it reaches this many bytes, even without its blank line; reads arrive
// in kReadChunk pieces, so it can end up to one chunk past this.
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kReadChunk = 1024;

// Invalid UTF-8 becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (const auto c = core::text::next_char(bytes, pos))
        core::text::append_utf8(out, *c);
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte, a stray "%" stays.
std::string form_decode(std::string_view text) {
    std::string out;
    // Example: "a+b%4Ac%" decodes to "a b", then the byte 4*16+10=74, then "c%", because the last
    // "%" has no two hex digits after it.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // The decoded bytes may not be valid UTF-8, so they pass through lossy_utf8 before anyone
    // compares them.
    return lossy_utf8(out);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs query_pairs(std::string_view query) {
    Pairs out;
    // Example: "state=x%26y&&code" gives ("state","x&y") and ("code",""). The empty piece is
    // skipped, and a "%26" only becomes "&" after splitting, so it never splits a pair.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        out.emplace_back(form_decode(piece.substr(0, eq)), eq == std::string_view::npos
                                                               ? std::string()
                                                               : form_decode(piece.substr(eq + 1)));
    }
    return out;
}

// Only the first pair with this name counts, so a repeated "state" or "code" later in the query is
// ignored; null means the name is absent.
const std::string* first(const Pairs& pairs, std::string_view name) {
    for (const auto& [k, v] : pairs) {
        if (k == name) return &v;
    }
    return nullptr;
}

// Letters, digits, any byte of 0x80 or above, and the listed sub-delimiters; "%", ":" and "@" are
// not accepted here.
bool host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return u >= 0x80 || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The path and query of "http://127.0.0.1" + target; none when that is not a usable address.
struct Parsed {
    std::string path;
    std::string query;
};
std::optional<Parsed> parse_url(std::string_view target) {
    const std::string url = "http://127.0.0.1" + std::string(target);
    std::string_view rest = std::string_view(url).substr(7);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // Only the text after the last "@" counts as the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        // Rejecting more than 5 digits first keeps the accumulated value far below the unsigned
        // limit before the 65535 check.
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return std::nullopt;
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    for (char c : authority) {
        if (!host_char(c)) return std::nullopt;
    }
    rest = rest.substr(0, rest.find('#'));
    const auto q = rest.find('?');
    Parsed out;
    out.path = std::string(rest.substr(0, q));
    // An empty target, or one that starts with "?", parses as the root path "/".
    if (out.path.empty()) out.path = "/";
    if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
    return out;
}

}  // namespace

// Any status other than 200 or 404 gets the reason "Bad Request". Content-Length counts the page's
// bytes, and "Connection: close" matches the server closing the socket after each reply.
std::string reply(int status, std::string_view page) {
    const std::string_view reason = status == 200   ? "OK"
                                    : status == 404 ? "Not Found"
                                                    : "Bad Request";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(page.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += page;
    return out;
}

std::string redirect_address(Provider p, std::uint16_t port) {
    return std::string(p == Provider::Google ? "http://127.0.0.1:" : "http://localhost:") +
           std::to_string(port);
}

bool is_loopback(const asio::ip::address& peer) {
    if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
    return peer.to_v6() == asio::ip::address_v6::loopback();
}

// Example: "GET /?code=1 HTTP/1.1\r\n..." yields "/?code=1". A head that is not a GET yields an
// empty string, which judge later rejects because it has no state.
std::string request_target(std::string_view head) {
    const std::string text = lossy_utf8(head);
    std::string_view line = text;
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 4) != "GET ") return {};
    line.remove_prefix(4);
    return std::string(line.substr(0, line.find(' ')));
}

int Verdict::status() const {
    switch (kind) {
        case Kind::NotFound:
            return 404;
        case Kind::Denied:
        case Kind::Code:
            return 200;
        case Kind::WrongRequest:
            break;
    }
    return 400;
}

std::string_view Verdict::page() const {
    switch (kind) {
        case Kind::Denied:
            return kDeniedPage;
        case Kind::Code:
            return kConnectedPage;
        case Kind::NotFound:
        case Kind::WrongRequest:
            break;
    }
    return kWrongRequestPage;
}

// Checks run in this order: an unparsable target gives 400, a path other than "/" gives 404, and a
// missing or mismatched state gives 400 before error or code are looked at. Example:
// "/?state=s&code=c" with expected state "s" gives Code "c", and "/?state=s&code=" gives
// WrongRequest.
Verdict judge(std::string_view target, std::string_view expected_state) {
    const auto url = parse_url(target);
    if (!url) return {Verdict::Kind::WrongRequest, {}};
    if (url->path != "/") return {Verdict::Kind::NotFound, {}};
    const Pairs pairs = query_pairs(url->query);
    const std::string* state = first(pairs, "state");
    if (!state || *state != expected_state) return {Verdict::Kind::WrongRequest, {}};
    // A matching state with an "error" parameter counts as Denied even when a code is also
    // present.
    if (first(pairs, "error")) return {Verdict::Kind::Denied, {}};
    if (const std::string* code = first(pairs, "code"); code && !code->empty()) {
        return {Verdict::Kind::Code, *code};
    }
    return {Verdict::Kind::WrongRequest, {}};
}

std::string WaitFailure::message() const {
    switch (kind) {
        case Kind::Denied:
            return "Quorvel was not given access to the calendar.";
        case Kind::ListenFailed:
            return "Quorvel could not listen for the sign-in: " + detail;
        case Kind::TimedOut:
            break;
    }
    return "Nobody finished signing in within the time allowed. Try again.";
}

core::Error to_core(const WaitFailure& e) {
    using Code = core::Error::Code;
    // Only a denial maps to Denied; a timeout and a listen failure both map to Unavailable.
    return {e.kind == WaitFailure::Kind::Denied ? Code::Denied : Code::Unavailable, e.message()};
}

// --- the listener ---

struct Listener::Impl {
    // Shared by the Listener and every Serving made from it, so the acceptor and port outlive a
    // moved-from Listener while a wait is running.
    explicit Impl(const asio::any_io_executor& executor) : acceptor(executor) {}
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
};

namespace {

using Outcome = core::Result<std::string, WaitFailure>;

struct Session;

// One wait: the accepting, the connections being served, and how it ended. Everything here runs
// on the listener's executor, one handler at a time.
struct Serving : std::enable_shared_from_this<Serving> {
    // Both timers run on the acceptor's executor. wake is set to the largest time point, so it
    // never fires by itself.
    Serving(std::shared_ptr<Listener::Impl> listener, std::string_view expected)
        : impl(std::move(listener)),
          expected_state(expected),
          deadline(impl->acceptor.get_executor()),
          wake(impl->acceptor.get_executor(), Clock::time_point::max()) {}

    void accept_next();
    void accepted(const std::error_code& ec, tcp::socket socket);
    // The first outcome wins: the socket and every connection close, and the waiter wakes.
    void end(Outcome how);
    void forget(const Session* session);

    std::shared_ptr<Listener::Impl> impl;
    std::string expected_state;
    asio::steady_timer deadline;
    asio::steady_timer wake;  // never expires: cancelled to wake the waiter
    // Set once by end; its presence stops new accepts and tells the waiter to return.
    std::optional<Outcome> outcome;
    // Each session lives as long as its pending reads, writes and timers; these only reach it.
    std::vector<std::weak_ptr<Session>> sessions;
    // Guards against a second async_accept being started while one is pending.
    bool accepting = false;
};

// One accepted connection: its head, read against its own clock, then the answer.
struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, std::shared_ptr<Serving> owner)
        : socket(std::move(s)), timer(socket.get_executor()), serving(std::move(owner)) {}

    void start() {
        // If the head is still incomplete when kHeadTime runs out, whatever has arrived is judged.
        arm([](Session& self) { self.answer(); });
        read_more();
    }

    // Runs `then` when this connection's time is up, unless it closed first.
    template <class F>
    void arm(F then) {
        // Setting a new expiry cancels any pending wait, so its handler sees an error and does
        // nothing; that is how answer's re-arm stops the first timer from calling answer a second
        // time.
        timer.expires_after(kHeadTime);
        timer.async_wait([self = shared_from_this(), then](const std::error_code& ec) {
            if (!ec && !self->closed) then(*self);
        });
    }

    void read_more() {
        socket.async_read_some(asio::buffer(chunk),
                               [self = shared_from_this()](const std::error_code& ec,
                                                           std::size_t n) { self->read(ec, n); });
    }

    void read(const std::error_code& ec, std::size_t n) {
        // After answer has run, the read cancelled at 301 still completes with an error, and this
        // check drops it.
        if (judged || closed) return;
        // A read error or end of stream appends nothing; the head gathered so far is judged as it
        // stands.
        if (!ec) head.append(chunk.data(), n);
        // Up to the blank line, or 8 KiB or more, or what came before the peer stopped.
        if (ec || head.find("\r\n\r\n") != std::string::npos || head.size() >= kHeadLimit) {
            answer();
        } else {
            read_more();
        }
    }

    void answer() {
        judged = true;
        std::error_code ignored;
        // Stops the pending read before the reply goes out, so only one read and one write are
        // ever in flight.
        socket.cancel(ignored);
        verdict = judge(request_target(head), serving->expected_state);
        page = reply(verdict.status(), verdict.page());
        // Gives the write kHeadTime to finish; if it stalls, the timer closes the connection.
        arm([](Session& self) { self.close(); });
        asio::async_write(
            socket, asio::buffer(page),
            [self = shared_from_this()](const std::error_code&, std::size_t) {
                // Write errors are ignored: the verdict stands.
                self->close();
                // NotFound and WrongRequest only close this connection; the Serving keeps
                // accepting.
                if (self->verdict.kind == Verdict::Kind::Denied) {
                    self->serving->end(core::fail(WaitFailure{WaitFailure::Kind::Denied, {}}));
                } else if (self->verdict.kind == Verdict::Kind::Code) {
                    self->serving->end(self->verdict.code);
                }
            });
    }

    void close() {
        // Idempotent, because the write handler, the timer and Serving::end can each reach here.
        if (closed) return;
        closed = true;
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer.cancel();
        // Removing this session may bring the count below kMostConnections, so forget restarts
        // accepting.
        serving->forget(this);
    }

    tcp::socket socket;
    asio::steady_timer timer;
    std::shared_ptr<Serving> serving;
    std::array<char, kReadChunk> chunk{};
    std::string head;
    Verdict verdict;
    std::string page;
    bool judged = false;
    bool closed = false;
};

void Serving::accept_next() {
    // Nothing new is accepted after an outcome, while an accept is pending, or while
    // kMostConnections sessions are open; forget calls back here once one closes.
    if (outcome || accepting || sessions.size() >= kMostConnections) return;
    accepting = true;
    impl->acceptor.async_accept(
        [self = shared_from_this()](const std::error_code& ec, tcp::socket socket) {
            self->accepted(ec, std::move(socket));
        });
}

void Serving::accepted(const std::error_code& ec, tcp::socket socket) {
    accepting = false;
    if (outcome) return;
    // A peer that gave up before it was accepted, or a signal, is no reason to stop.
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::would_block || ec == asio::error::try_again) {
        accept_next();
        return;
    }
    if (ec) {
        end(core::fail(WaitFailure{WaitFailure::Kind::ListenFailed, core::os_error_text(ec)}));
        return;
    }
    std::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // Non-loopback peers, or those whose address cannot be read, are closed without a reply and
    // never count towards the session limit.
    if (peer_ec || !is_loopback(peer.address())) {
        std::error_code ignored;
        socket.close(ignored);
    } else {
        auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
        sessions.push_back(session);
        session->start();
    }
    accept_next();
}

void Serving::end(Outcome how) {
    if (outcome) return;
    outcome.emplace(std::move(how));
    std::error_code ignored;
    impl->acceptor.close(ignored);
    deadline.cancel();
    // The list is moved out before closing each session, so the forget calls those closes make
    // find an empty list; because outcome is already set, their accept_next calls return at once.
    auto open = std::move(sessions);
    sessions.clear();
    for (auto& weak : open) {
        if (auto session = weak.lock()) session->close();
    }
    // Cancelling the never-expiring timer is the only way the waiter in wait wakes.
    wake.cancel();
}

void Serving::forget(const Session* session) {
    std::erase_if(sessions, [session](const auto& weak) {
        const auto s = weak.lock();
        return !s || s.get() == session;
    });
    accept_next();
}

}  // namespace

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
    return impl_->port;
}

core::Res<Listener> Listener::bind(const asio::any_io_executor& executor) {
    auto impl = std::make_shared<Impl>(executor);
    std::error_code ec;
    auto& a = impl->acceptor;
    // Port 0 lets the system choose a free port, which local_endpoint then reports for the
    // redirect address.
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    a.open(at.protocol(), ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(128, ec);
    if (!ec) a.non_blocking(true, ec);
    // Each step runs only if every earlier one succeeded, so ec holds the first failure when the
    // code falls through to the error return.
    if (!ec) {
        const auto local = a.local_endpoint(ec);
        if (!ec) {
            impl->port = local.port();
            return Listener(std::move(impl));
        }
    }
    std::error_code ignored;
    a.close(ignored);
    return core::fail(core::Error::unavailable(core::os_error_text(ec)));
}

asio::awaitable<Outcome> Listener::wait(std::string_view expected_state,
                                        std::chrono::milliseconds limit) {
    // A fresh Serving for each call; the local shared_ptr and the handlers that capture it keep it
    // alive until the outcome is taken.
    auto serving = std::make_shared<Serving>(impl_, expected_state);
    serving->deadline.expires_after(limit);
    serving->deadline.async_wait([serving](const std::error_code& ec) {
        if (!ec) serving->end(core::fail(WaitFailure{WaitFailure::Kind::TimedOut, {}}));
    });
    serving->accept_next();
    while (!serving->outcome) {
        std::error_code woken;
        // redirect_error turns the cancellation into an error code instead of an exception; the
        // loop re-checks outcome after each wake-up.
        co_await serving->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    co_return std::move(*serving->outcome);
}

}  // namespace quorvel::calendar::loopback
