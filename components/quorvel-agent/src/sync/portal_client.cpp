// The portal over HTTPS: paths, bodies, the status mapping and the readers of its answers.
#include <limits>
#include <utility>

#include "quorvel/agent/sync/portal_client.hpp"

namespace quorvel::agent {

using core::json::Value;

namespace {

constexpr std::string_view kUnreadable = "Quorvel portal answered with something unreadable.";
constexpr std::string_view kNotConnected = "Quorvel portal did not connect this computer.";
constexpr std::string_view kBadToken =
    "This computer is not connected to the portal. Switch Quorvel portal off and on again.";

// Used when an answer arrives with a success status but cannot be parsed or read into the expected
// shape.
core::Failure<PortalError> unreadable() {
    return core::fail(PortalError::unavailable(std::string(kUnreadable)));
}

// A header value must stay one line: a token holding a line break is never sent.
bool fits_a_header(std::string_view token) {
    return token.find_first_of("\r\n") == std::string_view::npos;
}

// Takes only a JSON integer from 0 to the largest uint32. A float, a string, a negative number or
// anything larger makes the whole answer unreadable.
std::optional<std::uint32_t> read_count(const Value& v) {
    if (!v.is_number_integer()) return std::nullopt;
    const auto n = core::json::to_int64(v);
    if (!n || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// A JSON null counts as an empty list. Anything other than an array, or any element that is not a
// string, gives none.
std::optional<std::vector<std::string>> read_ids(const Value& v) {
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return std::nullopt;
    for (const auto& id : v) {
        if (!id.is_string()) return std::nullopt;
        out.push_back(id.get<std::string>());
    }
    return out;
}

// An absent value goes out as JSON null rather than as a missing key.
Value text_or_null(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

}  // namespace

namespace handlers {

std::string bearer_header(std::string_view token) {
    return "Bearer " + std::string(token);
}

}  // namespace handlers

// Revoked and Busy always show fixed wording; Refused and Unavailable show the text they were made
// with.
std::string PortalError::display() const {
    switch (kind_) {
        case Kind::Revoked:
            return "Quorvel portal no longer has this computer connected.";
        case Kind::Busy:
            return "Quorvel asked it to wait a minute. The rest goes on the next send.";
        case Kind::Refused:
        case Kind::Unavailable:
            break;
    }
    return text_;
}

// Revoked maps to Denied and Refused to InvalidArgument; Busy and Unavailable both map to
// Unavailable. Each keeps its display text.
core::Error to_core(const PortalError& e) {
    using Code = core::Error::Code;
    switch (e.kind()) {
        case PortalError::Kind::Revoked:
            return {Code::Denied, e.display()};
        case PortalError::Kind::Refused:
            return {Code::InvalidArgument, e.display()};
        case PortalError::Kind::Busy:
        case PortalError::Kind::Unavailable:
            break;
    }
    return {Code::Unavailable, e.display()};
}

// A failed transport is Unavailable, and any status below 400 is no error at all. 400, 403, 404
// and 413 are refusals that use the body's "error" text when there is one; 401 is Revoked and 429
// is Busy. 503 also prefers the body's text. Any other status of 400 or more, such as 502, becomes
// "not answering (502)".
std::optional<PortalError> PortalError::from_response(const platform::HttpResult& outcome) {
    if (!outcome.ok()) {
        return unavailable("could not reach Quorvel. Check your internet connection.");
    }
    const int status = outcome->status;
    if (status < 400) return std::nullopt;
    switch (status) {
        case 400:
        case 403:
        case 404:
        case 413:
            return refused(
                online::error_text(outcome->body).value_or("Quorvel portal refused that."));
        case 401:
            return revoked();
        case 429:
            return busy();
        case 503:
            return unavailable(
                online::error_text(outcome->body).value_or("Quorvel portal is not open yet."));
        default:
            break;
    }
    return unavailable("Quorvel portal is not answering (" + std::to_string(status) +
                       "). Try again shortly.");
}

PortalClient::PortalClient(std::string_view base_url, std::shared_ptr<platform::HttpClient> http,
                           std::chrono::milliseconds timeout)
    : base_(base_url), http_(std::move(http)), timeout_(timeout) {
    while (!base_.empty() && base_.back() == '/')
        base_.pop_back();
}

// Every request asks for JSON. The Authorization header is added only when a token is given, and a
// token holding a line break is refused before anything is sent. Content-Type is added only with a
// body. from_response turns transport failures and error statuses into PortalError, so callers get
// a response only for a status below 400.
PortalResult<platform::HttpResponse> PortalClient::exchange(std::string_view method,
                                                            std::string_view path,
                                                            std::optional<std::string_view> token,
                                                            std::optional<Value> body) {
    platform::HttpRequest req;
    req.method = std::string(method);
    req.url = base_ + std::string(path);
    req.timeout = timeout_;
    req.headers.push_back({"Accept", "application/json"});
    if (token) {
        if (!fits_a_header(*token))
            return core::fail(PortalError::unavailable(std::string(kBadToken)));
        req.headers.push_back({"Authorization", handlers::bearer_header(*token)});
    }
    if (body) {
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = core::json::dump(*body);
    }
    auto outcome = http_->send(req);
    if (auto failed = PortalError::from_response(outcome)) return core::fail(std::move(*failed));
    return std::move(outcome).value();
}

// The only call made without a token. Non-JSON is unreadable, and JSON without a string
// "deviceToken" is "did not connect". Only the prefix is checked here; online::connect checks the
// length.
PortalResult<std::string> PortalClient::connect(std::string_view account_id) {
    auto answer = exchange("POST", "/v1/hours/connect", std::nullopt,
                           Value{{"accountId", std::string(account_id)}});
    if (!answer) return core::propagate(answer);
    auto parsed = core::json::parse(answer->body);
    if (!parsed) return unreadable();
    const auto it = parsed->is_object() ? parsed->find("deviceToken") : parsed->end();
    if (it == parsed->end() || !it->is_string()) {
        return core::fail(PortalError::unavailable(std::string(kNotConnected)));
    }
    std::string token = it->get<std::string>();
    if (!token.starts_with(kDeviceTokenPrefix)) {
        return core::fail(PortalError::unavailable(std::string(kNotConnected)));
    }
    return token;
}

// The fields and their order match online::projects_hash, so the hash changes exactly when this
// body would.
PortalResult<> PortalClient::send_projects(std::string_view token,
                                           std::span<const db::OnlineProject> projects) {
    Value list = Value::array();
    for (const auto& p : projects) {
        list.push_back(Value{{"id", p.id},
                             {"name", p.name},
                             {"client", text_or_null(p.client)},
                             {"colorIndex", p.color_index},
                             {"billable", p.billable != 0}});
    }
    auto answer =
        exchange("PUT", "/v1/hours/projects", token, Value{{"projects", std::move(list)}});
    if (!answer) return core::propagate(answer);
    return {};
}

// The answer must read as Accepted through read_accepted, or the batch counts as unreadable even
// though the portal took it.
PortalResult<Accepted> PortalClient::send_entries(std::string_view token,
                                                  std::span<const PortalEntry> entries) {
    Value list = Value::array();
    for (const auto& e : entries)
        list.push_back(online::entry_json(e));
    auto answer = exchange("PUT", "/v1/hours/entries", token, Value{{"entries", std::move(list)}});
    if (!answer) return core::propagate(answer);
    auto parsed = core::json::parse(answer->body);
    if (!parsed) return unreadable();
    auto accepted = online::read_accepted(*parsed);
    if (!accepted) return unreadable();
    return std::move(*accepted);
}

PortalResult<> PortalClient::send_unfiled(std::string_view token,
                                          std::span<const UnfiledDay> days) {
    Value list = Value::array();
    for (const auto& d : days)
        list.push_back(Value{{"day", d.day}, {"seconds", d.seconds}});
    auto answer = exchange("PUT", "/v1/hours/unfiled", token, Value{{"days", std::move(list)}});
    if (!answer) return core::propagate(answer);
    return {};
}

PortalResult<> PortalClient::disconnect(std::string_view token) {
    auto answer = exchange("DELETE", "/v1/hours/connect", token, std::nullopt);
    if (!answer) return core::propagate(answer);
    return {};
}

PortalResult<> PortalClient::delete_hours(std::string_view token) {
    auto answer = exchange("DELETE", "/v1/hours", token, std::nullopt);
    if (!answer) return core::propagate(answer);
    return {};
}

// See page_address; only the host changes.
std::string PortalClient::portal_url() const {
    return online::page_address(base_);
}

// The rules document goes wrapped under "copy".
PortalResult<> PortalClient::put_rules(std::string_view token, const Value& document) {
    auto answer = exchange("PUT", "/v1/hours/rules", token, Value{{"copy", document}});
    if (!answer) return core::propagate(answer);
    return {};
}

PortalResult<> PortalClient::delete_rules(std::string_view token) {
    auto answer = exchange("DELETE", "/v1/hours/rules", token, std::nullopt);
    if (!answer) return core::propagate(answer);
    return {};
}

// Non-JSON is unreadable, but a missing or non-array "changes" gives an empty list and not an
// error.
PortalResult<std::vector<Value>> PortalClient::rule_changes(std::string_view token) {
    auto answer = exchange("GET", "/v1/hours/rules/changes", token, std::nullopt);
    if (!answer) return core::propagate(answer);
    auto parsed = core::json::parse(answer->body);
    if (!parsed) return unreadable();
    std::vector<Value> out;
    if (parsed->is_object()) {
        const auto it = parsed->find("changes");
        if (it != parsed->end() && it->is_array()) out.assign(it->begin(), it->end());
    }
    return out;
}

PortalResult<> PortalClient::report_rule_results(std::string_view token,
                                                 std::span<const Value> results) {
    Value list = Value::array();
    for (const auto& r : results)
        list.push_back(r);
    auto answer =
        exchange("POST", "/v1/hours/rules/changes", token, Value{{"results", std::move(list)}});
    if (!answer) return core::propagate(answer);
    return {};
}

namespace online {

std::optional<std::string> error_text(std::string_view body) {
    auto parsed = core::json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto it = parsed->find("error");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts two shapes. An array must hold exactly four items: accepted count, deleted count,
// rejected ids and the full flag, as in [3, 1, ["a"], false]. In an object each key is optional
// and keeps out's value when missing, but a key that is present with the wrong type makes the
// whole answer unreadable.
std::optional<Accepted> read_accepted(const Value& value) {
    Accepted out;
    if (value.is_array()) {
        if (value.size() != 4) return std::nullopt;
        const auto accepted = read_count(value[0]);
        const auto deleted = read_count(value[1]);
        auto rejected = read_ids(value[2]);
        if (!accepted || !deleted || !rejected || !value[3].is_boolean()) return std::nullopt;
        return Accepted{*accepted, *deleted, std::move(*rejected), value[3].get<bool>()};
    }
    if (!value.is_object()) return std::nullopt;
    for (const auto& [name, field] :
         {std::pair{"accepted", &out.accepted}, std::pair{"deleted", &out.deleted}}) {
        const auto it = value.find(name);
        if (it == value.end()) continue;
        const auto n = read_count(*it);
        if (!n) return std::nullopt;
        *field = *n;
    }
    if (const auto it = value.find("rejected"); it != value.end()) {
        auto ids = read_ids(*it);
        if (!ids) return std::nullopt;
        out.rejected = std::move(*ids);
    }
    if (const auto it = value.find("full"); it != value.end()) {
        if (!it->is_boolean()) return std::nullopt;
        out.full = it->get<bool>();
    }
    return out;
}

Value entry_json(const PortalEntry& entry) {
    // A deleted entry sends only the flag, its id and its change time.
    if (const auto* gone = std::get_if<DeletedEntry>(&entry)) {
        return Value{{"deleted", true}, {"id", gone->id}, {"updatedAt", gone->updated_at}};
    }
    const auto& e = std::get<LiveEntry>(entry);
    // Absent optional fields go out as null.
    return Value{{"description", text_or_null(e.description)},
                 {"durationSeconds", e.duration_seconds},
                 {"endedAt", e.ended_at},
                 {"id", e.id},
                 {"projectId", text_or_null(e.project_id)},
                 {"stage", text_or_null(e.stage)},
                 {"startedAt", e.started_at},
                 {"timezone", e.timezone},
                 {"updatedAt", e.updated_at}};
}

std::string page_address(std::string_view base_url) {
    const auto split = base_url.find("://");
    if (split == std::string_view::npos) return std::string(base_url);
    const std::string_view rest = base_url.substr(split + 3);
    if (!rest.starts_with("api.")) return std::string(base_url);
    return std::string(base_url.substr(0, split)) + "://portal." + std::string(rest.substr(4));
}

}  // namespace online
}  // namespace quorvel::agent
