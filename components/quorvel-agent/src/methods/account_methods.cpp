// Sign-in by e-mail link, carried into the agent's signed-in account.
#include <memory>
#include <optional>
#include <string>

#include "methods.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

// The sign-in connection, taken out of State so no lock is held during its HTTP calls.
std::shared_ptr<Issuer> issuer_of(State& state) {
    return state.signin.issuer.get();
}

// Builds the status answer: without a signed-in account, email and portalUrl are null and status
// is signedOut; otherwise the portal link is fetched through the issuer for the account's id.
Value account_status(State& state) {
    const std::optional<SignedInAccount> account = state.account();
    if (!account) return Value{{"email", nullptr}, {"portalUrl", nullptr}, {"status", "signedOut"}};
    const std::string link = issuer_of(state)->portal_link(account->account_id);
    return Value{{"email", account->email}, {"portalUrl", link}, {"status", "signedIn"}};
}

// Pending, and any value outside the listed cases, falls through to "pending".
std::string_view progress_name(SigninProgress progress) {
    switch (progress) {
        case SigninProgress::Complete:
            return "complete";
        case SigninProgress::Expired:
            return "expired";
        case SigninProgress::Pending:
            break;
    }
    return "pending";
}

core::Res<Value> account_state(State& state, const Request&, const Day&) {
    return account_status(state);
}

core::Res<Value> account_request_link(State& state, const Request& request, const Day&) {
    // A missing email becomes an empty string and is passed to the issuer as it is.
    const std::string email = text_param(request.params, "email").value_or("");
    auto ticket = issuer_of(state)->request(email);
    if (!ticket) return core::propagate(ticket);
    return Value{{"expiresAt", ticket->expires_at}, {"requestId", ticket->request_id}};
}

core::Res<Value> account_poll_sign_in(State& state, const Request& request, const Day&) {
    const std::string request_id = text_param(request.params, "requestId").value_or("");
    auto poll = issuer_of(state)->poll(request_id);
    if (!poll) return core::propagate(poll);
    // The account is stored only when the poll reports Complete and carries an account. Pending or
    // Expired polls leave the signed-in account unchanged, and the answer still reports the
    // current status.
    if (poll->progress == SigninProgress::Complete && poll->account) {
        if (auto set = state.set_account(poll->account); !set) return core::propagate(set);
    }
    return Value{{"account", account_status(state)}, {"progress", progress_name(poll->progress)}};
}

core::Res<Value> account_sign_out(State& state, const Request&, const Day&) {
    // The account is cleared before the status is built, so a successful call answers signedOut.
    if (auto set = state.set_account(std::nullopt); !set) return core::propagate(set);
    return account_status(state);
}

}  // namespace

const std::vector<Method>& account_methods() {
    // account.state runs Inline; the three methods that call the issuer or change the account run
    // Outside.
    static const std::vector<Method> methods = {
        {"account.state", account_state, Runs::Inline},
        {"account.requestLink", account_request_link, Runs::Outside},
        {"account.pollSignIn", account_poll_sign_in, Runs::Outside},
        {"account.signOut", account_sign_out, Runs::Outside},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
