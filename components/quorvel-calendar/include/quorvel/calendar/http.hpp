#pragma once
// The calendar provider client: OAuth 2.0 (authorisation code with PKCE, refresh tokens) and the
// event reading of Google and Microsoft, through the one HTTP client. Tokens are never kept
// here: callers hold them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/core/clock.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/platform/http.hpp"

namespace quorvel::calendar {

enum class Provider : std::uint8_t { Google = 0, Microsoft = 1 };

inline constexpr Provider kProviders[] = {Provider::Google, Provider::Microsoft};

// "google" / "microsoft": stored and logged.
std::string_view provider_id(Provider p);
// "Google" / "Microsoft": in sentences.
std::string_view display_name(Provider p);
// Exactly "google" or "microsoft"; anything else is no provider.
std::optional<Provider> parse_provider(std::string_view text);

struct GoogleClient {
    std::string client_id;
    std::string client_secret;
};
struct MicrosoftClient {
    std::string client_id;  // Microsoft requests never carry a secret
};

// The agent's client registration at each provider; an absent one is not configured.
struct CalendarConfig {
    std::optional<GoogleClient> google;
    std::optional<MicrosoftClient> microsoft;
};

// The registration compiled into this build (empty unless the build was given one).
CalendarConfig built_in_config();

// The base addresses of the providers' hosts, without a trailing slash. The agent's table of
// service addresses holds the providers' own https hosts; tests point them at the loopback fake.
struct Endpoints {
    std::string google_accounts;  // authorisation
    std::string google_oauth;     // token
    std::string google_api;       // calendar
    std::string microsoft_login;
    std::string microsoft_graph;

    // Every address set to `base` (a test's fake server).
    static Endpoints all_at(const std::string& base);
};

// What the agent keeps of a token answer.
struct Grant {
    std::string access_token;
    std::optional<std::string> refresh_token;  // absent when missing or empty
    std::int64_t expires_at = 0;               // Unix ms, at least 60 s early
    std::optional<std::string> address;        // from the ID token
};

// One timed meeting: end after start, at most 12 hours long.
struct CalendarEvent {
    std::string id;
    std::string title;  // never empty
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

class CalendarError {
  public:
    enum class Kind : std::uint8_t {
        Reconnect = 0,      // the provider no longer accepts this sign-in
        Temporary = 1,      // nothing answered, busy, or an error that may pass
        Unreadable = 2,     // an answer came but could not be read
        NotConfigured = 3,  // no client registration for the provider in this build
    };

    CalendarError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const noexcept { return kind_; }
    // The display form: the sentence alone, stored and shown unchanged.
    const std::string& message() const noexcept { return message_; }
    const std::string& text() const noexcept { return message_; }
    friend bool operator==(const CalendarError&, const CalendarError&) = default;

  private:
    Kind kind_;
    std::string message_;
};

template <class T = void>
using CalResult = core::Result<T, CalendarError>;

// The component's one conversion to the general error: the sentence, with Reconnect as Denied
// and the rest as Unavailable.
core::Error to_core(const CalendarError& e);

// The operations, in the order of the interface's table.
class CalendarProvider {
  public:
    virtual ~CalendarProvider() = default;
    virtual bool is_configured(Provider p) const = 0;
    virtual CalResult<std::string> authorize_url(Provider p, std::string_view redirect,
                                                 std::string_view challenge,
                                                 std::string_view state) const = 0;
    virtual CalResult<Grant> exchange_code(Provider p, std::string_view code,
                                           std::string_view verifier,
                                           std::string_view redirect) const = 0;
    virtual CalResult<Grant> refresh(Provider p, std::string_view refresh_token) const = 0;
    // Meetings overlapping [from, to) (Unix ms), in the provider's order, page after page.
    virtual CalResult<std::vector<CalendarEvent>> list_events(Provider p,
                                                              std::string_view access_token,
                                                              std::int64_t from,
                                                              std::int64_t to) const = 0;
};

// The only implementation: immutable, safe to share between threads.
class CalendarClient final : public CalendarProvider {
  public:
    // `http` must use a 5 s connect time-out and no proxy (the native client does); every
    // request is bounded by 20 s.
    CalendarClient(CalendarConfig config, std::shared_ptr<platform::HttpClient> http,
                   Endpoints endpoints, const core::Clock& clock = core::system_clock());

    bool is_configured(Provider p) const override;
    CalResult<std::string> authorize_url(Provider p, std::string_view redirect,
                                         std::string_view challenge,
                                         std::string_view state) const override;
    CalResult<Grant> exchange_code(Provider p, std::string_view code, std::string_view verifier,
                                   std::string_view redirect) const override;
    CalResult<Grant> refresh(Provider p, std::string_view refresh_token) const override;
    CalResult<std::vector<CalendarEvent>> list_events(Provider p, std::string_view access_token,
                                                      std::int64_t from,
                                                      std::int64_t to) const override;

  private:
    std::optional<CalendarError> not_configured(Provider p) const;
    CalResult<Grant> post_token(Provider p, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& form) const;
    CalResult<std::vector<CalendarEvent>> list_google(std::string_view token, std::int64_t from,
                                                      std::int64_t to) const;
    CalResult<std::vector<CalendarEvent>> list_microsoft(std::string_view token, std::int64_t from,
                                                         std::int64_t to) const;

    CalendarConfig config_;
    std::shared_ptr<platform::HttpClient> http_;
    Endpoints endpoints_;
    const core::Clock& clock_;
};

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as "+", every other
// byte "%XX".
std::string form_encode(std::string_view text);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The `Grant` of a token answer read at `now`.
CalResult<Grant> read_grant(std::string_view body, std::int64_t now);
// The account address in an ID token's payload: "email", "preferred_username" or "upn".
std::optional<std::string> id_token_address(std::string_view id_token);

// A request that got no answer or a status of 400 or above, as the sentence for the user.
CalendarError http_error(Provider p, const platform::HttpResult& failed);

// YYYY-MM-DDTHH:MM:SSZ at whole seconds (towards the past); "1970-01-01T00:00:00Z" outside the
// years -9999 to 9999.
std::string rfc3339_utc(std::int64_t unix_ms);
// Microsoft's UTC times: the fraction and trailing "Z"s dropped, then exactly
// YYYY-MM-DDTHH:MM:SS.
std::optional<std::int64_t> parse_provider_time(std::string_view text);

}  // namespace quorvel::calendar
