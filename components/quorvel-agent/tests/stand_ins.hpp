/*
 * Four test doubles stand in for the Issuer, Portal, VornaApi and CalendarProvider interfaces, and
 * install_stand_ins puts one of each into a State through the set call on its signin, online,
 * vorna and calendar parts. Within each class, every method that returns a result fails through
 * one private helper or constant, so its refusals share one wording and one error kind. Methods
 * that return a plain string answer an empty one instead, and is_configured answers false.
 */
#pragma once
// Service connections for a State built by a test: each refuses every call, so a test that
// reaches one by mistake gets a sentence, never a success it did not have. Start-up installs the
// real clients before anything reads them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/base/portal.hpp"
#include "quorvel/agent/base/services.hpp"
#include "quorvel/agent/base/state.hpp"

namespace quorvel::agent::testing {

namespace cal = ::quorvel::calendar;
namespace vn = ::quorvel::vorna;

class LocalIssuer final : public Issuer {
  public:
    core::Res<SigninRequest> request(std::string_view) override {
        return core::fail(core::Error::unavailable(kText));
    }
    core::Res<SigninPoll> poll(std::string_view) override {
        return core::fail(core::Error::unavailable(kText));
    }
    // An empty link rather than a failure, since this method returns a plain string and has no
    // error to carry.
    std::string portal_link(std::string_view) const override { return {}; }

  private:
    // One text shared by request and poll, so a test can match either refusal by the same words.
    static constexpr const char* kText =
        "Signing in to Quorvel is not available in this agent yet.";
};

class OfflinePortal final : public Portal {
  public:
    PortalResult<std::string> connect(std::string_view) override { return refuse(); }
    PortalResult<> send_projects(std::string_view, std::span<const db::OnlineProject>) override {
        return refuse();
    }
    PortalResult<Accepted> send_entries(std::string_view, std::span<const PortalEntry>) override {
        return refuse();
    }
    PortalResult<> send_unfiled(std::string_view, std::span<const UnfiledDay>) override {
        return refuse();
    }
    PortalResult<> disconnect(std::string_view) override { return refuse(); }
    PortalResult<> delete_hours(std::string_view) override { return refuse(); }
    std::string portal_url() const override { return {}; }
    PortalResult<> put_rules(std::string_view, const core::json::Value&) override {
        return refuse();
    }
    PortalResult<> delete_rules(std::string_view) override { return refuse(); }
    PortalResult<std::vector<core::json::Value>> rule_changes(std::string_view) override {
        return refuse();
    }
    PortalResult<> report_rule_results(std::string_view,
                                       std::span<const core::json::Value>) override {
        return refuse();
    }

  private:
    // Every result-returning portal method returns this whatever its value type, so a
    // core::Failure must convert into each PortalResult used above.
    static core::Failure<PortalError> refuse() {
        return core::fail(
            PortalError::unavailable("Quorvel portal cannot be reached from this agent yet."));
    }
};

class OfflineVorna final : public VornaApi {
  public:
    vn::VResult<std::vector<vn::VornaProject>> projects(std::string_view) override {
        return refuse();
    }
    vn::VResult<vn::PutOutcome> put_line(std::string_view, const vn::VornaEntry&) override {
        return refuse();
    }

  private:
    // The message asks the user to check the connection, although no connection is attempted.
    static core::Failure<vn::VornaError> refuse() {
        return core::fail(vn::VornaError::unavailable(
            "Could not reach Vorna. Check your internet connection and try again."));
    }
};

class NoCalendars final : public CalendarProvider {
  public:
    using Provider = cal::Provider;
    template <class T>
    using CalResult = cal::CalResult<T>;

    // False for every provider, so a caller that checks first sees no calendar as set up.
    bool is_configured(Provider) const override { return false; }
    CalResult<std::string> authorize_url(Provider p, std::string_view, std::string_view,
                                         std::string_view) const override {
        return core::fail(refuse(p));
    }
    CalResult<cal::Grant> exchange_code(Provider p, std::string_view, std::string_view,
                                        std::string_view) const override {
        return core::fail(refuse(p));
    }
    CalResult<cal::Grant> refresh(Provider p, std::string_view) const override {
        return core::fail(refuse(p));
    }
    CalResult<std::vector<cal::CalendarEvent>> list_events(Provider p, std::string_view,
                                                           std::int64_t,
                                                           std::int64_t) const override {
        return core::fail(refuse(p));
    }

  private:
    static cal::CalendarError refuse(Provider p) {
        return cal::CalendarError(cal::CalendarError::Kind::NotConfigured,
                                  "This version of Quorvel cannot connect " +
                                      std::string(cal::display_name(p)) + " calendars yet.");
    }
};

// The four connections State holds, as the stand-ins above.
inline void install_stand_ins(State& state) {
    // Each set replaces whatever that slot held, so a test calls this after State::create to swap
    // in these four connections.
    state.signin.issuer.set(std::make_shared<LocalIssuer>());
    state.online.portal.set(std::make_shared<OfflinePortal>());
    state.vorna.api.set(std::make_shared<OfflineVorna>());
    state.calendar.provider.set(std::make_shared<NoCalendars>());
}

}  // namespace quorvel::agent::testing
