#pragma once
// The agent's one door to the portal: the interface State holds, its errors and the records that
// cross it. Every call is a blocking HTTPS request, made on a blocking worker.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/online.hpp"
#include "quorvel/platform/http.hpp"

namespace quorvel::agent {

// What went wrong with a portal call; its display is a sentence for the user.
class PortalError {
  public:
    enum class Kind : std::uint8_t { Revoked = 0, Busy = 1, Refused = 2, Unavailable = 3 };

    static PortalError revoked() { return PortalError(Kind::Revoked, {}); }
    static PortalError busy() { return PortalError(Kind::Busy, {}); }
    static PortalError refused(std::string text) {
        return PortalError(Kind::Refused, std::move(text));
    }
    static PortalError unavailable(std::string text) {
        return PortalError(Kind::Unavailable, std::move(text));
    }

    // The status mapping of every request: none for an answer below 400.
    static std::optional<PortalError> from_response(const platform::HttpResult& outcome);

    Kind kind() const noexcept { return kind_; }
    std::string display() const;

    friend bool operator==(const PortalError&, const PortalError&) = default;

  private:
    PortalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T = void>
using PortalResult = core::Result<T, PortalError>;

// The one conversion to the general error: the display sentence, with Revoked as Denied,
// Refused as InvalidArgument and the rest as Unavailable.
core::Error to_core(const PortalError& e);

// The answer to a batch of entries. The send round uses only `rejected` and `full`.
struct Accepted {
    std::uint32_t accepted = 0;
    std::uint32_t deleted = 0;
    std::vector<std::string> rejected;  // ids the portal did not take
    bool full = false;                  // the account holds the most hours the portal keeps
    friend bool operator==(const Accepted&, const Accepted&) = default;
};

// One entry as the portal is sent it.
struct LiveEntry {
    std::string id;
    std::optional<std::string> project_id;
    std::optional<std::string> stage;
    std::optional<std::string> description;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t duration_seconds = 0;
    std::string timezone;
    std::int64_t updated_at = 0;
};
struct DeletedEntry {
    std::string id;
    std::int64_t updated_at = 0;
};
using PortalEntry = std::variant<LiveEntry, DeletedEntry>;

struct UnfiledDay {
    std::string day;  // "YYYY-MM-DD", local
    std::int64_t seconds = 0;
    friend bool operator==(const UnfiledDay&, const UnfiledDay&) = default;
};

// The operations in the order of the interface's table.
class Portal {
  public:
    virtual ~Portal() = default;
    virtual PortalResult<std::string> connect(std::string_view account_id) = 0;
    virtual PortalResult<> send_projects(std::string_view token,
                                         std::span<const db::OnlineProject> projects) = 0;
    virtual PortalResult<Accepted> send_entries(std::string_view token,
                                                std::span<const PortalEntry> entries) = 0;
    virtual PortalResult<> send_unfiled(std::string_view token,
                                        std::span<const UnfiledDay> days) = 0;
    virtual PortalResult<> disconnect(std::string_view token) = 0;
    virtual PortalResult<> delete_hours(std::string_view token) = 0;
    virtual std::string portal_url() const = 0;
    virtual PortalResult<> put_rules(std::string_view token, const core::json::Value& document) = 0;
    virtual PortalResult<> delete_rules(std::string_view token) = 0;
    virtual PortalResult<std::vector<core::json::Value>> rule_changes(std::string_view token) = 0;
    virtual PortalResult<> report_rule_results(std::string_view token,
                                               std::span<const core::json::Value> results) = 0;
};

}  // namespace quorvel::agent
