#pragma once
// A scripted HTTP server on 127.0.0.1 (port chosen by the system) for the tests of every client
// of an outside service. It records each request and answers from a script.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform::testing {

namespace detail {
struct FakeCore;
}

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // the raw text after "?", still encoded; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The first header of that name (lower case), if any.
    std::optional<std::string> header(std::string_view name) const;
    // The decoded value of the first query parameter of that name, if any.
    std::optional<std::string> param(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json";
    // Waits this long before answering (a stall past a client's time-out).
    std::chrono::milliseconds delay{0};
    // Closes the connection without sending anything.
    bool close_without_answer = false;

    static Reply json(int status, std::string body);
    static Reply text(int status, std::string body);
    static Reply redirect(int status, std::string location);
    static Reply hang_up();
    // Answers nothing until the fake stops, then closes: a stall past any client's time-out,
    // however late the client's thread runs.
    static Reply stall();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpFake {
  public:
    HttpFake();
    ~HttpFake();
    HttpFake(const HttpFake&) = delete;
    HttpFake& operator=(const HttpFake&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    int port() const;

    // Answers `method` on `path` (exact, without query). Replies given with `then` are used in
    // order; the last one repeats. A request with no script gets 404 with an empty body.
    void on(std::string method, std::string path, Reply reply);
    void then(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);
    // Answers `method` on every path that has no script of its own.
    void on_any(std::string method, Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t count(std::string_view method, std::string_view path) const;

  private:
    struct Impl;
    // The script and port, shared by both servers' code.
    detail::FakeCore& core() const;
    std::unique_ptr<Impl> impl_;
};

// Decodes "%XX" escapes and "+" as space.
std::string url_decode(std::string_view text);

}  // namespace quorvel::platform::testing
