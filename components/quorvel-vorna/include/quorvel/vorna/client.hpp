#pragma once
// Vorna, the outside project-time service: its HTTPS client, the check of a pasted key, the
// records exchanged with it, one outgoing time entry, and every failure as a sentence for the
// user. The key is passed in on every call and never logged.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/result.hpp"
#include "quorvel/platform/http.hpp"

namespace quorvel::vorna {

// The fixed prefix Vorna puts before every API key.
inline constexpr std::string_view kKeyPrefix = "vorna_ak_";
inline constexpr std::size_t kKeyLength = 73;
inline constexpr std::string_view kSource = "quorvel";

struct VornaPhase {
    std::string id;
    std::string name;
    bool billable = false;
    bool archived = false;
    friend bool operator==(const VornaPhase&, const VornaPhase&) = default;
};

struct VornaProject {
    std::string id;
    std::optional<std::string> code;
    std::string name;
    std::optional<std::string> client;
    bool billable = false;
    bool archived = false;
    bool phase_required = false;
    std::vector<VornaPhase> phases;
    friend bool operator==(const VornaProject&, const VornaProject&) = default;
};

// The answer to the project list. Strict: a repeated key, a null where a value is required, a
// value of the wrong type, bytes after the value or nesting deeper than 128 make it unreadable.
struct Envelope {
    std::vector<VornaProject> projects;
    // Why it is unreadable, for the log; never shown to the user.
    static core::Result<Envelope, std::string> read(std::string_view body);
};

enum class KeyProblem : std::uint8_t { Empty, WrongPrefix, WrongLength, NotHex };
std::string to_string(KeyProblem problem);

struct ApiKey {
    // The trimmed key, or why it is not one.
    static core::Result<std::string, KeyProblem> parse(std::string_view text);
};

enum class EntryProblem : std::uint8_t { NotUuid, EndsBeforeStart, NoProject };
std::string to_string(EntryProblem problem);

// One time entry to file; built only by `create`, which keeps its invariants.
struct VornaEntry {
    std::string id;  // goes into the request path, not the body
    std::string project_id;
    std::optional<std::string> phase_id;
    std::string started_at;
    std::string ended_at;
    std::string timezone;
    std::int32_t duration_minutes = 1;
    std::optional<std::string> description;
    std::string source = std::string(kSource);
    bool zone_substituted = false;  // not sent

    static core::Result<VornaEntry, EntryProblem> create(
        std::string_view id, std::string_view project_id,
        const std::optional<std::string>& phase_id, std::int64_t started_ms, std::int64_t ended_ms,
        std::int64_t seconds, std::string_view zone, std::string_view description,
        std::string_view fallback_zone);

    // The compact JSON body, keys in their declared order.
    std::string body() const;
};

class VornaError {
  public:
    enum class Kind : std::uint8_t { KeyRefused, Gone, Refused, RateLimited, Unavailable };

    static VornaError key_refused(std::string m) { return {Kind::KeyRefused, std::move(m), 0}; }
    static VornaError gone(std::string m) { return {Kind::Gone, std::move(m), 0}; }
    static VornaError refused(std::string m) { return {Kind::Refused, std::move(m), 0}; }
    static VornaError rate_limited(std::uint64_t secs) { return {Kind::RateLimited, {}, secs}; }
    static VornaError unavailable(std::string m) { return {Kind::Unavailable, std::move(m), 0}; }
    // "Vorna answered with something Quorvel could not read ({what})."
    static VornaError unreadable(std::string_view what);

    // A status below 400 is passed on; anything else becomes its error.
    static core::Result<platform::HttpResponse, VornaError> from_response(
        platform::HttpResult outcome);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    std::uint64_t retry_after_secs() const noexcept { return retry_after_; }
    // The sentence for the user.
    std::string to_string() const;
    friend bool operator==(const VornaError&, const VornaError&) = default;

  private:
    VornaError(Kind k, std::string m, std::uint64_t secs)
        : kind_(k), message_(std::move(m)), retry_after_(secs) {}
    Kind kind_;
    std::string message_;
    std::uint64_t retry_after_;
};

template <class T>
using VResult = core::Result<T, VornaError>;

// The component's one conversion to the general error: the sentence, with KeyRefused as
// Denied, Gone as NotFound, Refused as InvalidArgument and the rest as Unavailable.
core::Error to_core(const VornaError& e);

struct PutOutcome {
    std::string id;  // Vorna's own entry id
    bool created = false;
    friend bool operator==(const PutOutcome&, const PutOutcome&) = default;
};

// The service as the agent holds it.
class VornaApi {
  public:
    virtual ~VornaApi() = default;
    virtual VResult<std::vector<VornaProject>> projects(std::string_view key) = 0;
    virtual VResult<PutOutcome> put_line(std::string_view key, const VornaEntry& entry) = 0;
};

class VornaClient final : public VornaApi {
  public:
    VornaClient(std::string_view base_url, std::shared_ptr<platform::HttpClient> http,
                std::chrono::milliseconds timeout = platform::kHttpRequestTimeout);

    VResult<std::vector<VornaProject>> projects(std::string_view key) override;
    VResult<PutOutcome> put_line(std::string_view key, const VornaEntry& entry) override;
    const std::string& base_url() const noexcept { return base_; }

  private:
    std::string base_;
    std::shared_ptr<platform::HttpClient> http_;
    std::chrono::milliseconds timeout_;
};

// The text of `error.message` in a JSON error body, else `fallback`.
std::string error_message(std::string_view body, std::string_view fallback);
std::string bearer(std::string_view key);
// "UTC", or a name with a "/" that has no blank and does not start with "/".
bool is_zone_name(std::string_view text);
// "2023-11-14T22:13:20Z"; a time outside the calendar's range gives the epoch.
std::string rfc3339(std::int64_t unix_ms);
// The wait a Retry-After value asks for: 1 to 60 s, 5 when absent or unreadable.
std::uint64_t retry_after_secs(const std::optional<std::string>& header);

}  // namespace quorvel::vorna
