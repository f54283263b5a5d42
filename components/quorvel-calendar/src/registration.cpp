// The OAuth client registration of this build. The values come from the build's configuration
// (see CMakeLists.txt) and are empty unless a build was given them: such a build cannot connect
// calendars and says so.
#include <string_view>

#include "quorvel/calendar/http.hpp"

namespace quorvel::calendar {

CalendarConfig built_in_config() {
    constexpr std::string_view google_id = QUORVEL_GOOGLE_CLIENT_ID;
    constexpr std::string_view google_secret = QUORVEL_GOOGLE_CLIENT_SECRET;
    constexpr std::string_view microsoft_id = QUORVEL_MICROSOFT_CLIENT_ID;
    CalendarConfig config;
    // Google's id and secret go together.
    if (!google_id.empty() && !google_secret.empty()) {
        config.google = GoogleClient{std::string(google_id), std::string(google_secret)};
    }
    if (!microsoft_id.empty()) config.microsoft = MicrosoftClient{std::string(microsoft_id)};
    return config;
}

}  // namespace quorvel::calendar
