#pragma once
// The portal over HTTPS, on the shared HTTP client.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/agent/base/portal.hpp"
#include "quorvel/platform/http.hpp"

namespace quorvel::agent {

// Every device token the portal issues begins with this.
inline constexpr std::string_view kDeviceTokenPrefix = "qvd_";

// Holds no mutable state: several blocking workers may call it at once.
class PortalClient final : public Portal {
  public:
    // Trailing "/" characters of the base are dropped. The connect time-out is the HTTP
    // client's; `timeout` bounds each whole request.
    PortalClient(std::string_view base_url, std::shared_ptr<platform::HttpClient> http,
                 std::chrono::milliseconds timeout = platform::kHttpRequestTimeout);

    PortalResult<std::string> connect(std::string_view account_id) override;
    PortalResult<> send_projects(std::string_view token,
                                 std::span<const db::OnlineProject> projects) override;
    PortalResult<Accepted> send_entries(std::string_view token,
                                        std::span<const PortalEntry> entries) override;
    PortalResult<> send_unfiled(std::string_view token, std::span<const UnfiledDay> days) override;
    PortalResult<> disconnect(std::string_view token) override;
    PortalResult<> delete_hours(std::string_view token) override;
    std::string portal_url() const override;
    PortalResult<> put_rules(std::string_view token, const core::json::Value& document) override;
    PortalResult<> delete_rules(std::string_view token) override;
    PortalResult<std::vector<core::json::Value>> rule_changes(std::string_view token) override;
    PortalResult<> report_rule_results(std::string_view token,
                                       std::span<const core::json::Value> results) override;

    const std::string& base_url() const noexcept { return base_; }

  private:
    // The answer of a request that passed the status mapping.
    PortalResult<platform::HttpResponse> exchange(std::string_view method, std::string_view path,
                                                  std::optional<std::string_view> token,
                                                  std::optional<core::json::Value> body);

    std::string base_;
    std::shared_ptr<platform::HttpClient> http_;
    std::chrono::milliseconds timeout_;
};

namespace online {

// The text member `error` of a JSON object body (empty included); none otherwise.
std::optional<std::string> error_text(std::string_view body);
// An object with optional members, or an array of the four values in order; none when the
// value is neither.
std::optional<Accepted> read_accepted(const core::json::Value& value);
// The wire form of one entry.
core::json::Value entry_json(const PortalEntry& entry);
// The page address for the user: "api." at the start of the host becomes "portal.".
std::string page_address(std::string_view base_url);

}  // namespace online

namespace handlers {
// "Bearer " and the token: the authorisation header of the portal's requests.
std::string bearer_header(std::string_view token);
}  // namespace handlers

}  // namespace quorvel::agent
