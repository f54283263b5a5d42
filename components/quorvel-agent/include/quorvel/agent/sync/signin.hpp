#pragma once
// Sign-in by e-mail link: the account service mails a link, and the agent polls until it was
// opened, the request ran out, or the user gave up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/agent/base/services.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/platform/http.hpp"

namespace quorvel::agent {

// Sign-in requests get a shorter bound than the other services.
inline constexpr std::chrono::milliseconds kSigninTimeout{15000};

// The ticket of a started sign-in: its request id (never empty) and expiry (Unix ms, 0 when
// the service gave none). `Issuer`, `SigninProgress` and `SigninPoll` live with
// the other service interfaces of State.
using SigninTicket = SigninRequest;

// The account service over HTTPS. Keeps no state between calls.
class SigninClient final : public Issuer {
  public:
    SigninClient(std::string_view base_url, std::shared_ptr<platform::HttpClient> http,
                 std::chrono::milliseconds timeout = kSigninTimeout);

    core::Res<SigninTicket> request(std::string_view address) override;
    core::Res<SigninPoll> poll(std::string_view request_id) override;
    // Always present: the base address + "/v1/portal?account=" + the encoded id.
    std::string portal_link(std::string_view account_id) const override;

    const std::string& base_url() const noexcept { return base_; }

  private:
    std::string base_;
    std::shared_ptr<platform::HttpClient> http_;
    std::chrono::milliseconds timeout_;
};

namespace signin {

bool looks_like_email(std::string_view text);
// Bytes other than ASCII letters, digits and "-._~" become "%XX".
std::string encode_query_value(std::string_view text);
// The sentence for a request that got no answer or a status of 400 or above.
std::string error_from_response(const platform::HttpResult& failed);

}  // namespace signin
}  // namespace quorvel::agent
