// The OAuth half of the provider client: addresses, token requests, the grant reader and the
// error sentences, against the scripted fake.
#include "quorvel/calendar/http.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "calendar_testing.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace {

using namespace quorvel::calendar;
using quorvel::calendar::testing::id_token;
using quorvel::calendar::testing::test_config;
using Kind = CalendarError::Kind;
using quorvel::platform::HttpError;
using quorvel::platform::HttpResponse;
using quorvel::platform::HttpResult;
using quorvel::platform::make_http_client;
using quorvel::platform::testing::HttpFake;
using quorvel::platform::testing::Reply;

// A fixed now makes expiries exact: expires_at is kNow plus expires_in seconds less a 60 s margin,
// so 3600 s gives kNow + 3,540,000 ms.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Parsing is exact and case-sensitive, with no trimming and no aliases. provider_id gives the
// lower-case wire name and display_name the capitalised one used in sentences.
TEST(CalendarProvider, NamesAndParsing) {
    EXPECT_EQ(parse_provider("google"), Provider::Google);
    EXPECT_EQ(parse_provider("microsoft"), Provider::Microsoft);
    for (const char* other : {"Google", "MICROSOFT", "", " google", "outlook"})
        EXPECT_FALSE(parse_provider(other).has_value()) << other;
    EXPECT_EQ(provider_id(Provider::Microsoft), "microsoft");
    EXPECT_EQ(display_name(Provider::Google), "Google");
}

// Holds for a build given no registration values: both ids are then empty, and built_in_config
// leaves both clients unset.
TEST(CalendarProvider, DefaultBuildHasNoRegistration) {
    const auto config = built_in_config();
    EXPECT_FALSE(config.google.has_value());
    EXPECT_FALSE(config.microsoft.has_value());
}

// Each provider's parameters come in a fixed order, so the whole address can be compared as one
// string. Scopes are joined with "+", and the "~" of the state goes out as %7E, as in form_encode.
// Google adds offline access with forced consent, while Microsoft uses the common tenant, query
// response mode and account selection.
TEST(CalendarOAuth, AuthorisationAddressesInTheirFixedOrder) {
    const CalendarClient client(test_config(), make_http_client(),
                                Endpoints{.google_accounts = "https://accounts.google.com",
                                          .microsoft_login = "https://login.microsoftonline.com"});
    EXPECT_EQ(
        client.authorize_url(Provider::Google, "http://127.0.0.1:53682", "CHAL", "st~1").value(),
        "https://accounts.google.com/o/oauth2/v2/auth?client_id=123456789012-"
        "abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com&redirect_uri=http%3A%2F%"
        "2F127.0.0.1%3A53682&response_type=code&scope=openid+email+https%3A%2F%2Fwww."
        "googleapis.com%2Fauth%2Fcalendar.events.readonly&code_challenge=CHAL&code_"
        "challenge_method=S256&state=st%7E1&access_type=offline&prompt=consent");
    EXPECT_EQ(
        client.authorize_url(Provider::Microsoft, "http://localhost:53682", "CHAL", "st").value(),
        "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=0f1e2d3c-"
        "4b5a-6978-8796-a5b4c3d2e1f0&response_type=code&redirect_uri=http%3A%2F%"
        "2Flocalhost%3A53682&response_mode=query&scope=offline_access+openid+email+"
        "Calendars.Read&state=st&code_challenge=CHAL&code_challenge_method=S256&prompt="
        "select_account");
}

TEST(CalendarOAuth, FormEncoding) {
    // Letters, digits and "*-._" pass through unchanged.
    EXPECT_EQ(form_encode("Az09*-._"), "Az09*-._");
    // A space becomes "+", and every other byte is percent-encoded on its own, so é becomes its
    // two UTF-8 bytes %C3%A9.
    EXPECT_EQ(form_encode("a b~c/d:é"), "a+b%7Ec%2Fd%3A%C3%A9");
    // The pair form joins name=value with "&", encodes names too, and keeps an empty value as
    // "c=".
    EXPECT_EQ(form_encode({{"a b", "1&2"}, {"c", ""}}), "a+b=1%262&c=");
}

// Only Microsoft is registered. Each Google call returns NotConfigured before touching the
// network, which the empty request log confirms.
TEST(CalendarOAuth, NotConfiguredSendsNothing) {
    HttpFake fake;
    CalendarConfig only_microsoft;
    only_microsoft.microsoft = MicrosoftClient{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"};
    const CalendarClient client(only_microsoft, make_http_client(),
                                Endpoints::all_at(fake.base_url()));
    EXPECT_FALSE(client.is_configured(Provider::Google));
    EXPECT_TRUE(client.is_configured(Provider::Microsoft));
    const CalendarError expected(Kind::NotConfigured,
                                 "This version of Quorvel cannot connect Google calendars yet.");
    EXPECT_EQ(client.authorize_url(Provider::Google, "r", "c", "s").error(), expected);
    EXPECT_EQ(client.exchange_code(Provider::Google, "c", "v", "r").error(), expected);
    EXPECT_EQ(client.refresh(Provider::Google, "t").error(), expected);
    EXPECT_TRUE(fake.requests().empty());
}

// The manual clock goes to the client, so grants from exchanges and refreshes get expiries that
// can be compared exactly.
class CalendarTokens : public ::testing::Test {
  protected:
    HttpFake fake;
    quorvel::core::ManualClock clock{kNow};
    CalendarClient client{test_config(), make_http_client(), Endpoints::all_at(fake.base_url()),
                          clock};
};

// Google's token endpoint is "/token" on the fake. The email in the ID token's payload becomes the
// grant's address.
TEST_F(CalendarTokens, GoogleCodeExchange) {
    fake.on("POST", "/token",
            Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,)"
                             R"("token_type":"Bearer","id_token":")" +
                                 id_token(R"({"email":"ann@example.org"})") + "\"}"));
    const auto grant =
        client.exchange_code(Provider::Google, "4/code 1", "verif", "http://127.0.0.1:5000");
    ASSERT_TRUE(grant.ok()) << grant.error().message();
    EXPECT_EQ(grant->access_token, "at-1");
    EXPECT_EQ(grant->refresh_token, "rt-1");
    // 3600 s less the 60 s margin is 3,540 s, or 3,540,000 ms.
    EXPECT_EQ(grant->expires_at, kNow + 3'540'000);
    EXPECT_EQ(grant->address, "ann@example.org");

    const auto sent = fake.requests().at(0);
    EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
    // Google's body sends code, client_id, client_secret, redirect_uri, grant_type and
    // code_verifier in that order. The code "4/code 1" goes out as 4%2Fcode+1.
    EXPECT_EQ(sent.body,
              "code=4%2Fcode+1&client_id=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps."
              "googleusercontent.com&client_secret=GOCSPX-abcdefghijklmnopqrstuvwx_-12&redirect_"
              "uri=http%3A%2F%2F127.0.0.1%3A5000&grant_type=authorization_code&code_verifier="
              "verif");
}

// The answer holds only an access token, so the grant has no refresh token and takes the default
// hour less the margin. Both Microsoft bodies carry client_id and scope but no client_secret.
TEST_F(CalendarTokens, MicrosoftBodiesCarryNoSecret) {
    fake.on("POST", "/common/oauth2/v2.0/token", Reply::json(200, R"({"access_token":"at-2"})"));
    const auto refreshed = client.refresh(Provider::Microsoft, "rt/2");
    ASSERT_TRUE(refreshed.ok());
    EXPECT_FALSE(refreshed->refresh_token.has_value());
    EXPECT_EQ(refreshed->expires_at, kNow + 3'540'000);
    ASSERT_TRUE(client.exchange_code(Provider::Microsoft, "c", "v", "http://localhost:1").ok());

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body,
              "client_id=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0&refresh_token=rt%2F2&grant_type="
              "refresh_token&scope=offline_access+openid+email+Calendars.Read");
    EXPECT_EQ(sent[1].body,
              "client_id=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0&code=c&redirect_uri=http%3A%2F%"
              "2Flocalhost%3A1&grant_type=authorization_code&code_verifier=v&scope=offline_"
              "access+openid+email+Calendars.Read");
}

// The OAuth code from a 400 body is put in parentheses in the Reconnect sentence. A 200 answer
// that is not JSON is Unreadable rather than a success.
TEST_F(CalendarTokens, FailuresBecomeSentences) {
    fake.on("POST", "/token", Reply::json(400, R"({"error":"invalid_grant"})"));
    EXPECT_EQ(client.refresh(Provider::Google, "old").error(),
              CalendarError(Kind::Reconnect,
                            "Google no longer lets Quorvel read this calendar "
                            "(invalid_grant). Connect it again."));
    fake.on("POST", "/common/oauth2/v2.0/token", Reply::text(200, "<html>"));
    EXPECT_EQ(client.refresh(Provider::Microsoft, "old").error(),
              CalendarError(Kind::Unreadable, "the sign-in answer could not be read"));
}

// The lifetime is expires_in less 60 s, but never less than 60 s from now, so 30, 0 and −5 all
// give kNow + 60,000. An absent or null expires_in means 3600 s. A huge value is first clamped to
// ten years (315,360,000 s). An empty refresh_token counts as none, and unknown members such as
// scope are ignored.
TEST(CalendarGrant, ExpiryAndRefreshToken) {
    const struct {
        const char* body;
        std::int64_t expires_at;
        std::optional<std::string> refresh;
    } cases[] = {
        {R"({"access_token":"a","expires_in":3600})", kNow + 3'540'000, std::nullopt},
        {R"({"access_token":"a","expires_in":30})", kNow + 60'000, std::nullopt},
        {R"({"access_token":"a","expires_in":0})", kNow + 60'000, std::nullopt},
        {R"({"access_token":"a","expires_in":-5})", kNow + 60'000, std::nullopt},
        {R"({"access_token":"a"})", kNow + 3'540'000, std::nullopt},
        {R"({"access_token":"a","expires_in":null,"refresh_token":null})", kNow + 3'540'000,
         std::nullopt},
        // Clamped to ten years: no overflow.
        {R"({"access_token":"a","expires_in":9223372036854775807})",
         kNow + 315'360'000'000 - 60'000, std::nullopt},
        {R"({"access_token":"a","refresh_token":""})", kNow + 3'540'000, std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","scope":"x"})", kNow + 3'540'000, "r"},
    };
    for (const auto& c : cases) {
        const auto g = read_grant(c.body, kNow);
        ASSERT_TRUE(g.ok()) << c.body;
        EXPECT_EQ(g->access_token, "a");
        EXPECT_EQ(g->expires_at, c.expires_at) << c.body;
        EXPECT_EQ(g->refresh_token, c.refresh) << c.body;
    }
}

// Besides non-JSON, non-objects and a missing access_token, any wrong type fails. expires_in must
// be an integer that fits in int64: 3600.5 and 2^64−1 fail, while INT64_MAX above is accepted and
// clamped. An id_token that is not a string fails the grant.
TEST(CalendarGrant, UnreadableAnswers) {
    for (const char* body :
         {"", "not json", "[]", R"({"refresh_token":"r"})", R"({"access_token":5})",
          R"({"access_token":"a","expires_in":3600.5})",
          R"({"access_token":"a","expires_in":18446744073709551615})",
          R"({"access_token":"a","expires_in":"3600"})",
          R"({"access_token":"a","refresh_token":7})", R"({"access_token":"a","id_token":1})"}) {
        const auto g = read_grant(body, kNow);
        ASSERT_FALSE(g.ok()) << body;
        EXPECT_EQ(g.error(),
                  CalendarError(Kind::Unreadable, "the sign-in answer could not be read"))
            << body;
    }
}

// The claims are tried in the order email, preferred_username, upn, and an email that is not a
// string is skipped. The payload part decodes in either base64 alphabet, and also when it is the
// last part with nothing after it. A bad length, a stray character, no dot at all, non-JSON, a
// non-object or no claim yields no address.
TEST(CalendarGrant, AddressFromTheIdToken) {
    // A payload whose base64url form holds "-" and "_", also sent in the other alphabet.
    const std::string payload = R"({"email":"ä>>?~~~@x.org"})";
    std::string url_form = quorvel::core::base64url_encode(payload);
    ASSERT_NE(url_form.find_first_of("-_"), std::string::npos);
    std::string standard = url_form;
    // Turns '-' into '+' and '_' into '/', giving the standard-alphabet text for the same bytes.
    for (char& c : standard)
        c = c == '-' ? '+' : c == '_' ? '/' : c;

    const struct {
        std::string token;
        std::optional<std::string> address;
    } cases[] = {
        {id_token(R"({"email":"ann@example.org","upn":"u"})"), "ann@example.org"},
        {id_token(R"({"preferred_username":"p@x.org","upn":"u@x.org"})"), "p@x.org"},
        {id_token(R"({"email":5,"upn":"u@x.org"})"), "u@x.org"},
        {"h." + url_form + ".s", "ä>>?~~~@x.org"},
        {"h." + standard + ".s", "ä>>?~~~@x.org"},
        {"h." + quorvel::core::base64url_encode(payload, true), "ä>>?~~~@x.org"},
        {"h.AAAAA.s", std::nullopt},  // 4n+1 characters
        {"h.e30*.s", std::nullopt},   // a character of neither alphabet
        {"no-dots-at-all", std::nullopt},
        {id_token("not json"), std::nullopt},
        {id_token(R"(["email"])"), std::nullopt},
        {id_token(R"({"sub":"1"})"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(id_token_address(c.token), c.address) << c.token;

    // A token that yields no address never fails the grant.
    const auto g = read_grant(R"({"access_token":"a","id_token":"x"})", kNow);
    ASSERT_TRUE(g.ok());
    EXPECT_FALSE(g->address.has_value());
}

// 401, 403 and an invalid_grant code mean Reconnect, even in a 503. The code comes from a string
// "error" or from the "status" or "code" inside an "error" object. A Microsoft 404 with a JSON
// code is a refusal; without one it is Temporary with the status. 429 and 503 mean busy, and
// unreadable bytes fall back to the status sentence.
TEST(CalendarErrors, StatusAndCodeMapping) {
    const struct {
        Provider provider;
        int status;
        const char* body;
        Kind kind;
        const char* message;
    } cases[] = {
        {Provider::Google, 400, R"({"error":"invalid_grant"})", Kind::Reconnect,
         "Google no longer lets Quorvel read this calendar (invalid_grant). Connect it again."},
        {Provider::Google, 401, "", Kind::Reconnect,
         "Google no longer lets Quorvel read this calendar. Connect it again."},
        {Provider::Google, 403, R"({"error":{"code":403,"status":"PERMISSION_DENIED"}})",
         Kind::Reconnect,
         "Google no longer lets Quorvel read this calendar (PERMISSION_DENIED). Connect it "
         "again."},
        {Provider::Microsoft, 404, R"({"error":{"code":"ErrorItemNotFound","message":"m"}})",
         Kind::Reconnect, "Microsoft refused the request (ErrorItemNotFound)."},
        {Provider::Microsoft, 404, "<html><body>gone</body></html>", Kind::Temporary,
         "Microsoft answered with an error (404)."},
        {Provider::Google, 503, R"({"error":"backendError"})", Kind::Temporary,
         "Google is busy. Quorvel will try again shortly."},
        {Provider::Microsoft, 503, R"({"error":"invalid_grant"})", Kind::Reconnect,
         "Microsoft no longer lets Quorvel read this calendar (invalid_grant). Connect it "
         "again."},
        {Provider::Microsoft, 429, "", Kind::Temporary,
         "Microsoft is busy. Quorvel will try again shortly."},
        {Provider::Google, 418, "\xff\xfe", Kind::Temporary,
         "Google answered with an error (418)."},
    };
    for (const auto& c : cases) {
        // A raw HttpResponse is built directly, so http_error is checked without any fake or
        // network.
        const HttpResult answer = HttpResponse{c.status, {}, c.body};
        EXPECT_EQ(http_error(c.provider, answer), CalendarError(c.kind, c.message)) << c.body;
    }
}

// A transport failure, here a timeout, becomes a Temporary "could not reach" sentence. The
// transport's detail goes only to a DEBUG log line, not into the message.
TEST(CalendarErrors, NothingAnswered) {
    quorvel::core::testing::LogCapture logs;
    const HttpResult failed = quorvel::core::fail(HttpError(HttpError::Kind::TimedOut, "slow"));
    EXPECT_EQ(
        http_error(Provider::Google, failed),
        CalendarError(Kind::Temporary, "Could not reach Google. Check the internet connection."));
    EXPECT_TRUE(logs.has("DEBUG quorvel_calendar::http: calendar transport failure"));
}

// The milliseconds are floored to whole seconds, so −1 ms gives one second before the epoch and
// −1,500 ms gives two. INT64_MAX and INT64_MIN fall back to the epoch text, while the last
// millisecond with a four-digit year still prints.
TEST(CalendarTimes, WireTexts) {
    EXPECT_EQ(rfc3339_utc(1'715'000'000'999), "2024-05-06T12:53:20Z");
    EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(rfc3339_utc(-1'500), "1969-12-31T23:59:58Z");
    EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339_utc(INT64_MAX), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339_utc(INT64_MIN), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339_utc(253'402'300'799'999), "9999-12-31T23:59:59Z");

    // Parsing needs seconds, an upper-case "T" and valid calendar fields, so 30 February and hour
    // 24 fail. After the seconds, a fraction and trailing "Z" letters are skipped, but an offset
    // is refused. A time with no zone is taken as UTC.
    const std::int64_t second = 1'715'000'000'000;
    const struct {
        const char* text;
        std::optional<std::int64_t> at;
    } cases[] = {
        {"2024-05-06T12:53:20.1234567", second},
        {"2024-05-06T12:53:20.1234567Z", second},
        {"2024-05-06T12:53:20ZZ", second},
        {"2024-05-06T12:53:20", second},
        {"2024-05-06T12:53", std::nullopt},
        {"2024-05-06 12:53:20", std::nullopt},
        {"2024-05-06t12:53:20", std::nullopt},
        {"2024-02-30T12:53:20", std::nullopt},
        {"2024-05-06T24:00:00", std::nullopt},
        {"2024-05-06T12:53:20+02:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_provider_time(c.text), c.at) << c.text;
}

}  // namespace
