#pragma once
// Google's wire forms: the authorisation address, the token bodies and the events list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/calendar/http.hpp"

namespace quorvel::calendar::google {

using Form = std::vector<std::pair<std::string, std::string>>;

// The read-only calendar-events scope is named by an address on Google's API host; it is an
// identifier, not where requests go, so it stays the same when the endpoints are replaced.
inline constexpr std::string_view kScope =
    "openid email https://www.googleapis.com/auth/calendar.events.readonly";

std::string authorize_url(const Endpoints& at, const GoogleClient& client,
                          std::string_view redirect, std::string_view challenge,
                          std::string_view state);
std::string token_url(const Endpoints& at);
Form exchange_form(const GoogleClient& client, std::string_view code, std::string_view verifier,
                   std::string_view redirect);
Form refresh_form(const GoogleClient& client, std::string_view refresh_token);

// One page of the primary calendar's events over [from, to); `page_token` from the second page on.
std::string events_url(const Endpoints& at, std::int64_t from, std::int64_t to,
                       const std::optional<std::string>& page_token);

struct Page {
    std::vector<CalendarEvent> events;  // the entries that count as meetings
    std::optional<std::string> next_page_token;
};
// None when the body is not an events list.
std::optional<Page> read_page(std::string_view body);

}  // namespace quorvel::calendar::google
