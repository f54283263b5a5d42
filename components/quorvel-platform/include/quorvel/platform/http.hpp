#pragma once
// The one HTTP(S) client every outside service goes through. Headers and bodies are never
// logged, and no error text carries a header value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/core/result.hpp"

namespace quorvel::platform {

struct HttpHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

inline constexpr std::chrono::milliseconds kHttpConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kHttpRequestTimeout{20000};
inline constexpr int kHttpMaxRedirects = 5;
// No outside service answers with more than this; a longer answer is refused, not held.
inline constexpr std::size_t kHttpMaxBody = 16 * 1024 * 1024;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Appended to the URL, each name and value percent-encoded.
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<HttpHeader> headers;
    std::string body;
    // Bounds the whole request, redirects included.
    std::chrono::milliseconds timeout = kHttpRequestTimeout;
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;  // names in lower case, in the order received
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpError {
  public:
    enum class Kind : std::uint8_t {
        InvalidUrl = 0,        // not an http or https URL the client can use
        Unreachable = 1,       // name not resolved, or no connection made
        TimedOut = 2,          // connecting or the whole request took too long
        TooManyRedirects = 3,  // more than the allowed number of redirects
        Tls = 4,               // the certificate or the TLS handshake was refused
        Broken = 5,            // the connection broke or the answer was not HTTP
        TooLarge = 6,          // the answer's body is longer than the client takes
    };

    HttpError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const noexcept { return kind_; }
    // The library's own reason, for the log; never holds a header or a body.
    const std::string& detail() const noexcept { return detail_; }
    // A short lower-case phrase for the log ("timed out: ..."); sentences for the user are
    // the callers' business.
    std::string display() const;

  private:
    Kind kind_;
    std::string detail_;
};

using HttpResult = core::Result<HttpResponse, HttpError>;

struct HttpOptions {
    std::chrono::milliseconds connect_timeout = kHttpConnectTimeout;
    int max_redirects = kHttpMaxRedirects;
    std::size_t max_body = kHttpMaxBody;
};

// Any status is an answer; only a request that got no usable answer is an HttpError.
// Redirects are followed (up to `max_redirects`); an authorization header is not carried to
// another host. TLS is verified against the system's roots.
class HttpClient {
  public:
    virtual ~HttpClient() = default;
    virtual HttpResult send(const HttpRequest& request) = 0;
};

// The native client: libcurl on Linux, WinHTTP on Windows. Safe to call from several threads.
std::shared_ptr<HttpClient> make_http_client(HttpOptions options = {});

namespace http {
// Every byte but ASCII letters, digits and "-._~" becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// `url` with the pairs appended after "?" (or "&" when it already has a query).
std::string with_query(std::string url,
                       const std::vector<std::pair<std::string, std::string>>& query);
// The detail of a TooLarge error: "the body is longer than N bytes".
std::string too_large_detail(std::size_t limit);
}  // namespace http

}  // namespace quorvel::platform
