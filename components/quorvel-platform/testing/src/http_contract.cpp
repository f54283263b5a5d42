// The native HTTP client (libcurl or WinHTTP) against the loopback fake.
#include "quorvel/platform/testing/http_contract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quorvel/core/testing/error_text.hpp"

namespace quorvel::platform::testing::contract {
namespace {

using namespace std::chrono_literals;
using core::testing::ErrorText;
using ::testing::HasSubstr;
using ::testing::Not;

// Every request made by get() carries this; the failure tests check that no error text contains
// any of it.
constexpr const char* kSecret = "Bearer sekret-token-1234";

}  // namespace

// Only the url and the authorization header are set; every other field keeps HttpRequest's
// defaults, which the tests that script only GET rely on.
HttpRequest HttpContract::get(const std::string& path) {
    HttpRequest r;
    r.url = fake.base_url() + path;
    r.headers.push_back({"Authorization", kSecret});
    return r;
}

namespace {

// The query must reach the fake percent-encoded, space as %20, "/" as %2F and é as its UTF-8
// bytes; header lookup on the answer must ignore case.
TEST_P(HttpContract, SendsMethodHeadersQueryAndBodyAndReturnsTheAnswer) {
    Reply reply = Reply::json(202, R"({"ok":true})");
    reply.headers.emplace_back("Retry-After", "17");
    fake.on("POST", "/v1/things", reply);

    HttpRequest r;
    r.method = "POST";
    r.url = fake.base_url() + "/v1/things";
    r.query = {{"requestId", "a b/é"}, {"x", "1"}};
    r.headers = {{"Content-Type", "application/json"}, {"X-Extra", "yes"}};
    r.body = R"({"email":"a@b.co"})";
    auto result = client->send(r);

    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->status, 202);
    EXPECT_EQ(result->body, R"({"ok":true})");
    EXPECT_EQ(result->header("retry-after"), "17");
    EXPECT_EQ(result->header("RETRY-AFTER"), "17");

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/things");
    EXPECT_EQ(seen[0].query, "requestId=a%20b%2F%C3%A9&x=1");
    EXPECT_EQ(seen[0].param("requestId"), "a b/é");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("x-extra"), "yes");
    EXPECT_EQ(seen[0].body, R"({"email":"a@b.co"})");
}

// Each case scripts the same path afresh; error statuses, empty bodies and malformed JSON must all
// come back as successful results with the body exactly as sent.
TEST_P(HttpContract, EveryStatusIsAnAnswerWithItsBodyUnread) {
    const struct {
        int status;
        const char* body;
    } cases[] = {{200, R"({"a":1})"},
                 {201, "{broken"},
                 {204, ""},
                 {400, R"({"error":"no"})"},
                 {401, ""},
                 {404, "gone"},
                 {429, "slow"},
                 {500, "<html>"},
                 {503, ""}};
    for (const auto& c : cases) {
        fake.on("GET", "/s", Reply::text(c.status, c.body));
        auto result = client->send(get("/s"));
        ASSERT_TRUE(result.ok()) << c.status << ": " << result.error().display();
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body) << c.status;
    }
}

// The loop also covers PATCH; each must reach the fake with its own method and body.
TEST_P(HttpContract, PutAndDeleteKeepTheirMethodAndBody) {
    for (const char* method : {"PUT", "PATCH", "DELETE"}) {
        fake.on(method, "/m", Reply::json(200, "{}"));
        HttpRequest r = get("/m");
        r.method = method;
        r.body = std::string("body of ") + method;
        auto result = client->send(r);
        ASSERT_TRUE(result.ok()) << method;
        EXPECT_EQ(result->status, 200) << method;
        EXPECT_EQ(fake.requests().back().method, method);
        EXPECT_EQ(fake.requests().back().body, r.body);
    }
}

// stall() stays silent until the fake stops, so only the 300 ms time-out can end the send, and its
// error must not leak the secret.
TEST_P(HttpContract, AStallPastTheTimeOutIsTimedOut) {
    fake.on("GET", "/slow", Reply::stall());
    HttpRequest r = get("/slow");
    r.timeout = 300ms;
    auto result = client->send(r);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), HttpError::Kind::TimedOut) << result.error().display();
    EXPECT_THAT(result, ErrorText(Not(HasSubstr("sekret"))));
}

TEST_P(HttpContract, ClosingWithoutAnAnswerIsBroken) {
    fake.on("GET", "/bye", Reply::hang_up());
    auto result = client->send(get("/bye"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), HttpError::Kind::Broken);
    EXPECT_THAT(result, ErrorText(Not(HasSubstr("sekret"))));
}

// A body of exactly 16777216 bytes is accepted; one byte more must fail as TooLarge with that
// exact text.
TEST_P(HttpContract, AnAnswerLongerThanSixteenMebibytesIsRefused) {
    ASSERT_EQ(kHttpMaxBody, 16u * 1024 * 1024);
    fake.on("GET", "/full", Reply::text(200, std::string(kHttpMaxBody, 'a')));
    auto full = client->send(get("/full"));
    ASSERT_TRUE(full.ok()) << full.error().display();
    EXPECT_EQ(full->body.size(), kHttpMaxBody);

    fake.on("GET", "/over", Reply::text(200, std::string(kHttpMaxBody + 1, 'a')));
    auto over = client->send(get("/over"));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind(), HttpError::Kind::TooLarge);
    EXPECT_EQ(over.error().display(), "answer too large: the body is longer than 16777216 bytes");
}

// The scoped fake closes its port when it goes, so the request finds nothing listening.
TEST_P(HttpContract, NothingListeningIsUnreachable) {
    std::string url;
    {
        HttpFake gone;
        url = gone.base_url() + "/x";
    }
    HttpRequest r = get("/");
    r.url = url;
    auto result = client->send(r);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), HttpError::Kind::Unreachable);
}

// A request with no scheme and an empty url must also be refused as InvalidUrl.
TEST_P(HttpContract, OnlyHttpAndHttpsUrlsAreSent) {
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x", ""}) {
        HttpRequest r = get("/");
        r.url = url;
        auto result = client->send(r);
        ASSERT_FALSE(result.ok()) << url;
        EXPECT_EQ(result.error().kind(), HttpError::Kind::InvalidUrl) << url;
    }
}

// A chain /hop/N -> /hop/N-1 -> ... -> /hop/0, which answers 200.
void chain(HttpFake& fake, int length) {
    // Odd hops answer 301 and even hops 302, so any chain of two or more mixes both; chain(fake,
    // 6) scripts /hop/6 down to /hop/1 plus /hop/0.
    for (int i = 1; i <= length; ++i) {
        fake.on("GET", "/hop/" + std::to_string(i),
                Reply::redirect(i % 2 == 0 ? 302 : 301, "/hop/" + std::to_string(i - 1)));
    }
    fake.on("GET", "/hop/0", Reply::json(200, R"({"end":true})"));
}

TEST_P(HttpContract, FiveRedirectsAreFollowedAndTheSixthRefused) {
    chain(fake, 6);
    // From /hop/5 it takes five redirects to reach /hop/0; from /hop/6 it would take six, so that
    // send must fail before asking /hop/0, leaving its count at 1.
    auto five = client->send(get("/hop/5"));
    ASSERT_TRUE(five.ok()) << five.error().display();
    EXPECT_EQ(five->status, 200);
    EXPECT_EQ(five->body, R"({"end":true})");
    EXPECT_EQ(fake.count("GET", "/hop/0"), 1u);

    auto six = client->send(get("/hop/6"));
    ASSERT_FALSE(six.ok());
    EXPECT_EQ(six.error().kind(), HttpError::Kind::TooManyRedirects);
    EXPECT_EQ(fake.count("GET", "/hop/0"), 1u);
}

// A 303 must turn the POST into a GET without a body, while a 307 must resend the POST with its
// body; the second send reuses r, still a POST carrying "payload".
TEST_P(HttpContract, SeeOtherTurnsAPostIntoAGetAndTemporaryRedirectKeepsIt) {
    fake.on("POST", "/see", Reply::redirect(303, "/result"));
    fake.on("GET", "/result", Reply::json(200, "{}"));
    fake.on("POST", "/temp", Reply::redirect(307, "/again"));
    fake.on("POST", "/again", Reply::json(201, "{}"));

    HttpRequest r = get("/see");
    r.method = "POST";
    r.body = "payload";
    auto see = client->send(r);
    ASSERT_TRUE(see.ok());
    EXPECT_EQ(see->status, 200);
    EXPECT_EQ(fake.requests().back().method, "GET");
    EXPECT_EQ(fake.requests().back().body, "");

    r.url = fake.base_url() + "/temp";
    auto temp = client->send(r);
    ASSERT_TRUE(temp.ok());
    EXPECT_EQ(temp->status, 201);
    EXPECT_EQ(fake.requests().back().path, "/again");
    EXPECT_EQ(fake.requests().back().body, "payload");
}

// The target differs from the first fake by port only, and the authorization header must still be
// dropped there while the first fake receives it.
TEST_P(HttpContract, AuthorizationIsNotCarriedToAnotherHost) {
    HttpFake other;
    other.on("GET", "/landing", Reply::json(200, "{}"));
    fake.on("GET", "/away", Reply::redirect(302, other.base_url() + "/landing"));
    auto result = client->send(get("/away"));
    ASSERT_TRUE(result.ok()) << result.error().display();
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("authorization"), std::nullopt);
    EXPECT_EQ(fake.requests()[0].header("authorization"), kSecret);
}

}  // namespace
}  // namespace quorvel::platform::testing::contract
