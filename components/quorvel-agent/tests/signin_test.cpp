// Sign-in by e-mail link against the loopback fake of the account service.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quorvel/agent/sync/signin.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::agent::SigninClient;
using quorvel::agent::SigninProgress;
using quorvel::platform::HttpResponse;
using quorvel::platform::HttpResult;
using quorvel::platform::make_http_client;
using quorvel::platform::testing::HttpFake;
using quorvel::platform::testing::Reply;
namespace signin = quorvel::agent::signin;

// Returned before any request is sent, for an address that does not pass looks_like_email.
constexpr const char* kNotAnEmail = "that does not look like an email address";
// Given for timeouts and hang-ups alike, in both request and poll.
constexpr const char* kUnreachable = "could not reach Quorvel. Check your internet connection.";

// Each test gets its own loopback fake; the client's base is given with a trailing slash and a 3 s
// timeout.
class SigninTest : public ::testing::Test {
  protected:
    HttpFake fake;
    // The trailing slash is dropped: PortalLinkOnTheBaseAddress expects base_url() to equal the
    // fake's address without it.
    SigninClient client{fake.base_url() + "/", make_http_client(), 3s};
};

// Surrounding whitespace is trimmed and more than one @ is accepted. The domain needs a dot, must
// not start or end with one, and may hold no space or the non-ASCII bytes below.
TEST(SigninEmail, AddressCheck) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"a@b.co", true},
        {"  ann@example.org\t", true},
        {"a@b@c.de", true},
        {"x.y+tag@mail.b.co", true},
        {"", false},
        {"ann", false},
        {"@b.co", false},
        {"a@bco", false},
        {"a@.b.co", false},
        {"a@b.co.", false},
        {"a b@c.de", false},
        {"a@b\xC2\xA0.de", false},
        {"a@b.c\xE3\x80\x80o", false},
        {"a@", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signin::looks_like_email(c.text), c.ok) << c.text;
}

// Only letters, digits and -._~ pass unchanged; every other byte, including each byte of a
// multibyte character, becomes % and two uppercase hex digits.
TEST(SigninEmail, QueryValueEncoding) {
    EXPECT_EQ(signin::encode_query_value("Az09-._~"), "Az09-._~");
    EXPECT_EQ(signin::encode_query_value("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(signin::encode_query_value("é&=+?#%"), "%C3%A9%26%3D%2B%3F%23%25");
    EXPECT_EQ(signin::encode_query_value(""), "");
}

// A transport failure gives kUnreachable. A 400 or 429 passes on a string error field, or
// otherwise gives a fixed refusal. Any other status is named in the sentence, whatever its body.
TEST(SigninErrors, SentencesForFailedRequests) {
    auto answer = [](int status, std::string body) -> HttpResult {
        HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    const HttpResult none = quorvel::core::fail(
        quorvel::platform::HttpError(quorvel::platform::HttpError::Kind::TimedOut, "x"));
    EXPECT_EQ(signin::error_from_response(none), kUnreachable);
    EXPECT_EQ(signin::error_from_response(answer(400, R"({"error":"too many links"})")),
              "too many links");
    EXPECT_EQ(signin::error_from_response(answer(429, R"({"error":"slow down"})")), "slow down");
    for (const char* body :
         {"", "{broken", R"({"error":5})", R"(["error"])", R"({"message":"x"})"}) {
        EXPECT_EQ(signin::error_from_response(answer(400, body)), "that address was refused")
            << body;
        EXPECT_EQ(signin::error_from_response(answer(429, body)), "that address was refused")
            << body;
    }
    EXPECT_EQ(signin::error_from_response(answer(401, R"({"error":"nope"})")),
              "the sign-in service is not answering (401). Try again shortly.");
    EXPECT_EQ(signin::error_from_response(answer(503, "")),
              "the sign-in service is not answering (503). Try again shortly.");
}

// The address is trimmed before it is sent, and the body holds only the email field.
TEST_F(SigninTest, RequestSendsTheTrimmedAddressAndReadsTheTicket) {
    fake.on("POST", "/v1/signin/request",
            Reply::json(200, R"({"requestId":"req-1","expiresAt":1767225600000})"));
    auto ticket = client.request("  ann@example.org \n");
    ASSERT_TRUE(ticket.ok()) << ticket.error().text();
    EXPECT_EQ(ticket->request_id, "req-1");
    EXPECT_EQ(ticket->expires_at, 1767225600000);

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"email":"ann@example.org"})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

// Every address here fails the local check, so the fake records no request at all.
TEST_F(SigninTest, RefusedAddressSendsNothing) {
    for (const char* address : {"a@bco", "a@.b.co", "a@b.co.", "@b.co", "a b@c.de"}) {
        auto ticket = client.request(address);
        ASSERT_FALSE(ticket.ok()) << address;
        EXPECT_EQ(ticket.error().text(), kNotAnEmail);
    }
    EXPECT_TRUE(fake.requests().empty());
}

// expiresAt is kept only if it is an integer that fits in int64; a fraction, text or 2^64 - 1
// gives 0, while -5 passes through. requestId must be a non-empty string.
TEST_F(SigninTest, RequestAnswerReading) {
    const struct {
        const char* body;
        const char* id;
        std::int64_t expires;
    } good[] = {
        {R"({"requestId":"r"})", "r", 0},
        {R"({"requestId":"r","expiresAt":1.5})", "r", 0},
        {R"({"requestId":"r","expiresAt":"12"})", "r", 0},
        {R"({"requestId":"r","expiresAt":18446744073709551615})", "r", 0},
        {R"({"requestId":"r","expiresAt":-5})", "r", -5},
    };
    for (const auto& c : good) {
        fake.on("POST", "/v1/signin/request", Reply::json(200, c.body));
        auto ticket = client.request("a@b.co");
        ASSERT_TRUE(ticket.ok()) << c.body;
        EXPECT_EQ(ticket->request_id, c.id);
        EXPECT_EQ(ticket->expires_at, c.expires) << c.body;
    }
    for (const char* body : {R"({"requestId":""})", R"({"requestId":7})", "{}", "[]"}) {
        fake.on("POST", "/v1/signin/request", Reply::json(200, body));
        auto ticket = client.request("a@b.co");
        ASSERT_FALSE(ticket.ok()) << body;
        EXPECT_EQ(ticket.error().text(), "the sign-in service did not start a sign-in");
    }
    // Bodies that are not JSON fail with a different, non-empty sentence from a JSON answer that
    // lacks the id.
    for (const char* body : {"", "{broken", "<html>"}) {
        fake.on("POST", "/v1/signin/request", Reply::text(200, body));
        auto ticket = client.request("a@b.co");
        ASSERT_FALSE(ticket.ok()) << body;
        EXPECT_NE(ticket.error().text(), "the sign-in service did not start a sign-in");
        EXPECT_FALSE(ticket.error().text().empty());
    }
}

TEST_F(SigninTest, FailedRequestsGiveTheirSentences) {
    fake.on("POST", "/v1/signin/request", Reply::json(400, R"({"error":"too many links"})"));
    EXPECT_EQ(client.request("a@b.co").error().text(), "too many links");
    fake.on("POST", "/v1/signin/request", Reply::json(401, "{}"));
    EXPECT_EQ(client.request("a@b.co").error().text(),
              "the sign-in service is not answering (401). Try again shortly.");
    // Poll shares request's status handling, so a 429 with no error field gives the same refusal
    // sentence.
    fake.on("GET", "/v1/signin/poll", Reply::json(429, "{}"));
    EXPECT_EQ(client.poll("r").error().text(), "that address was refused");

    // A client with a 500 ms timeout keeps the stalled reply from holding the test for the full 3
    // s.
    SigninClient quick{fake.base_url() + "/", make_http_client(), 500ms};
    fake.on("GET", "/v1/signin/poll", Reply::stall());
    EXPECT_EQ(quick.poll("r").error().text(), kUnreachable);
    fake.on("POST", "/v1/signin/request", Reply::hang_up());
    EXPECT_EQ(client.request("a@b.co").error().text(), kUnreachable);
}

// Only "expired" stands apart among these; a missing, unknown or non-text progress reads as
// Pending, and none of them carries an account.
TEST_F(SigninTest, PollReadsProgress) {
    const struct {
        const char* body;
        SigninProgress progress;
    } cases[] = {
        {R"({"progress":"pending"})", SigninProgress::Pending},
        {"{}", SigninProgress::Pending},
        {R"({"progress":3})", SigninProgress::Pending},
        {R"({"progress":"opened"})", SigninProgress::Pending},
        {R"({"progress":"expired"})", SigninProgress::Expired},
    };
    for (const auto& c : cases) {
        fake.on("GET", "/v1/signin/poll", Reply::json(200, c.body));
        auto poll = client.poll("r");
        ASSERT_TRUE(poll.ok()) << c.body;
        EXPECT_EQ(poll->progress, c.progress) << c.body;
        EXPECT_FALSE(poll->account.has_value());
    }
    // "complete" without an account object that has both accountId and email is an error, as is a
    // body that is not JSON.
    for (const char* body :
         {R"({"progress":"complete"})", R"({"progress":"complete","account":{"accountId":"a"}})",
          R"({"progress":"complete","account":"a"})", "not json"}) {
        fake.on("GET", "/v1/signin/poll", Reply::json(200, body));
        auto poll = client.poll("r");
        ASSERT_FALSE(poll.ok()) << body;
        EXPECT_FALSE(poll.error().text().empty());
    }
}

TEST_F(SigninTest, ExchangeFromRequestToCompleteWithTheIdEncoded) {
    fake.on("POST", "/v1/signin/request", Reply::json(200, R"({"requestId":"r 1/é"})"));
    fake.on("GET", "/v1/signin/poll", Reply::json(200, R"({"progress":"pending"})"));
    // then queues a second reply after the first, so the first poll sees pending and the second
    // sees complete.
    fake.then("GET", "/v1/signin/poll",
              Reply::json(200, R"({"progress":"complete","account":{"accountId":"acc-9",)"
                               R"("email":"ann@example.org"}})"));

    auto ticket = client.request("ann@example.org");
    ASSERT_TRUE(ticket.ok());
    auto first = client.poll(ticket->request_id);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->progress, SigninProgress::Pending);
    auto second = client.poll(ticket->request_id);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(second->progress, SigninProgress::Complete);
    ASSERT_TRUE(second->account.has_value());
    EXPECT_EQ(second->account->account_id, "acc-9");
    EXPECT_EQ(second->account->email, "ann@example.org");

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 3u);
    // seen[1] is the first poll; its requestId is percent-encoded in the query and decodes back to
    // the id the service gave.
    EXPECT_EQ(seen[1].query, "requestId=r%201%2F%C3%A9");
    EXPECT_EQ(seen[1].param("requestId"), "r 1/é");
}

TEST_F(SigninTest, PortalLinkOnTheBaseAddress) {
    EXPECT_EQ(client.base_url(), fake.base_url());
    EXPECT_EQ(client.portal_link("a b/é"), fake.base_url() + "/v1/portal?account=a%20b%2F%C3%A9");
    // The built-in API address from a default ServiceAddresses is used with the constructor that
    // takes no timeout.
    const std::string api = quorvel::agent::ServiceAddresses{}.api;
    SigninClient built_in{api, make_http_client()};
    EXPECT_EQ(built_in.portal_link("x"), api + "/v1/portal?account=x");
}

}  // namespace
