/*
 * Builds the Microsoft identity and Graph requests for a PKCE sign-in and a calendar view, and
 * turns Graph's JSON pages into CalendarEvent lists. authorize_url and exchange_form carry the
 * same redirect address and scope, and the verifier sent at exchange must match the challenge sent
 * with the authorisation request. view_url asks for one window of events, and each next link is
 * checked with is_graph_link before anyone follows it. read_page reads each item with read_event,
 * which tells a malformed item apart from one that is only left out.
 */
#include "quorvel/calendar/microsoft.hpp"

#include <algorithm>

#include "quorvel/core/text.hpp"
#include "wire.hpp"

namespace quorvel::calendar::microsoft {

namespace {

// 12 h * 3600 s * 1000 = 43,200,000; events longer than this are dropped.
constexpr std::int64_t kLongestMs = 43'200'000;

bool read_when(const wire::Value& event, const char* name, std::string& date_time) {
    const wire::Value* v = nullptr;
    if (!wire::opt_object(event, name, v) || !v) return false;
    return wire::req_text(*v, "dateTime", date_time);
}

// Returning false means the item is malformed; returning true with keep left empty means it was
// valid but left out.
bool read_event(const wire::Value& item, std::optional<CalendarEvent>& keep) {
    keep.reset();
    if (!item.is_object()) return false;
    std::string id, start, end;
    std::optional<std::string> subject, response;
    bool all_day = false, cancelled = false;
    const wire::Value* answer = nullptr;
    if (!wire::req_text(item, "id", id) || !wire::opt_text(item, "subject", subject) ||
        !read_when(item, "start", start) || !read_when(item, "end", end) ||
        !wire::opt_bool(item, "isAllDay", all_day) ||
        !wire::opt_bool(item, "isCancelled", cancelled) ||
        !wire::opt_object(item, "responseStatus", answer) ||
        (answer && !wire::opt_text(*answer, "response", response))) {
        return false;
    }
    // All-day, cancelled and declined events are valid but are not kept.
    if (all_day || cancelled || response == "declined") return true;
    const auto from = parse_provider_time(start);
    const auto to = parse_provider_time(end);
    // Times that cannot be parsed, a zero or negative length, or a length over kLongestMs drop the
    // event without failing the page.
    if (!from || !to || *to - *from <= 0 || *to - *from > kLongestMs) return true;
    std::string title(core::text::trim(subject.value_or("")));
    // A subject that is missing, empty or only whitespace becomes "(No title)".
    if (title.empty()) title = "(No title)";
    keep = CalendarEvent{std::move(id), std::move(title), *from, *to};
    return true;
}

// "scheme://host[:port]" of an absolute address, lower-cased; none without "://".
std::optional<std::string> origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const auto rest = url.substr(scheme_end + 3);
    const auto end = rest.find_first_of("/?#");
    return core::text::to_lower(url.substr(0, scheme_end + 3 + std::min(end, rest.size())));
}

}  // namespace

std::string authorize_url(const Endpoints& at, const MicrosoftClient& client,
                          std::string_view redirect, std::string_view challenge,
                          std::string_view state) {
    // response_mode "query" puts the result in the redirect's query string, which the loopback
    // listener reads.
    const Form query{{"client_id", client.client_id},
                     {"response_type", "code"},
                     {"redirect_uri", std::string(redirect)},
                     {"response_mode", "query"},
                     {"scope", std::string(kScope)},
                     {"state", std::string(state)},
                     {"code_challenge", std::string(challenge)},
                     {"code_challenge_method", "S256"},
                     {"prompt", "select_account"}};
    return at.microsoft_login + "/common/oauth2/v2.0/authorize?" + form_encode(query);
}

std::string token_url(const Endpoints& at) {
    return at.microsoft_login + "/common/oauth2/v2.0/token";
}

Form exchange_form(const MicrosoftClient& client, std::string_view code, std::string_view verifier,
                   std::string_view redirect) {
    return {{"client_id", client.client_id},          {"code", std::string(code)},
            {"redirect_uri", std::string(redirect)},  {"grant_type", "authorization_code"},
            {"code_verifier", std::string(verifier)}, {"scope", std::string(kScope)}};
}

Form refresh_form(const MicrosoftClient& client, std::string_view refresh_token) {
    return {{"client_id", client.client_id},
            {"refresh_token", std::string(refresh_token)},
            {"grant_type", "refresh_token"},
            {"scope", std::string(kScope)}};
}

std::string view_url(const Endpoints& at, std::int64_t from, std::int64_t to) {
    const Form query{{"startDateTime", rfc3339_utc(from)},
                     {"endDateTime", rfc3339_utc(to)},
                     {"$select", "id,subject,start,end,isAllDay,isCancelled,responseStatus"},
                     {"$top", "250"},
                     {"$orderby", "start/dateTime"}};
    return at.microsoft_graph + "/v1.0/me/calendarView?" + form_encode(query);
}

bool is_graph_link(const Endpoints& at, std::string_view link) {
    const auto graph = origin_of(at.microsoft_graph);
    const auto target = origin_of(link);
    // Only a link whose lower-cased scheme, host and port equal those of the configured Graph
    // address can pass.
    if (!graph || !target || *graph != *target) return false;
    // The user part, if any, is inside the compared origin; back-slashes, spaces and control
    // characters are refused outright, as readers disagree about them.
    for (char c : link) {
        if (c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<Page> read_page(std::string_view body) {
    Page page;
    // Events come from "value" and the next page from "@odata.nextLink"; any failure reported by
    // wire::read_page gives no page at all.
    if (!wire::read_page(body, "value", "@odata.nextLink", page.events, page.next_link,
                         read_event)) {
        return std::nullopt;
    }
    return page;
}

}  // namespace quorvel::calendar::microsoft
