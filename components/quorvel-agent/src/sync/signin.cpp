/*
 * A client for an email sign-in with a remote service. `request` checks and trims the address,
 * posts it and returns a ticket holding the request id and expiry. `poll` asks by that id and
 * reads the answer as complete (with the account), expired or pending. Both calls go through
 * `exchange`, which turns transport failures and statuses of 400 or more into unavailable errors
 * carrying a readable text, and otherwise parses the body as JSON. The constructor strips trailing
 * slashes from the base once, so each path below can be appended with its own leading slash.
 */
#include "quorvel/agent/sync/signin.hpp"

#include "quorvel/core/json.hpp"
#include "quorvel/core/text.hpp"

namespace quorvel::agent {

namespace {

constexpr std::string_view kNotAnEmail = "that does not look like an email address";
constexpr std::string_view kNoSignin = "the sign-in service did not start a sign-in";

// The answer's JSON; a failed exchange as the text a person reads.
core::Res<core::json::Value> exchange(platform::HttpClient& http,
                                      const platform::HttpRequest& req) {
    const auto outcome = http.send(req);
    // `ok()` is tested first so a failed transport never has its status read.
    // `error_from_response` gets the whole outcome, so it can tell "no connection" apart from a
    // refusing status.
    if (!outcome.ok() || outcome->status >= 400) {
        return core::fail(core::Error::unavailable(signin::error_from_response(outcome)));
    }
    auto parsed = core::json::parse(outcome->body);
    if (!parsed.ok()) return core::fail(core::Error::unavailable(parsed.error().text()));
    return std::move(parsed).value();
}

// A text member, or empty when missing or of another type.
std::string text_member(const core::json::Value& v, const char* name) {
    if (!v.is_object()) return {};
    const auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A signed 64-bit member; missing, fractional or out of range counts as 0.
std::int64_t int64_member(const core::json::Value& v, const char* name) {
    if (!v.is_object()) return 0;
    const auto it = v.find(name);
    if (it == v.end()) return 0;
    return core::json::to_int64(*it).value_or(0);
}

core::Res<SignedInAccount> read_account(const core::json::Value& answer) {
    // An answer that is not an object takes the same path as one missing the member, and both give
    // the same error.
    const auto found = answer.is_object() ? answer.find("account") : answer.end();
    if (found == answer.end()) {
        return core::fail(core::Error::unavailable("the sign-in answer has no member account"));
    }
    const auto& account = *found;
    if (!account.is_object()) {
        return core::fail(
            core::Error::unavailable("the member account of the sign-in answer is not an object"));
    }
    SignedInAccount out;
    // Both members are read the same way through pointers into `out`. The first missing or
    // non-text member ends the read, naming that member, so a partly filled account is never
    // returned.
    for (const auto& [name, field] :
         {std::pair{"accountId", &out.account_id}, std::pair{"email", &out.email}}) {
        const auto it = account.find(name);
        if (it == account.end() || !it->is_string()) {
            return core::fail(core::Error::unavailable(
                std::string("the account of the sign-in answer has no text member ") + name));
        }
        *field = it->get<std::string>();
    }
    return out;
}

}  // namespace

SigninClient::SigninClient(std::string_view base_url, std::shared_ptr<platform::HttpClient> http,
                           std::chrono::milliseconds timeout)
    : base_(base_url), http_(std::move(http)), timeout_(timeout) {
    // Every trailing slash is dropped, not just one: a base ending in "//" loses both, so
    // "/v1/..." joins with a single slash.
    while (!base_.empty() && base_.back() == '/')
        base_.pop_back();
}

core::Res<SigninTicket> SigninClient::request(std::string_view address) {
    if (!signin::looks_like_email(address))
        return core::fail(core::Error::invalid_argument(std::string(kNotAnEmail)));

    platform::HttpRequest req;
    req.method = "POST";
    req.url = base_ + "/v1/signin/request";
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    core::json::Value body = core::json::Value::object();
    // `looks_like_email` also trims, so an address with surrounding spaces passes the check and
    // goes out without them.
    body["email"] = std::string(core::text::trim(address));
    req.body = core::json::dump(body);
    req.timeout = timeout_;

    auto answer = exchange(*http_, req);
    if (!answer.ok()) return core::propagate(answer);

    // A missing or unusable expiresAt becomes 0. A missing requestId becomes empty, and that is
    // refused just below.
    SigninTicket ticket{text_member(*answer, "requestId"), int64_member(*answer, "expiresAt")};
    if (ticket.request_id.empty())
        return core::fail(core::Error::unavailable(std::string(kNoSignin)));
    return ticket;
}

core::Res<SigninPoll> SigninClient::poll(std::string_view request_id) {
    platform::HttpRequest req;
    req.method = "GET";
    req.url = base_ + "/v1/signin/poll";
    req.query = {{"requestId", std::string(request_id)}};
    req.headers = {{"Accept", "application/json"}};
    req.timeout = timeout_;

    auto answer = exchange(*http_, req);
    if (!answer.ok()) return core::propagate(answer);

    const std::string progress = text_member(*answer, "progress");
    // Any other progress text, including a missing or non-text member, is read as pending, so a
    // caller keeps polling until complete or expired.
    if (progress == "complete") {
        auto account = read_account(*answer);
        if (!account.ok()) return core::propagate(account);
        return SigninPoll{SigninProgress::Complete, std::move(account).value()};
    }
    if (progress == "expired") return SigninPoll{SigninProgress::Expired, std::nullopt};
    return SigninPoll{SigninProgress::Pending, std::nullopt};
}

std::string SigninClient::portal_link(std::string_view account_id) const {
    // The account id is percent-encoded, so characters such as '&' or '=' cannot split the query.
    return base_ + "/v1/portal?account=" + signin::encode_query_value(account_id);
}

namespace signin {

bool looks_like_email(std::string_view text) {
    const std::string_view t = core::text::trim(text);
    const auto at = t.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view domain = t.substr(at + 1);
    if (domain.find('.') == std::string_view::npos) return false;
    // Here the domain cannot be empty, since it was just found to hold a dot, so `front` and
    // `back` are valid.
    if (domain.front() == '.' || domain.back() == '.') return false;
    std::size_t pos = 0;
    // The scan covers the trimmed text, so only white space inside the address makes it fail.
    while (const auto c = core::text::next_char(t, pos)) {
        if (core::text::is_white_space(*c)) return false;
    }
    return true;
}

std::string encode_query_value(std::string_view text) {
    return platform::http::percent_encode(text);
}

std::string error_from_response(const platform::HttpResult& failed) {
    if (!failed.ok()) return "could not reach Quorvel. Check your internet connection.";
    const int status = failed->status;
    // For 400 and 429, the body's "error" text is shown as it stands when present; otherwise a
    // fixed refusal is returned. Every other status is reported with its number.
    if (status == 400 || status == 429) {
        auto parsed = core::json::parse(failed->body);
        if (parsed.ok() && parsed->is_object()) {
            const auto it = parsed->find("error");
            if (it != parsed->end() && it->is_string()) return it->get<std::string>();
        }
        return "that address was refused";
    }
    return "the sign-in service is not answering (" + std::to_string(status) +
           "). Try again shortly.";
}

}  // namespace signin
}  // namespace quorvel::agent
