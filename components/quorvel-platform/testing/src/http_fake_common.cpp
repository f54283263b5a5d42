/*
 * Transport-independent part of the fake HTTP server: header and query lookups, reply builders,
 * query decoding, and the Script that both transports call. A transport turns each request into a
 * RecordedRequest and passes it to Script::answer. answer records the request and picks a Reply
 * from an exact method-and-path route, else a per-method handler, else a 404. Tests set routes
 * through HttpFake, which forwards to the Script in FakeCore, and read the record back through
 * requests() and count(). Script::stop ends every Script::wait, and the transports treat that as a
 * hang-up.
 */
#include "http_script.hpp"

#include "quorvel/core/ascii.hpp"

namespace quorvel::platform::testing {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// '+' becomes a space and "%XY" becomes the byte 16*X+Y; a '%' without two hex digits after it is
// kept as is. "x%20y" gives 'x', byte 32, 'y', while "%zz" stays "%zz".
std::string url_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Lower-cases the wanted name because both transports store header names lower-case; with a
    // repeated header the first value wins.
    const std::string wanted = core::ascii::to_lower(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    // Parses the query again on each call and compares decoded keys; with a repeated key the first
    // value is returned.
    for (auto& [key, value] : detail::parse_query(query)) {
        if (key == name) return value;
    }
    return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "text/plain";
    return r;
}

// There is no body, so neither transport sends the content type; only the status and the Location
// header go out.
Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.content_type = "text/plain";
    return r;
}

Reply Reply::hang_up() {
    Reply r;
    r.close_without_answer = true;
    return r;
}

// When Script::stop cuts this 24-hour delay short, both transports close without answering.
Reply Reply::stall() {
    Reply r;
    r.delay = std::chrono::hours(24);
    return r;
}

namespace detail {

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        // Empty parts, as in "a=1&&b", are skipped. Only the first '=' splits, so "a=b=c" gives
        // ("a", "b=c") and "flag" gives ("flag", "").
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(url_decode(part), std::string());
            } else {
                out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// Replaces the route's whole state, both queue and handler, with this single reply.
void Script::on(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(mutex_);
    auto& route = routes_[{std::move(method), std::move(path)}];
    route.replies.clear();
    route.handler = nullptr;
    route.replies.push_back(std::move(reply));
}

// Appends to the route's queue and drops any handler; on a new route it acts like on.
void Script::then(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(mutex_);
    auto& route = routes_[{std::move(method), std::move(path)}];
    route.handler = nullptr;
    route.replies.push_back(std::move(reply));
}

void Script::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    auto& route = routes_[{std::move(method), std::move(path)}];
    route.replies.clear();
    route.handler = std::move(handler);
}

void Script::on_any(std::string method, Handler handler) {
    std::lock_guard lock(mutex_);
    any_path_[std::move(method)] = std::move(handler);
}

// The request is recorded before routing, so unmatched requests, answered 404, still count. The
// handler is copied and called after the lock is released, so a handler may call requests() or
// count() without deadlocking on mutex_.
Reply Script::answer(RecordedRequest request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        const auto it = routes_.find({request.method, request.path});
        if (it == routes_.end()) {
            const auto any = any_path_.find(request.method);
            if (any == any_path_.end()) return Reply::text(404, "");
            handler = any->second;
        } else if (it->second.handler) {
            handler = it->second.handler;
        } else if (!it->second.replies.empty()) {
            auto& replies = it->second.replies;
            // The last reply is never popped, so it repeats: after on(r1) and then(r2), requests
            // get r1, r2, r2, r2.
            Reply reply = replies.front();
            if (replies.size() > 1) replies.pop_front();
            return reply;
        } else {
            // Reached when a route exists with neither replies nor a handler, as after on with an
            // empty Handler.
            return Reply::text(404, "");
        }
    }
    return handler(request);
}

std::vector<RecordedRequest> Script::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Compares the path without its query, so "/a?x=1" and "/a?x=2" both count for "/a".
std::size_t Script::count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) {
        if (r.method == method && r.path == path) ++n;
    }
    return n;
}

bool Script::wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // The predicate also catches a stop that came before the wait began; the result is true only
    // when the full delay passed with no stop.
    stopped_cv_.wait_for(lock, delay, [&] { return stopped_; });
    return !stopped_;
}

void Script::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopped_cv_.notify_all();
}

}  // namespace detail
std::string HttpFake::base_url() const {
    return "http://127.0.0.1:" + std::to_string(core().port);
}
int HttpFake::port() const {
    return core().port;
}

void HttpFake::on(std::string method, std::string path, Reply reply) {
    core().script.on(std::move(method), std::move(path), std::move(reply));
}
void HttpFake::then(std::string method, std::string path, Reply reply) {
    core().script.then(std::move(method), std::move(path), std::move(reply));
}
void HttpFake::on(std::string method, std::string path, Handler handler) {
    core().script.on(std::move(method), std::move(path), std::move(handler));
}
void HttpFake::on_any(std::string method, Handler handler) {
    core().script.on_any(std::move(method), std::move(handler));
}
std::vector<RecordedRequest> HttpFake::requests() const {
    return core().script.requests();
}
std::size_t HttpFake::count(std::string_view method, std::string_view path) const {
    return core().script.count(method, path);
}

}  // namespace quorvel::platform::testing
