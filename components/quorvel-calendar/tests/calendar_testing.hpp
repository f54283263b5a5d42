#pragma once
// Made-up client registrations in the providers' forms, and ID tokens for the token answers.
#include <string>
#include <string_view>

#include "quorvel/calendar/http.hpp"
#include "quorvel/core/base64.hpp"

namespace quorvel::calendar::testing {

inline constexpr std::string_view kGoogleId =
    "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
inline constexpr std::string_view kGoogleSecret = "GOCSPX-abcdefghijklmnopqrstuvwx_-12";
inline constexpr std::string_view kMicrosoftId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

inline CalendarConfig test_config() {
    return CalendarConfig{GoogleClient{std::string(kGoogleId), std::string(kGoogleSecret)},
                          MicrosoftClient{std::string(kMicrosoftId)}};
}

// "header.payload.signature" with the payload JSON in base64url.
inline std::string id_token(std::string_view payload_json) {
    return "eyJhbGciOiJSUzI1NiJ9." + core::base64url_encode(payload_json) + ".c2ln";
}

}  // namespace quorvel::calendar::testing
