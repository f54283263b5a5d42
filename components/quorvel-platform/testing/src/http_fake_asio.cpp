// The fake server on plain Asio sockets (Windows, where cpp-httplib is not built). One thread
// per connection, one request per connection, answered with "Connection: close".
#include <asio.hpp>

#include <atomic>
#include <istream>
#include <list>
#include <mutex>
#include <thread>

#include "http_script.hpp"
#include "quorvel/core/ascii.hpp"
#include "quorvel/core/panic.hpp"

namespace quorvel::platform::testing {

namespace {

using asio::ip::tcp;

// Strips spaces, tabs and carriage returns from both ends. std::getline leaves the '\r' of each
// "\r\n" line, and this removes it. An all-blank line becomes empty, which the header loop takes
// as the end of the headers.
std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Reads one request; false when the peer sent none.
bool read_request(tcp::socket& socket, RecordedRequest& out) {
    asio::streambuf buffer;
    std::error_code ec;
    // read_until may pull bytes past the blank line into the buffer. A peer that closes before
    // sending a full header block ends the request here with false.
    asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return false;
    std::istream in(&buffer);
    std::string line;
    std::getline(in, line);
    line = trim(line);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    out.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // For "/a?x=1" the path is "/a" and the query "x=1"; without a '?', substr(0, npos) keeps the
    // whole target.
    const auto q = target.find('?');
    out.path = target.substr(0, q);
    if (q != std::string::npos) out.query = target.substr(q + 1);
    std::size_t length = 0;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Names are stored lower-case, which RecordedRequest::header relies on; lines without a
        // colon are skipped.
        std::string name = core::ascii::to_lower(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (name == "content-length") length = static_cast<std::size_t>(std::stoull(value));
        out.headers.emplace_back(std::move(name), std::move(value));
    }
    // What read_until took past the headers is the start of the body.
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without a Content-Length, length stays 0 and the body is only what came with the headers.
    // For Content-Length 10 with 4 bytes already buffered, 6 more are read.
    if (body.size() < length) {
        std::string rest(length - body.size(), '\0');
        asio::read(socket, asio::buffer(rest), ec);
        if (ec) return false;
        body += rest;
    }
    out.body = std::move(body);
    return true;
}

}  // namespace

// The accept thread and the destructor share the socket and worker lists under mutex. The sockets
// are kept so the destructor can shut them down and unblock workers still reading.
struct HttpFake::Impl : detail::FakeCore {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<std::thread> workers;
    std::list<std::shared_ptr<tcp::socket>> sockets;

    void serve(std::shared_ptr<tcp::socket> socket) {
        RecordedRequest request;
        if (!read_request(*socket, request)) return;
        Reply reply = script.answer(std::move(request));
        // A delay cut short by Script::stop becomes a hang-up, so a stalled reply never answers
        // after shutdown began.
        if (reply.delay.count() > 0 && !script.wait(reply.delay)) reply.close_without_answer = true;
        std::error_code ec;
        if (reply.close_without_answer) {
            socket->shutdown(tcp::socket::shutdown_both, ec);
            socket->close(ec);
            return;
        }
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        // Content-Type goes out only with a body. Content-Length always goes out, 0 for an empty
        // body. Connection: close tells the client that no second request follows on this socket.
        if (!reply.body.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        asio::write(*socket, asio::buffer(head + reply.body), ec);
        // Half-closes the sending side so the client sees the end of the stream, then reads until
        // the client closes or an error comes.
        socket->shutdown(tcp::socket::shutdown_send, ec);
        // Let the client read everything before the socket goes.
        char sink[256];
        while (!ec)
            socket->read_some(asio::buffer(sink), ec);
        socket->close(ec);
    }

    void accept_loop() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io);
            std::error_code ec;
            acceptor.accept(*socket, ec);
            // Checked after accept returns, so the destructor's wake-up connection ends the loop
            // here instead of starting a worker. Other accept errors are retried.
            if (stopping) return;
            if (ec) continue;
            std::lock_guard lock(mutex);
            sockets.push_back(socket);
            workers.emplace_back([this, socket] { serve(socket); });
        }
    }
};

HttpFake::HttpFake() : impl_(std::make_unique<Impl>()) {
    std::error_code ec;
    // Port 0 lets the system pick a free loopback port, which is read back from local_endpoint.
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(loopback.protocol(), ec);
    if (!ec) impl_->acceptor.bind(loopback, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) core::fatal("the fake HTTP server could not bind");
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The raw pointer stays valid because the destructor joins this thread before impl_ goes.
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpFake::~HttpFake() {
    // Set before the wake-up connection, so accept_loop sees it when that accept returns.
    // script.stop then wakes any serve waiting on a delayed reply.
    impl_->stopping = true;
    impl_->script.stop();
    {
        // Wakes the blocking accept.
        asio::io_context io;
        tcp::socket poke(io);
        std::error_code ec;
        poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                                   static_cast<unsigned short>(impl_->port)),
                     ec);
    }
    impl_->accept_thread.join();
    // Shutting every socket down makes blocking reads in serve return. The workers are swapped out
    // under the lock and joined outside it. Once the accept thread is joined, no worker can be
    // added.
    std::list<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& socket : impl_->sockets) {
            std::error_code ec;
            socket->shutdown(tcp::socket::shutdown_both, ec);
        }
        workers.swap(impl_->workers);
    }
    for (auto& w : workers)
        w.join();
}

detail::FakeCore& HttpFake::core() const {
    return *impl_;
}

}  // namespace quorvel::platform::testing
