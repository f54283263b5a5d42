#pragma once
// The outside services State holds as shared, replaceable objects, and the placeholders it
// starts with. A placeholder refuses every call; it never reports a success it did not have.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/agent/portal.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/vorna/client.hpp"

namespace quorvel::agent {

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
using OfflineVorna = ::quorvel::vorna::OfflineVorna;

enum class CalendarKind : std::uint8_t { Google = 0, Microsoft = 1 };

class CalendarProvider {
  public:
    virtual ~CalendarProvider() = default;
    virtual bool is_configured(CalendarKind kind) const = 0;
};

class LocalIssuer final : public Issuer {
  public:
    core::Res<SigninRequest> request(std::string_view) override {
        return core::fail(core::Error(kText));
    }
    core::Res<SigninPoll> poll(std::string_view) override { return core::fail(core::Error(kText)); }
    std::string portal_link(std::string_view) const override { return {}; }

  private:
    static constexpr const char* kText =
        "Signing in to Quorvel is not available in this agent yet.";
};

class NoCalendars final : public CalendarProvider {
  public:
    bool is_configured(CalendarKind) const override { return false; }
};

}  // namespace quorvel::agent
