/*
 * Implements the calendar provider client: provider names, form encoding, reading token answers
 * and ID tokens, the user's sentence for a failed request, and UTC time text. CalendarClient
 * checks that the provider has a registration, builds the request with the google or microsoft
 * functions, and sends it through the shared HTTP client. It turns any status of 400 or above into
 * a CalendarError through http_error, and rejects bodies that are not valid UTF-8 before reading
 * them. Token answers become a Grant stamped with the clock's time. Event lists are fetched page
 * after page, up to eight, and appended in the provider's order.
 */
#include "quorvel/calendar/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <date/date.h>

#include "quorvel/calendar/google.hpp"
#include "quorvel/calendar/microsoft.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/core/text.hpp"
#include "wire.hpp"

namespace quorvel::calendar {

namespace {

// The log target for transport failures and page-limit warnings from this file.
constexpr std::string_view kHttpTarget = "quorvel_calendar::http";
// Messages of Unreadable errors: the first for any body that is not valid UTF-8, the second for
// any token answer read_grant cannot use.
constexpr std::string_view kUnreadableAnswer = "the answer could not be read";
constexpr std::string_view kUnreadableGrant = "the sign-in answer could not be read";
// No provider hands out tokens for decades; the clamp keeps the expiry arithmetic in range.
constexpr std::int64_t kMaxExpiresIn = 10LL * 365 * 24 * 3600;
// At most eight requests per listing; at Google's 250 entries a page, that is at most 2,000
// entries read for one range.
constexpr std::int64_t kPageLimit = 8;

// Fills the first "{}" with a and every later "{}" with b. For example, "{} no longer lets Quorvel
// read this calendar{}." with "Google" and " (invalid_grant)" gives "Google no longer lets Quorvel
// read this calendar (invalid_grant).". A lone "{" is copied as it stands.
std::string sentence(std::string_view pattern, std::string_view a, std::string_view b = {}) {
    std::string out;
    int n = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
            out += n++ == 0 ? a : b;
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

// Every Unreadable error in this file is built here.
CalendarError unreadable(std::string_view message) {
    return CalendarError(CalendarError::Kind::Unreadable, std::string(message));
}

// Headers for every event-list request; the Authorization header carries the caller's access
// token, which this file never stores.
std::vector<platform::HttpHeader> bearer(Provider p, std::string_view token) {
    std::vector<platform::HttpHeader> h{{"Authorization", "Bearer " + std::string(token)},
                                        {"Accept", "application/json"}};
    // Times in UTC, so the reader never has to know the user's zone at Microsoft.
    if (p == Provider::Microsoft) h.push_back({"Prefer", "outlook.timezone=\"UTC\""});
    return h;
}

// Decodes base64 in groups of four in either alphabet; none for a lone last character or any
// character outside both alphabets.
std::optional<std::string> lenient_base64(std::string_view text) {
    // Maps both base64 alphabets onto the same values ('+' and '-' to 62, '/' and '_' to 63), so
    // standard and URL-safe payloads both decode; -1 marks any other character.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    std::string out;
    // A 10-character payload runs as groups of 4, 4 and 2 and gives 3 + 3 + 1 = 7 bytes. A
    // 9-character one ends in a group of 1, which cannot form a byte, so the result is none.
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const std::size_t n = std::min<std::size_t>(4, text.size() - i);
        if (n == 1) return std::nullopt;
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (k < n) {
                v = value(text[i + k]);
                if (v < 0) return std::nullopt;
            }
            // Characters missing from a short last group are shifted in as zero bits, so acc
            // always holds 24 bits, with the real ones at the top.
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
        }
        // The first byte is always written, the second only when the group had at least three
        // characters and the third only when it had four.
        out.push_back(static_cast<char>((acc >> 16) & 0xFF));
        if (n >= 3) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        if (n == 4) out.push_back(static_cast<char>(acc & 0xFF));
    }
    return out;
}

}  // namespace

// --- providers ---

std::string_view provider_id(Provider p) {
    // Every value other than Google maps to the Microsoft names, here and in display_name.
    return p == Provider::Google ? "google" : "microsoft";
}

std::string_view display_name(Provider p) {
    return p == Provider::Google ? "Google" : "Microsoft";
}

std::optional<Provider> parse_provider(std::string_view text) {
    if (text == "google") return Provider::Google;
    if (text == "microsoft") return Provider::Microsoft;
    return std::nullopt;
}

Endpoints Endpoints::all_at(const std::string& base) {
    // Every host goes to the same base, so one fake server answers the authorisation, token,
    // calendar and Graph requests alike.
    return Endpoints{base, base, base, base, base};
}

// Only Reconnect maps to Denied; Temporary, Unreadable and NotConfigured all become Unavailable,
// and the sentence is kept unchanged.
core::Error to_core(const CalendarError& e) {
    using Code = core::Error::Code;
    return {e.kind() == CalendarError::Kind::Reconnect ? Code::Denied : Code::Unavailable,
            e.message()};
}

// --- forms ---

std::string form_encode(std::string_view text) {
    // Each escaped byte takes its high and low nibbles as indices into kHex. For example, '/'
    // (0x2F) becomes "%2F" and ':' (0x3A) becomes "%3A", while bytes of 0x80 and above are escaped
    // one by one.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
        if (keep) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // "&" goes only between pairs, so an empty list encodes as an empty string. Names and
        // values are escaped alike, so an "&" or "=" inside a value cannot split the pair.
        if (!out.empty()) out.push_back('&');
        out += form_encode(name);
        out.push_back('=');
        out += form_encode(value);
    }
    return out;
}

// --- token answers ---

std::optional<std::string> id_token_address(std::string_view id_token) {
    // Takes the text between the first and second dot, or to the end when there is no second dot,
    // and gives none when the token has no dot at all.
    const auto dot = id_token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view payload = id_token.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    // "=" padding is stripped first because lenient_base64 rejects any character outside the two
    // alphabets.
    while (!payload.empty() && payload.back() == '=')
        payload.remove_suffix(1);
    const auto bytes = lenient_base64(payload);
    if (!bytes) return std::nullopt;
    const auto parsed = core::json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // The first of these members that is a string wins; a non-string "email" falls through to the
    // next name instead of failing.
    for (const char* name : {"email", "preferred_username", "upn"}) {
        const auto it = parsed->find(name);
        if (it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

// Needs a JSON object with a text access_token; refresh_token and id_token may be absent. Any
// wrong type, or an expires_in that is not an integer, makes the whole answer Unreadable.
CalResult<Grant> read_grant(std::string_view body, std::int64_t now) {
    const auto parsed = core::json::parse(body);
    if (!parsed || !parsed->is_object()) return core::fail(unreadable(kUnreadableGrant));
    const auto& v = *parsed;
    Grant g;
    std::optional<std::string> refresh, id_token;
    if (!wire::req_text(v, "access_token", g.access_token) ||
        !wire::opt_text(v, "refresh_token", refresh) || !wire::opt_text(v, "id_token", id_token)) {
        return core::fail(unreadable(kUnreadableGrant));
    }
    // An empty refresh token counts as none, so callers never keep an empty token, which is the
    // promise the fuzzer checks.
    if (refresh && !refresh->empty()) g.refresh_token = std::move(refresh);

    if (const auto* expires_in = wire::member(v, "expires_in")) {
        const auto seconds = core::json::to_int64(*expires_in);
        if (!seconds) return core::fail(unreadable(kUnreadableGrant));
        // The lifetime is clamped to [120 s, kMaxExpiresIn] and the expiry set 60 s early. For
        // example, expires_in 3600 gives now + 3,540,000 ms, and expires_in 30 is raised to 120
        // and gives now + 60,000 ms, so the expiry always lies at least a minute after now.
        const std::int64_t lasting = std::clamp<std::int64_t>(*seconds, 120, kMaxExpiresIn);
        g.expires_at = core::sat_add(now, lasting * 1000 - 60'000);
    } else {
        // With no expires_in the grant is treated as lasting an hour: 3,600,000 ms less the same
        // 60 s margin.
        g.expires_at = core::sat_add(now, 3'540'000);
    }
    // An unreadable ID token only leaves the address empty; it never fails the grant.
    if (id_token) g.address = id_token_address(*id_token);
    return g;
}

// --- errors ---

CalendarError http_error(Provider p, const platform::HttpResult& failed) {
    using Kind = CalendarError::Kind;
    // Expects a request that failed or got a status of 400 or above; a transport failure is always
    // Temporary, and its system text goes only to the debug log, never into the user's sentence.
    const std::string_view name = display_name(p);
    if (!failed.ok()) {
        core::log::debug(kHttpTarget, "calendar transport failure",
                         {{"t", failed.error().display()}});
        return CalendarError(Kind::Temporary,
                             sentence("Could not reach {}. Check the internet connection.", name));
    }
    const int status = failed->status;
    std::optional<std::string> code;
    // The body is read as JSON only when it is valid UTF-8. The error code comes from a string
    // "error" member, or from the first string "code" or "status" inside an "error" object.
    if (core::text::is_valid_utf8(failed->body)) {
        if (const auto parsed = core::json::parse(failed->body); parsed && parsed->is_object()) {
            const auto it = parsed->find("error");
            if (it != parsed->end() && it->is_string()) {
                code = it->get<std::string>();
            } else if (it != parsed->end() && it->is_object()) {
                for (const char* inner : {"code", "status"}) {
                    const auto c = it->find(inner);
                    if (c != it->end() && c->is_string()) {
                        code = c->get<std::string>();
                        break;
                    }
                }
            }
        }
    }
    constexpr std::string_view kConnectAgain =
        "{} no longer lets Quorvel read this calendar{}. Connect it again.";
    // invalid_grant is checked before the status, so it means Reconnect whatever the status; for
    // example, a 400 with {"error":"invalid_grant"} asks the user to connect again.
    if (code == "invalid_grant") {
        return CalendarError(Kind::Reconnect, sentence(kConnectAgain, name, " (" + *code + ")"));
    }
    // 401 and 403 mean Reconnect whether or not a code was found; the code is added in brackets
    // when there is one.
    if (status == 401 || status == 403) {
        return CalendarError(Kind::Reconnect,
                             sentence(kConnectAgain, name, code ? " (" + *code + ")" : ""));
    }
    // Rate limiting (429) and every 5xx status are Temporary, even when the body names a code.
    if (status == 429 || (status >= 500 && status <= 599)) {
        return CalendarError(Kind::Temporary,
                             sentence("{} is busy. Quorvel will try again shortly.", name));
    }
    // Any other status with a code, such as a 400 carrying {"error":{"code":"x"}}, becomes a
    // Reconnect refusal; without a code, for example a bare 404, the status number is shown and
    // the error is Temporary.
    if (code)
        return CalendarError(Kind::Reconnect,
                             sentence("{} refused the request ({}).", name, *code));
    return CalendarError(Kind::Temporary,
                         sentence("{} answered with an error ({}).", name, std::to_string(status)));
}

// --- times ---

std::string rfc3339_utc(std::int64_t unix_ms) {
    using namespace std::chrono;
    // The bounds are computed once, in Unix seconds: the start of year -9999, and the start of
    // year 10000, which is excluded.
    static const std::int64_t kMinSec =
        date::sys_seconds(date::sys_days(date::year{-9999} / 1 / 1)).time_since_epoch().count();
    static const std::int64_t kEndSec =
        date::sys_seconds(date::sys_days(date::year{10000} / 1 / 1)).time_since_epoch().count();
    std::int64_t secs = unix_ms / 1000;
    // Division truncates towards zero, so negative times are moved down one second. For example,
    // -1 ms gives secs -1 and "1969-12-31T23:59:59Z", while 1,500 ms gives secs 1 and
    // "1970-01-01T00:00:01Z".
    if (unix_ms % 1000 < 0) --secs;  // towards the earlier second, also before 1970
    if (secs < kMinSec || secs >= kEndSec) return "1970-01-01T00:00:00Z";
    const auto t = date::sys_seconds(seconds(secs));
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss<seconds> hms(t - day);
    const int year = static_cast<int>(ymd.year());
    char buf[40];
    // Negative years are written as "-" followed by the four-digit absolute value, so year -5
    // comes out as "-0005".
    std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u%c%02d:%02d:%02dZ", year < 0 ? "-" : "",
                  year < 0 ? -year : year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), 'T', static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

std::optional<std::int64_t> parse_provider_time(std::string_view text) {
    // Cuts at the first "." before stripping "Z"s, so "2024-05-06T10:00:00.0000000" and
    // "2024-05-06T10:00:00Z" both leave the same 19 characters.
    text = text.substr(0, text.find('.'));
    while (!text.empty() && text.back() == 'Z')
        text.remove_suffix(1);
    // After that cut only YYYY-MM-DDTHH:MM:SS fits, so an offset such as "+01:00", or any other
    // length, is rejected.
    if (text.size() != 19) return std::nullopt;
    auto num = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
    const auto h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                   date::day{static_cast<unsigned>(*d)}};
    // ymd.ok() rejects dates such as 30 February, and the checks reject hour 24 and second 60; the
    // four-digit year limits results to years 0 through 9999.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    // Counts whole days since 1970 and then adds the time of day. For example,
    // "1970-01-02T00:00:01" gives days 1, so ((1 × 24 + 0) × 60 + 0) × 60,000 + 1,000 =
    // 86,401,000.
    return ((days * 24 + *h) * 60 + *mi) * 60'000LL + *s * 1000LL;
}

// --- the client ---

CalendarClient::CalendarClient(CalendarConfig config, std::shared_ptr<platform::HttpClient> http,
                               Endpoints endpoints, const core::Clock& clock)
    : config_(std::move(config)),
      http_(std::move(http)),
      endpoints_(std::move(endpoints)),
      clock_(clock) {}

// A provider counts as configured when its registration is present, even if the client id inside
// it is empty.
bool CalendarClient::is_configured(Provider p) const {
    return p == Provider::Google ? config_.google.has_value() : config_.microsoft.has_value();
}

// Gives the NotConfigured error for a provider without a registration and none otherwise;
// authorize_url, exchange_code and refresh check it before dereferencing the registration.
std::optional<CalendarError> CalendarClient::not_configured(Provider p) const {
    if (is_configured(p)) return std::nullopt;
    return CalendarError(
        CalendarError::Kind::NotConfigured,
        sentence("This version of Quorvel cannot connect {} calendars yet.", display_name(p)));
}

CalResult<std::string> CalendarClient::authorize_url(Provider p, std::string_view redirect,
                                                     std::string_view challenge,
                                                     std::string_view state) const {
    // The guard must come first: the branches below dereference config_.google or
    // config_.microsoft, which are only present when is_configured holds.
    if (auto e = not_configured(p)) return core::fail(std::move(*e));
    if (p == Provider::Google) {
        return google::authorize_url(endpoints_, *config_.google, redirect, challenge, state);
    }
    return microsoft::authorize_url(endpoints_, *config_.microsoft, redirect, challenge, state);
}

CalResult<Grant> CalendarClient::exchange_code(Provider p, std::string_view code,
                                               std::string_view verifier,
                                               std::string_view redirect) const {
    if (auto e = not_configured(p)) return core::fail(std::move(*e));
    if (p == Provider::Google) {
        return post_token(p, google::token_url(endpoints_),
                          google::exchange_form(*config_.google, code, verifier, redirect));
    }
    return post_token(p, microsoft::token_url(endpoints_),
                      microsoft::exchange_form(*config_.microsoft, code, verifier, redirect));
}

CalResult<Grant> CalendarClient::refresh(Provider p, std::string_view refresh_token) const {
    if (auto e = not_configured(p)) return core::fail(std::move(*e));
    if (p == Provider::Google) {
        return post_token(p, google::token_url(endpoints_),
                          google::refresh_form(*config_.google, refresh_token));
    }
    return post_token(p, microsoft::token_url(endpoints_),
                      microsoft::refresh_form(*config_.microsoft, refresh_token));
}

// Posts the encoded form to the token address and reads the answer. Failure comes first from
// http_error, then from invalid UTF-8, then from read_grant.
CalResult<Grant> CalendarClient::post_token(
    Provider p, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& form) const {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"Accept", "application/json"}};
    req.body = form_encode(form);
    const auto answer = http_->send(req);
    // A transport failure and any status of 400 or above both go to http_error, so an
    // invalid_grant answer turns into a Reconnect error here.
    if (!answer.ok() || answer->status >= 400) return core::fail(http_error(p, answer));
    if (!core::text::is_valid_utf8(answer->body)) return core::fail(unreadable(kUnreadableAnswer));
    // The clock is read after the answer arrives, so the 60 s early expiry is counted from when
    // the token was received, not from when it was requested.
    return read_grant(answer->body, clock_.now_ms());
}

CalResult<std::vector<CalendarEvent>> CalendarClient::list_events(Provider p,
                                                                  std::string_view access_token,
                                                                  std::int64_t from,
                                                                  std::int64_t to) const {
    // Dispatches by provider; each lister pages on its own and returns the meetings of every page
    // in the provider's order.
    return p == Provider::Google ? list_google(access_token, from, to)
                                 : list_microsoft(access_token, from, to);
}

namespace {

// Reaching the limit is only logged: the events gathered so far are returned as a success.
void page_limit_reached(Provider p) {
    core::log::warn(kHttpTarget, "stopped reading a calendar range after the page limit",
                    {{"provider", provider_id(p)}});
}

// One page's body as text, or the failure of its request.
CalResult<std::string> fetch_page(platform::HttpClient& http, Provider p, std::string url,
                                  std::string_view token) {
    // The URL is taken by value and moved into the request. The checks are the same as
    // post_token's, so both paths give the same errors for a bad status or a body that is not
    // UTF-8.
    platform::HttpRequest req;
    req.url = std::move(url);
    req.headers = bearer(p, token);
    auto answer = http.send(req);
    if (!answer.ok() || answer->status >= 400) return core::fail(http_error(p, answer));
    if (!core::text::is_valid_utf8(answer->body)) return core::fail(unreadable(kUnreadableAnswer));
    return std::move(answer->body);
}

}  // namespace

CalResult<std::vector<CalendarEvent>> CalendarClient::list_google(std::string_view token,
                                                                  std::int64_t from,
                                                                  std::int64_t to) const {
    std::vector<CalendarEvent> out;
    std::optional<std::string> page_token;
    // pages counts requests made; it is checked before each fetch, so at most kPageLimit pages are
    // read. If the eighth page still names a next page, the loop returns what it has with a
    // warning.
    for (std::int64_t pages = 0;; ++pages) {
        if (pages == kPageLimit) {
            page_limit_reached(Provider::Google);
            return out;
        }
        auto body = fetch_page(*http_, Provider::Google,
                               google::events_url(endpoints_, from, to, page_token), token);
        // A failed page discards the meetings of earlier pages: the listing either succeeds as a
        // whole or returns only the error.
        if (!body) return core::propagate(body);
        auto page = google::read_page(*body);
        if (!page) return core::fail(unreadable("Google's list of events could not be read"));
        out.insert(out.end(), std::make_move_iterator(page->events.begin()),
                   std::make_move_iterator(page->events.end()));
        // A page without a next token ends the listing; its token otherwise becomes the pageToken
        // of the next request.
        if (!page->next_page_token) return out;
        page_token = std::move(page->next_page_token);
    }
}

CalResult<std::vector<CalendarEvent>> CalendarClient::list_microsoft(std::string_view token,
                                                                     std::int64_t from,
                                                                     std::int64_t to) const {
    constexpr std::string_view kUnreadableView = "Microsoft's list of events could not be read";
    std::vector<CalendarEvent> out;
    // Only the first address is built from the endpoints; every later one comes from the previous
    // page's next link, which is why pages after the first are checked.
    std::string url = microsoft::view_url(endpoints_, from, to);
    for (std::int64_t pages = 0;; ++pages) {
        if (pages == kPageLimit) {
            page_limit_reached(Provider::Microsoft);
            return out;
        }
        // The bearer token goes only to the Graph host itself.
        if (pages > 0 && !microsoft::is_graph_link(endpoints_, url)) {
            // A link off the Graph host ends the listing as Unreadable before any request is made,
            // and the meetings gathered so far are discarded.
            return core::fail(unreadable(kUnreadableView));
        }
        auto body = fetch_page(*http_, Provider::Microsoft, url, token);
        if (!body) return core::propagate(body);
        auto page = microsoft::read_page(*body);
        if (!page) return core::fail(unreadable(kUnreadableView));
        out.insert(out.end(), std::make_move_iterator(page->events.begin()),
                   std::make_move_iterator(page->events.end()));
        if (!page->next_link) return out;
        // The next link is followed as it stands, with no added query, because it already carries
        // its own paging state.
        url = std::move(*page->next_link);
    }
}

}  // namespace quorvel::calendar
