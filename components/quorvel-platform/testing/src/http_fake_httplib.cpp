// The fake server on cpp-httplib (Linux).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <thread>
#include "quorvel/core/ascii.hpp"
#include "quorvel/core/panic.hpp"

#include "http_script.hpp"

namespace quorvel::platform::testing {

namespace {

// cpp-httplib writes a status line for every handled request; to hang up without one, the
// handler shuts the socket down itself, found by its two ports.
void shut_connection(int local_port, int remote_port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_len = sizeof local;
        socklen_t peer_len = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
        if (local.sin_family != AF_INET) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace

struct HttpFake::Impl : detail::FakeCore {
    httplib::Server server;
    std::thread thread;
};

HttpFake::HttpFake() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->server.set_keep_alive_max_count(1);
    const auto handle = [impl](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        if (const auto q = req.target.find('?'); q != std::string::npos) {
            recorded.query = req.target.substr(q + 1);
        }
        for (const auto& [name, value] : req.headers) {
            std::string lower = core::ascii::to_lower(name);
            // cpp-httplib adds the peer's address as headers of its own.
            if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
                lower == "local_port") {
                continue;
            }
            recorded.headers.emplace_back(std::move(lower), value);
        }
        recorded.body = req.body;
        Reply reply = impl->script.answer(std::move(recorded));
        if (reply.delay.count() > 0 && !impl->script.wait(reply.delay)) {
            reply.close_without_answer = true;
        }
        if (reply.close_without_answer) {
            shut_connection(req.local_port, req.remote_port);
            return;
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
    };
    // Registered per method, after which cpp-httplib has read the body.
    const std::string any = ".*";
    impl->server.Get(any, handle);
    impl->server.Post(any, handle);
    impl->server.Put(any, handle);
    impl->server.Patch(any, handle);
    impl->server.Delete(any, handle);
    impl->server.Options(any, handle);
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) core::fatal("the fake HTTP server could not bind");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // stop() before the accept loop runs would be lost, and the loop would never end.
    while (!impl->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpFake::~HttpFake() {
    impl_->script.stop();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

detail::FakeCore& HttpFake::core() const {
    return *impl_;
}

}  // namespace quorvel::platform::testing
