#include "quorvel/platform/http.hpp"

#include "quorvel/core/ascii.hpp"

namespace quorvel::platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (core::ascii::iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::string HttpError::display() const {
    std::string what;
    switch (kind_) {
        case Kind::InvalidUrl:
            what = "invalid url";
            break;
        case Kind::Unreachable:
            what = "could not connect";
            break;
        case Kind::TimedOut:
            what = "timed out";
            break;
        case Kind::TooManyRedirects:
            what = "too many redirects";
            break;
        case Kind::Tls:
            what = "tls failed";
            break;
        case Kind::Broken:
            what = "connection broken";
            break;
        case Kind::TooLarge:
            what = "answer too large";
            break;
    }
    if (detail_.empty()) return what;
    return what + ": " + detail_;
}

namespace http {

std::string too_large_detail(std::size_t limit) {
    return "the body is longer than " + std::to_string(limit) + " bytes";
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string with_query(std::string url,
                       const std::vector<std::pair<std::string, std::string>>& query) {
    if (query.empty()) return url;
    std::string fragment;
    if (const auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : query) {
        url.push_back(sep);
        url += percent_encode(name);
        url.push_back('=');
        url += percent_encode(value);
        sep = '&';
    }
    return url + fragment;
}

}  // namespace http
}  // namespace quorvel::platform
