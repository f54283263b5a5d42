// The HTTP client on WinHTTP. Redirects are followed here rather than by WinHTTP, so the limit,
// the method rules and the dropping of an authorization header across hosts match libcurl's.
#include "win32_util.hpp"

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "quorvel/core/ascii.hpp"
#include "quorvel/platform/http.hpp"

namespace quorvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct InternetCloser {
    void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// WSAETIMEDOUT, which Wine's WinHTTP reports in place of its own time-out code.
constexpr DWORD kWsaTimedOut = 10060;

HttpError error_of(const char* call, DWORD code) {
    HttpError::Kind kind = HttpError::Kind::Broken;
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case ERROR_TIMEOUT:
        case kWsaTimedOut:
            kind = HttpError::Kind::TimedOut;
            break;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CANNOT_CONNECT:
            kind = HttpError::Kind::Unreachable;
            break;
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            kind = HttpError::Kind::InvalidUrl;
            break;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            kind = HttpError::Kind::Tls;
            break;
        default:
            break;
    }
    // The call and the code only: no URL, header or body.
    return HttpError(kind, std::string(call) + " failed (" + std::to_string(code) + ")");
}

struct Target {
    bool https = false;
    std::string host;
    INTERNET_PORT port = 0;
    std::string path;  // path and query, at least "/"
};

std::optional<Target> crack(const std::string& url) {
    const std::string scheme_end = "://";
    const auto sep = url.find(scheme_end);
    if (sep == std::string::npos) return std::nullopt;
    const std::string scheme = core::ascii::to_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::wstring wide = platform_windows::to_wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) return std::nullopt;
    if (parts.dwHostNameLength == 0) return std::nullopt;
    Target t;
    t.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    t.host = platform_windows::from_wide(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.path = platform_windows::from_wide(parts.lpszUrlPath, parts.dwUrlPathLength) +
             platform_windows::from_wide(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // A fragment is never sent.
    if (const auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
    if (t.path.empty() || t.path.front() != '/') t.path.insert(t.path.begin(), '/');
    return t;
}

std::string origin(const Target& t) {
    return std::string(t.https ? "https://" : "http://") + t.host + ":" + std::to_string(t.port);
}

// The Location of a redirect made absolute against the URL that answered it.
std::string resolve(const Target& base, const std::string& location) {
    const auto sep = location.find("://");
    if (sep != std::string::npos && location.find('/') > sep) return location;
    if (location.starts_with("//")) return std::string(base.https ? "https:" : "http:") + location;
    if (location.starts_with("/")) return origin(base) + location;
    std::string dir = base.path.substr(0, base.path.find('?'));
    dir.resize(dir.rfind('/') + 1);
    return origin(base) + dir + location;
}

DWORD remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
}

std::vector<HttpHeader> read_headers(HINTERNET request) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    std::vector<HttpHeader> out;
    if (size == 0) return out;
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return out;
    }
    raw.resize(size / sizeof(wchar_t));
    const std::string text = platform_windows::from_wide(raw);
    std::size_t pos = text.find("\r\n");  // past the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
        const auto start = pos + 2;
        const auto end = text.find("\r\n", start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        pos = end;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        out.push_back({core::ascii::to_lower(line.substr(0, colon)), std::move(value)});
    }
    return out;
}

bool is_redirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class WinHttpClient final : public HttpClient {
  public:
    explicit WinHttpClient(HttpOptions options)
        : options_(options),
          session_(::WinHttpOpen(L"Quorvel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {}

    HttpResult send(const HttpRequest& request) override {
        if (!session_) return core::fail(error_of("WinHttpOpen", ::GetLastError()));
        const auto deadline = Clock::now() + request.timeout;
        std::string url = http::with_query(request.url, request.query);
        std::string method = request.method;
        std::string body = request.body;
        std::vector<HttpHeader> headers = request.headers;

        for (int redirects = 0;; ++redirects) {
            const auto target = crack(url);
            if (!target) {
                return core::fail(
                    HttpError(HttpError::Kind::InvalidUrl, "not an http or https url"));
            }
            auto answer = exchange(*target, method, headers, body, deadline);
            if (!answer.ok()) return answer;
            const auto location = answer->header("location");
            if (!is_redirect(static_cast<DWORD>(answer->status)) || !location) return answer;
            if (redirects == options_.max_redirects) {
                return core::fail(
                    HttpError(HttpError::Kind::TooManyRedirects,
                              "more than " + std::to_string(redirects) + " redirects"));
            }
            const std::string next = resolve(*target, *location);
            const auto next_target = crack(next);
            if (!next_target) {
                return core::fail(
                    HttpError(HttpError::Kind::InvalidUrl, "redirect to an unusable url"));
            }
            const bool becomes_get =
                (answer->status == 303 && method != "HEAD") ||
                ((answer->status == 301 || answer->status == 302) && method == "POST");
            if (becomes_get) {
                method = "GET";
                body.clear();
                std::erase_if(headers, [](const HttpHeader& h) {
                    const auto name = core::ascii::to_lower(h.name);
                    return name == "content-type" || name == "content-length";
                });
            }
            // A credential meant for one host never goes to another.
            if (origin(*next_target) != origin(*target)) {
                std::erase_if(headers, [](const HttpHeader& h) {
                    const auto name = core::ascii::to_lower(h.name);
                    return name == "authorization" || name == "cookie";
                });
            }
            url = next;
        }
    }

  private:
    HttpResult exchange(const Target& target, const std::string& method,
                        const std::vector<HttpHeader>& headers, const std::string& body,
                        Clock::time_point deadline) {
        DWORD left = remaining_ms(deadline);
        if (left == 0) return core::fail(HttpError(HttpError::Kind::TimedOut, "deadline passed"));

        Internet connection(::WinHttpConnect(
            session_.get(), platform_windows::to_wide(target.host).c_str(), target.port, 0));
        if (!connection) return core::fail(error_of("WinHttpConnect", ::GetLastError()));
        const std::wstring verb = platform_windows::to_wide(method);
        const std::wstring path = platform_windows::to_wide(target.path);
        Internet request(::WinHttpOpenRequest(connection.get(), verb.c_str(), path.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              target.https ? WINHTTP_FLAG_SECURE : 0));
        if (!request) return core::fail(error_of("WinHttpOpenRequest", ::GetLastError()));

        DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                           sizeof no_redirects);
        const auto connect_ms = static_cast<DWORD>(options_.connect_timeout.count());
        const int whole = static_cast<int>(left);
        ::WinHttpSetTimeouts(request.get(), whole, static_cast<int>(std::min(connect_ms, left)),
                             whole, whole);
        // Waiting for the status line and headers has a bound of its own.
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left,
                           sizeof left);

        std::wstring header_block;
        for (const auto& h : headers)
            header_block += platform_windows::to_wide(h.name + ": " + h.value + "\r\n");
        const auto body_size = static_cast<DWORD>(body.size());
        if (!::WinHttpSendRequest(
                request.get(),
                header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
                header_block.empty() ? 0 : static_cast<DWORD>(-1L),
                body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), body_size,
                body_size, 0)) {
            return core::fail(error_of("WinHttpSendRequest", ::GetLastError()));
        }
        if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
            return core::fail(error_of("WinHttpReceiveResponse", ::GetLastError()));
        }

        HttpResponse response;
        DWORD status = 0;
        DWORD status_size = sizeof status;
        if (!::WinHttpQueryHeaders(
                request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
            return core::fail(error_of("WinHttpQueryHeaders", ::GetLastError()));
        }
        response.status = static_cast<int>(status);
        response.headers = read_headers(request.get());

        char buffer[16384];
        for (;;) {
            left = remaining_ms(deadline);
            if (left == 0) {
                return core::fail(HttpError(HttpError::Kind::TimedOut, "deadline passed"));
            }
            DWORD receive_ms = left;
            ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive_ms,
                               sizeof receive_ms);
            DWORD read = 0;
            if (!::WinHttpReadData(request.get(), buffer, sizeof buffer, &read)) {
                return core::fail(error_of("WinHttpReadData", ::GetLastError()));
            }
            if (read == 0) break;
            if (read > options_.max_body - response.body.size()) {
                return core::fail(HttpError(HttpError::Kind::TooLarge,
                                            http::too_large_detail(options_.max_body)));
            }
            response.body.append(buffer, read);
        }
        return response;
    }

    HttpOptions options_;
    Internet session_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(HttpOptions options) {
    return std::make_shared<WinHttpClient>(options);
}

}  // namespace quorvel::platform
