#pragma once
// The outside services State holds as shared, replaceable objects, and the one table of their
// base addresses. Start-up installs each before anything reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/base/portal.hpp"
#include "quorvel/calendar/http.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/vorna/client.hpp"

namespace quorvel::agent {

// Where the outside services live: their base addresses, without a trailing "/". Start-up builds
// every client from the built-in table; a test points the clients at its loopback fake with
// `all_at`.
struct ServiceAddresses {
    std::string api = "https://api.quorvel.app";  // the portal and sign-in
    std::string vorna = "https://api.vorna.app";
    calendar::Endpoints calendars = {
        .google_accounts = "https://accounts.google.com",
        .google_oauth = "https://oauth2.googleapis.com",
        .google_api = "https://www.googleapis.com",
        .microsoft_login = "https://login.microsoftonline.com",
        .microsoft_graph = "https://graph.microsoft.com",
    };

    // Every address set to `base`.
    static ServiceAddresses all_at(const std::string& base) {
        return ServiceAddresses{base, base, calendar::Endpoints::all_at(base)};
    }
};

struct SigninRequest {
    std::string request_id;
    std::int64_t expires_at = 0;
};

struct SignedInAccount {
    std::string account_id;
    std::string email;
    friend bool operator==(const SignedInAccount&, const SignedInAccount&) = default;
};

enum class SigninProgress : std::uint8_t { Pending, Complete, Expired };

struct SigninPoll {
    SigninProgress progress = SigninProgress::Pending;
    std::optional<SignedInAccount> account;  // set when complete
};

// Sign-in by e-mail link.
class Issuer {
  public:
    virtual ~Issuer() = default;
    virtual core::Res<SigninRequest> request(std::string_view email) = 0;
    virtual core::Res<SigninPoll> poll(std::string_view request_id) = 0;
    virtual std::string portal_link(std::string_view account_id) const = 0;
};

// Vorna, the outside project-time service.
using VornaApi = ::quorvel::vorna::VornaApi;

// Calendars: the provider interface of the calendar component.
using CalendarProvider = ::quorvel::calendar::CalendarProvider;

}  // namespace quorvel::agent
