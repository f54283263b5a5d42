// The HTTP client on libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "quorvel/core/ascii.hpp"
#include "quorvel/platform/http.hpp"

namespace quorvel::platform {

namespace {

bool has_http_scheme(std::string_view url) {
    return core::ascii::istarts_with(url, "http://") || core::ascii::istarts_with(url, "https://");
}

// Any code not listed here, such as a receive error, is reported as Broken.
HttpError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpError::Kind::InvalidUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpError::Kind::Unreachable;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::TimedOut;
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpError::Kind::TooManyRedirects;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return HttpError::Kind::Tls;
        default:
            return HttpError::Kind::Broken;
    }
}

// Both callbacks fill the same instance through WRITEDATA and HEADERDATA. send replaces max_body
// with the client's option, and on_body sets too_large.
struct Collected {
    std::vector<HttpHeader> headers;
    std::string body;
    std::size_t max_body = kHttpMaxBody;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* out = static_cast<Collected*>(user);
    const std::size_t n = size * count;
    // body.size() never exceeds max_body, because bytes are appended only when they fit, so the
    // subtraction cannot wrap. With max_body 10, a body of 8 and a chunk of 3, 3 > 2 refuses the
    // chunk.
    if (n > out->max_body - out->body.size()) {
        // Taking less than was offered makes curl end the transfer.
        out->too_large = true;
        return 0;
    }
    out->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* out = static_cast<Collected*>(user);
    // The line still carries its CR LF.
    const std::string_view line(data, size * count);
    // Each response of a redirect chain starts with its status line: keep only the last.
    if (line.starts_with("HTTP/")) {
        out->headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    // Lines with no colon, such as the blank line that ends a header block, are skipped.
    if (colon == std::string_view::npos) return size * count;
    // Names are lower-cased so lookups can ignore case. Values lose leading spaces and tabs, and
    // trailing CR, LF and spaces.
    std::string name = core::ascii::to_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    out->headers.push_back({std::move(name), std::string(value)});
    return size * count;
}

// The deleters free the easy handle and the header list on every return from send.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlHttpClient final : public HttpClient {
  public:
    explicit CurlHttpClient(HttpOptions options) : options_(options) {}

    HttpResult send(const HttpRequest& request) override {
        // TLS is set up on the first request, not at start: an agent that never signs in does
        // not carry it.
        static std::once_flag once;
        // call_once runs the global init once, even when several sends start together.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        const std::string url = http::with_query(request.url, request.query);
        if (!has_http_scheme(url)) {
            return core::fail(HttpError(HttpError::Kind::InvalidUrl, "not an http or https url"));
        }
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) return core::fail(HttpError(HttpError::Kind::Broken, "curl_easy_init failed"));
        CURL* h = easy.get();

        curl_slist* raw = nullptr;
        for (const auto& header : request.headers) {
            const std::string line = header.name + ": " + header.value;
            raw = curl_slist_append(raw, line.c_str());
        }
        // No "Expect: 100-continue" round trip on larger bodies.
        raw = curl_slist_append(raw, "Expect:");
        // The list must outlive curl_easy_perform, since CURLOPT_HTTPHEADER keeps the pointer
        // rather than a copy.
        std::unique_ptr<curl_slist, ListDeleter> header_list(raw);

        Collected collected;
        collected.max_body = options_.max_body;
        // The counts go to the _MS options as they are. The whole timeout is at least 1, because 0
        // would mean none to curl. The connect timeout never exceeds the whole: a 500 request with
        // a 10000 connect option gives 500 for both.
        const auto whole = std::max<long>(1, static_cast<long>(request.timeout.count()));
        const auto connect =
            std::min<long>(whole, static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Restricting redirects as well keeps a Location header from leading to another scheme.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, whole);
        // Without NOSIGNAL, curl's timeouts may use signals, which the other threads of the
        // process would see.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);

        if (request.method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            // Every method other than GET and HEAD sends the body. The size is set explicitly so
            // bytes after a NUL are sent too. CURLOPT_POSTFIELDS does not copy the data, so
            // request.body must stay alive through the perform.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            // A custom method would stick across a 303; POST keeps curl's own redirect rules.
            if (request.method != "POST") {
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
        }

        const CURLcode code = curl_easy_perform(h);
        // A refused write makes curl_easy_perform fail with its own error, so too_large is checked
        // first to report TooLarge instead of Broken.
        if (collected.too_large) {
            return core::fail(
                HttpError(HttpError::Kind::TooLarge, http::too_large_detail(options_.max_body)));
        }
        if (code != CURLE_OK) {
            // curl's fixed text for the code: no URL, header or body in it.
            return core::fail(HttpError(kind_of(code), curl_easy_strerror(code)));
        }
        // The status and headers are those of the last response after redirects. A non-2xx status
        // is returned as a response, not as an error.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        HttpResponse response;
        response.status = static_cast<int>(status);
        response.headers = std::move(collected.headers);
        response.body = std::move(collected.body);
        return response;
    }

  private:
    HttpOptions options_;
};

}  // namespace

// Each call builds an independent client; only the global curl init is shared.
std::shared_ptr<HttpClient> make_http_client(HttpOptions options) {
    return std::make_shared<CurlHttpClient>(options);
}

}  // namespace quorvel::platform
