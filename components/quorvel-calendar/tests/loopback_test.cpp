// The loopback redirect: what the listener makes of a request, and the real listener answering
// a real HTTP client and raw sockets.
#include "quorvel/calendar/loopback.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "quorvel/platform/http.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quorvel::calendar;
using namespace quorvel::calendar::loopback;
using Kind = Verdict::Kind;
using asio::ip::tcp;

constexpr const char* kState = "c3RhdGUtb2YtdGhlLWZsb3c";

TEST(CalendarLoopback, RepliesAndRedirects) {
    EXPECT_EQ(kConnectedPage.size(), 301u);
    EXPECT_EQ(kDeniedPage.size(), 349u);
    EXPECT_EQ(kWrongRequestPage.size(), 209u);
    EXPECT_EQ(reply(404, "<p>x</p>"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
              "8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n<p>x</p>");
    EXPECT_EQ(reply(200, "").substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(reply(400, "").substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
    EXPECT_EQ(redirect_address(Provider::Google, 53682), "http://127.0.0.1:53682");
    EXPECT_EQ(redirect_address(Provider::Microsoft, 8), "http://localhost:8");
}

TEST(CalendarLoopback, RequestLines) {
    EXPECT_EQ(request_target("GET /?state=a&code=b HTTP/1.1\r\nHost: x\r\n\r\n"),
              "/?state=a&code=b");
    EXPECT_EQ(request_target("GET /favicon.ico"), "/favicon.ico");
    EXPECT_EQ(request_target("GET /a\r"), "/a");
    EXPECT_EQ(request_target("POST / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(request_target("get / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(request_target(""), "");
    EXPECT_EQ(request_target("GET /\xff HTTP/1.1"), "/\xEF\xBF\xBD");
}

TEST(CalendarLoopback, Verdicts) {
    const std::string s = std::string("state=") + kState;
    const struct {
        std::string target;
        Kind kind;
        std::string code;
    } cases[] = {
        {"/?" + s + "&code=4%2F0Ab+c", Kind::Code, "4/0Ab c"},
        {"/?code=abc&" + s + "&scope=x", Kind::Code, "abc"},
        {"?" + s + "&code=abc", Kind::Code, "abc"},
        {"/?" + s + "&code=abc#frag", Kind::Code, "abc"},
        {"/favicon.ico", Kind::NotFound, ""},
        {"/callback?" + s + "&code=abc", Kind::NotFound, ""},
        {"//evil.example/?" + s + "&code=abc", Kind::NotFound, ""},
        {"/?" + s + "x&code=abc", Kind::WrongRequest, ""},  // state off by one character
        {"/?state=&code=abc", Kind::WrongRequest, ""},
        {"/?code=abc", Kind::WrongRequest, ""},
        {"/?state=other&" + s + "&code=abc", Kind::WrongRequest, ""},  // the first state counts
        {"/?" + s + "&code=", Kind::WrongRequest, ""},
        {"/?" + s, Kind::WrongRequest, ""},
        {"/?" + s + "&error=access_denied", Kind::Denied, ""},
        {"/?" + s + "&error&code=abc", Kind::Denied, ""},
        {"/?state=wrong&error=access_denied", Kind::WrongRequest, ""},
        {"", Kind::WrongRequest, ""},
        {"*", Kind::WrongRequest, ""},
        {":99999/?" + s + "&code=abc", Kind::WrongRequest, ""},
    };
    for (const auto& c : cases) {
        const Verdict v = judge(c.target, kState);
        EXPECT_EQ(v.kind, c.kind) << c.target;
        EXPECT_EQ(v.code, c.code) << c.target;
    }
    EXPECT_EQ((Verdict{Kind::NotFound, {}}.status()), 404);
    EXPECT_EQ((Verdict{Kind::Denied, {}}.page()), kDeniedPage);
    EXPECT_EQ((Verdict{Kind::Code, "x"}.page()), kConnectedPage);
    EXPECT_EQ((Verdict{Kind::WrongRequest, {}}.status()), 400);
}

TEST(CalendarLoopback, OnlyLoopbackPeers) {
    // The listener binds 127.0.0.1, so another machine cannot be made to connect in a test: the
    // peer check itself is tested here.
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {{"127.0.0.1", true},         {"127.255.0.9", true}, {"::1", true},
                 {"10.0.0.1", false},         {"0.0.0.0", false},    {"::", false},
                 {"::ffff:127.0.0.1", false}, {"fe80::1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_loopback(asio::ip::make_address(c.address)), c.loopback) << c.address;
}

// A listener waiting on a strand of an executor that two threads run, as the agent's does. Made
// `later`, it is bound but not yet waiting until start(): a peer that connects before then waits
// in the socket's backlog, so it is there when the wait begins, whenever the threads run.
struct Waiting {
    static constexpr struct Later {
    } later{};

    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    Listener listener = Listener::bind(strand).value();
    std::uint16_t port = listener.port();
    std::promise<quorvel::core::Result<std::string, WaitFailure>> ended;
    std::future<quorvel::core::Result<std::string, WaitFailure>> outcome = ended.get_future();
    std::vector<std::thread> threads;

    explicit Waiting(std::chrono::milliseconds limit = 20s) { start(limit); }
    explicit Waiting(Later) {}
    void start(std::chrono::milliseconds limit) {
        asio::co_spawn(
            strand,
            [this, limit]() -> asio::awaitable<void> {
                ended.set_value(co_await listener.wait(kState, limit));
            },
            asio::detached);
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~Waiting() {
        for (auto& t : threads)
            t.join();
    }
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }
};

quorvel::platform::HttpResponse get(const std::string& url) {
    auto http = quorvel::platform::make_http_client();
    quorvel::platform::HttpRequest req;
    req.url = url;
    auto answer = http->send(req);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().display());
    return answer.ok() ? std::move(answer).value() : quorvel::platform::HttpResponse{};
}

// Everything the peer receives before the listener closes the connection.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    std::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) asio::write(socket, asio::buffer(bytes), ec);
    if (ec) {
        ADD_FAILURE() << "could not connect and write: " << ec.message();
        return {};
    }
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
}

TEST(CalendarLoopbackListener, WaitsThroughStrayRequestsUntilTheCode) {
    Waiting w;
    const auto icon = get(w.url("/favicon.ico"));
    EXPECT_EQ(icon.status, 404);
    EXPECT_EQ(icon.body, kWrongRequestPage);
    EXPECT_EQ(icon.header("cache-control"), "no-store");
    EXPECT_EQ(icon.header("content-type"), "text/html; charset=utf-8");

    const auto stale = get(w.url("/?state=old&code=abc"));
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.body, kWrongRequestPage);
    const auto empty_code = get(w.url(std::string("/?state=") + kState + "&code="));
    EXPECT_EQ(empty_code.status, 400);

    const auto done = get(w.url(std::string("/?state=") + kState + "&code=4%2Fabc&scope=s"));
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, kConnectedPage);
    const auto code = w.outcome.get();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, "4/abc");

    // The socket is closed once the wait is over.
    asio::io_context io;
    tcp::socket late(io);
    std::error_code ec;
    late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), w.port), ec);
    EXPECT_TRUE(ec);
}

TEST(CalendarLoopbackListener, DeniedAccessEndsTheWait) {
    Waiting w;
    const auto denied = get(w.url(std::string("/?error=access_denied&state=") + kState));
    EXPECT_EQ(denied.status, 200);
    EXPECT_EQ(denied.body, kDeniedPage);
    const auto outcome = w.outcome.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "Quorvel was not given access to the calendar.");
}

TEST(CalendarLoopbackListener, AHeadWithoutItsBlankLine) {
    Waiting w;
    // Not a GET: answered 400 byte for byte, and the wait goes on.
    EXPECT_EQ(raw_exchange(w.port, "POST / HTTP/1.1\r\n\r\n"), reply(400, kWrongRequestPage));
    // 8 KiB of head without an end: judged from its request line. (Exactly 8 KiB, so that
    // nothing is left unread when the listener closes.)
    std::string long_head =
        std::string("GET /?state=") + kState + "&code=big HTTP/1.1\r\nX-Filler: ";
    long_head.resize(8192, 'a');
    EXPECT_EQ(raw_exchange(w.port, long_head), reply(200, kConnectedPage));
    EXPECT_EQ(w.outcome.get().value(), "big");

    // A head that stops coming: judged after two seconds without data.
    Waiting slow;
    EXPECT_EQ(raw_exchange(slow.port, std::string("GET /?state=") + kState + "&code=late"),
              reply(200, kConnectedPage));
    EXPECT_EQ(slow.outcome.get().value(), "late");
}

// A peer that connects and writes `opening` at once, on the caller's thread, then one byte every
// `gap` from a thread of its own, `bytes` of them, and stops early once `over` holds. Whether it
// ran out of bytes first tells whether the listener let it hold things up. Connected before the
// listener's wait begins, it is being served by then, however late its thread runs.
class Dribbler {
  public:
    Dribbler(std::uint16_t port, const std::string& opening, std::chrono::milliseconds gap,
             int bytes, std::function<bool()> over)
        : socket_(io_) {
        std::error_code ec;
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (!ec) asio::write(socket_, asio::buffer(opening), ec);
        if (ec) {
            ADD_FAILURE() << "the peer could not connect and write: " << ec.message();
            return;
        }
        thread_ = std::thread([=, this] { ran_out_ = run(gap, bytes, over); });
    }
    ~Dribbler() {
        if (thread_.joinable()) thread_.join();
    }
    bool ran_out() {
        if (thread_.joinable()) thread_.join();
        return ran_out_;
    }

  private:
    bool run(std::chrono::milliseconds gap, int bytes, const std::function<bool()>& over) {
        std::error_code ec;
        for (int i = 0; i < bytes; ++i) {
            for (auto waited = 0ms; waited < gap; waited += 20ms) {
                if (over()) return false;
                std::this_thread::sleep_for(20ms);
            }
            // Once the listener has hung up, writing fails: the peer has been let go.
            if (asio::write(socket_, asio::buffer("a", 1), ec); ec) return false;
        }
        return true;
    }

    asio::io_context io_;
    tcp::socket socket_;
    bool ran_out_ = false;
    std::thread thread_;
};

using Outcome = std::shared_future<quorvel::core::Result<std::string, WaitFailure>>;

std::function<bool()> ended(Outcome outcome) {
    return [outcome] { return outcome.wait_for(0s) == std::future_status::ready; };
}

TEST(CalendarLoopbackListener, AHeadThatTrickles) {
    // Each byte comes well within two seconds of the last, but the head never ends: two seconds
    // in all, then its request line is judged.
    Waiting w(Waiting::later);
    const Outcome outcome = w.outcome.share();
    Dribbler peer(w.port,
                  std::string("GET /?state=") + kState + "&code=slow HTTP/1.1\r\nX-A: ", 100ms, 150,
                  ended(outcome));
    w.start(20s);
    EXPECT_EQ(outcome.get().value(), "slow");
    EXPECT_FALSE(peer.ran_out());
}

TEST(CalendarLoopbackListener, ADribblingPeerDoesNotHoldUpTheCallback) {
    // One byte every 1.5 s would keep a single reader waiting on it for ever. The peer connects
    // before the wait begins, so it is accepted and served first.
    Waiting w(Waiting::later);
    const Outcome outcome = w.outcome.share();
    Dribbler peer(w.port, "G", 1500ms, 10, ended(outcome));
    w.start(20s);
    const auto done = get(w.url(std::string("/?state=") + kState + "&code=real"));
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(outcome.get().value(), "real");
    EXPECT_FALSE(peer.ran_out());
}

TEST(CalendarLoopbackListener, TheLimitHoldsWhileAPeerIsServed) {
    // The peer is connected before the wait begins: the limit ends a wait that is serving it,
    // never one it reaches too late.
    Waiting w(Waiting::later);
    const Outcome outcome = w.outcome.share();
    Dribbler peer(w.port, "GET / HTTP/1.1\r\n", 200ms, 75, ended(outcome));
    w.start(300ms);
    ASSERT_FALSE(outcome.get().ok());
    EXPECT_EQ(outcome.get().error().kind, WaitFailure::Kind::TimedOut);
    EXPECT_FALSE(peer.ran_out());
}

TEST(CalendarLoopbackListener, TimesOut) {
    Waiting w(200ms);
    const auto outcome = w.outcome.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(),
              "Nobody finished signing in within the time allowed. Try again.");
}

TEST(CalendarLoopbackListener, TwoListenersTwoPorts) {
    asio::io_context io;
    auto a = Listener::bind(io.get_executor());
    auto b = Listener::bind(io.get_executor());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->port(), 0);
    EXPECT_NE(a->port(), b->port());
    EXPECT_EQ(WaitFailure({WaitFailure::Kind::ListenFailed, "boom (os error 1)"}).message(),
              "Quorvel could not listen for the sign-in: boom (os error 1)");
}

}  // namespace
