#pragma once
// Microsoft's wire forms: the authorisation address, the token bodies and the calendar view.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/calendar/http.hpp"

namespace quorvel::calendar::microsoft {

using Form = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kScope = "offline_access openid email Calendars.Read";

std::string authorize_url(const Endpoints& at, const MicrosoftClient& client,
                          std::string_view redirect, std::string_view challenge,
                          std::string_view state);
std::string token_url(const Endpoints& at);
Form exchange_form(const MicrosoftClient& client, std::string_view code, std::string_view verifier,
                   std::string_view redirect);
Form refresh_form(const MicrosoftClient& client, std::string_view refresh_token);

// The first page of the calendar view over [from, to).
std::string view_url(const Endpoints& at, std::int64_t from, std::int64_t to);
// Whether a next-page link may be followed with the bearer token: it must lie on the configured
// Graph host, under the same scheme and port (https in production).
bool is_graph_link(const Endpoints& at, std::string_view link);

struct Page {
    std::vector<CalendarEvent> events;  // the entries that count as meetings
    std::optional<std::string> next_link;
};
// None when the body is not a calendar view.
std::optional<Page> read_page(std::string_view body);

}  // namespace quorvel::calendar::microsoft
