/*
 * Builds Google's authorisation address, token forms and event-list addresses, and reads one page
 * of the event list into meetings. read_page gives read_event to wire::read_page as the reader of
 * each item, and read_event uses read_when for the start and end members. An item whose members
 * have the wrong type makes read_event return false. An item that is well formed but not a meeting
 * returns true with nothing kept. So only timed entries with a length of more than zero and at
 * most 12 hours reach the page, each with a non-empty title.
 */
#include "quorvel/calendar/google.hpp"

#include "quorvel/core/text.hpp"
#include "quorvel/core/time.hpp"
#include "wire.hpp"

namespace quorvel::calendar::google {

namespace {

// 12 hours in milliseconds (12 × 3,600,000); an entry that lasts longer is not kept as a meeting.
constexpr std::int64_t kLongestMs = 43'200'000;

// Only the dateTime of a start or end is read; an entry that carries just a date leaves it empty
// and is dropped later.
struct When {
    std::optional<std::string> date_time;
};

// Resets out first, returns false when wire::opt_object or the dateTime read fails, and returns
// true with out still empty when no object was found; out is set only when both reads succeed.
bool read_when(const wire::Value& event, const char* name, std::optional<When>& out) {
    out.reset();
    const wire::Value* v = nullptr;
    if (!wire::opt_object(event, name, v)) return false;
    if (!v) return true;
    When w;
    if (!wire::opt_text(*v, "dateTime", w.date_time)) return false;
    out = std::move(w);
    return true;
}

// One entry of the list; none when a member has the wrong type. `keep` tells whether it counts.
bool read_event(const wire::Value& item, std::optional<CalendarEvent>& keep) {
    // Cleared first, so every return, true or false, leaves no meeting behind from an earlier
    // call.
    keep.reset();
    if (!item.is_object()) return false;
    std::string id;
    std::optional<std::string> summary, status;
    std::optional<When> start, end;
    const wire::Value* attendees = nullptr;
    // Every member's type is checked before any entry is skipped, so even a cancelled entry with a
    // malformed member fails the whole item.
    if (!wire::req_text(item, "id", id) || !wire::opt_text(item, "summary", summary) ||
        !wire::opt_text(item, "status", status) || !read_when(item, "start", start) ||
        !read_when(item, "end", end) || !wire::opt_array(item, "attendees", attendees)) {
        return false;
    }
    bool self_declined = false;
    if (attendees) {
        for (const auto& a : *attendees) {
            // One attendee that is not an object fails the whole item, not just that attendee.
            if (!a.is_object()) return false;
            bool self = false;
            std::optional<std::string> response;
            if (!wire::opt_bool(a, "self", self) ||
                !wire::opt_text(a, "responseStatus", response)) {
                return false;
            }
            // Only the attendee marked as self counts; declines by other attendees leave the entry
            // kept.
            if (self && response == "declined") self_declined = true;
        }
    }

    // Cancelled entries and ones the user declined are well formed but dropped: the result is true
    // with keep empty.
    if (status == "cancelled" || self_declined) return true;
    // All-day entries carry a date and no dateTime.
    if (!start || !end || !start->date_time || !end->date_time) return true;
    const auto from = core::parse_rfc3339(*start->date_time);
    const auto to = core::parse_rfc3339(*end->date_time);
    // Unparseable times and lengths outside (0, 12 h] are dropped. For example, a start at
    // 10:00:00Z and an end at 22:00:01Z on the same day give 43,201,000 ms, over the limit, while
    // an end at 22:00:00Z gives exactly 43,200,000 and is kept.
    if (!from || !to || *to - *from <= 0 || *to - *from > kLongestMs) return true;
    // Trimming and the "(No title)" fallback keep CalendarEvent's promise of a non-empty title,
    // even for a summary made only of spaces.
    std::string title(core::text::trim(summary.value_or("")));
    if (title.empty()) title = "(No title)";
    keep = CalendarEvent{std::move(id), std::move(title), *from, *to};
    return true;
}

}  // namespace

std::string authorize_url(const Endpoints& at, const GoogleClient& client,
                          std::string_view redirect, std::string_view challenge,
                          std::string_view state) {
    // access_type=offline and prompt=consent ask Google to return a refresh token, also for an
    // account that granted access before.
    const Form query{{"client_id", client.client_id},
                     {"redirect_uri", std::string(redirect)},
                     {"response_type", "code"},
                     {"scope", std::string(kScope)},
                     {"code_challenge", std::string(challenge)},
                     {"code_challenge_method", "S256"},
                     {"state", std::string(state)},
                     {"access_type", "offline"},
                     {"prompt", "consent"}};
    // form_encode escapes each value, so the scope's spaces become "+" and its slashes "%2F".
    return at.google_accounts + "/o/oauth2/v2/auth?" + form_encode(query);
}

std::string token_url(const Endpoints& at) {
    return at.google_oauth + "/token";
}

Form exchange_form(const GoogleClient& client, std::string_view code, std::string_view verifier,
                   std::string_view redirect) {
    // Google's exchange carries the client secret along with the PKCE verifier that matches the
    // challenge sent in the authorisation address.
    return {{"code", std::string(code)},
            {"client_id", client.client_id},
            {"client_secret", client.client_secret},
            {"redirect_uri", std::string(redirect)},
            {"grant_type", "authorization_code"},
            {"code_verifier", std::string(verifier)}};
}

Form refresh_form(const GoogleClient& client, std::string_view refresh_token) {
    return {{"client_id", client.client_id},
            {"client_secret", client.client_secret},
            {"refresh_token", std::string(refresh_token)},
            {"grant_type", "refresh_token"}};
}

std::string events_url(const Endpoints& at, std::int64_t from, std::int64_t to,
                       const std::optional<std::string>& page_token) {
    // singleEvents expands recurring series into their instances, which Google needs for
    // orderBy=startTime. fields trims each item to the members read_event reads. Both bounds go
    // through rfc3339_utc, so fractions of a second are dropped towards the past.
    Form query{{"timeMin", rfc3339_utc(from)},
               {"timeMax", rfc3339_utc(to)},
               {"singleEvents", "true"},
               {"orderBy", "startTime"},
               {"maxResults", "250"},
               {"fields",
                "items(id,summary,status,start,end,attendees(self,responseStatus)),"
                "nextPageToken"}};
    // Absent on the first request; later requests carry the token from the previous page.
    if (page_token) query.emplace_back("pageToken", *page_token);
    return at.google_api + "/calendar/v3/calendars/primary/events?" + form_encode(query);
}

// Returns none when wire::read_page reports failure; otherwise the meetings read_event kept, and
// the token of the next page if there is one.
std::optional<Page> read_page(std::string_view body) {
    Page page;
    if (!wire::read_page(body, "items", "nextPageToken", page.events, page.next_page_token,
                         read_event)) {
        return std::nullopt;
    }
    return page;
}

}  // namespace quorvel::calendar::google
