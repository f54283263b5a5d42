#pragma once
// The part of the fake server shared by both transports: the script and the record.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "quorvel/platform/testing/http_fake.hpp"

namespace quorvel::platform::testing::detail {

class Script {
  public:
    void on(std::string method, std::string path, Reply reply);
    void then(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);
    void on_any(std::string method, Handler handler);

    // Records the request and picks its reply.
    Reply answer(RecordedRequest request);
    std::vector<RecordedRequest> requests() const;
    std::size_t count(std::string_view method, std::string_view path) const;

    // Waits `delay`, or less when the server stops. Returns false when it stopped.
    bool wait(std::chrono::milliseconds delay);
    void stop();

  private:
    struct Route {
        std::deque<Reply> replies;
        Handler handler;
    };
    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::map<std::string, Handler> any_path_;
    std::vector<RecordedRequest> requests_;
};

// "a=1&b=x%20y" -> pairs, decoded.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// What both servers keep: the script and the port they listen on.
struct FakeCore {
    Script script;
    int port = 0;
};

}  // namespace quorvel::platform::testing::detail
