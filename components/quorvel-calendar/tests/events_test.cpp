// Reading events: the two wire forms, the meeting rules, paging and the next-page check,
// against the scripted fake.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar_testing.hpp"
#include "quorvel/calendar/http.hpp"
#include "quorvel/calendar/microsoft.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace {

using namespace quorvel::calendar;
using quorvel::calendar::testing::test_config;
using Kind = CalendarError::Kind;
using quorvel::platform::make_http_client;
using quorvel::platform::testing::HttpFake;
using quorvel::platform::testing::RecordedRequest;
using quorvel::platform::testing::Reply;

// kFrom lies 999 ms past a whole second, and the queries below expect only that whole second, so
// sending a time drops the milliseconds instead of rounding up.
constexpr std::int64_t kFrom = 1'715'000'000'999;  // sent as 2024-05-06T12:53:20Z
// kTo is exactly 86,400 s after kFrom's whole second (1,715,086,400 − 1,715,000,000), which is why
// timeMax and endDateTime read one day after the start with the same clock time.
constexpr std::int64_t kTo = 1'715'086'400'000;
// Every expected start and end below is k9 plus a multiple of kHour, so the events' times can be
// checked as simple offsets.
constexpr std::int64_t k9 = 1'714'986'000'000;  // 2024-05-06T09:00:00Z
constexpr std::int64_t kHour = 3'600'000;
// Both paths hang off one base URL, because Endpoints::all_at points every provider endpoint at
// the same fake.
constexpr const char* kGooglePath = "/calendar/v3/calendars/primary/events";
constexpr const char* kGraphPath = "/v1.0/me/calendarView";

// Each test gets a fresh fake and a client aimed only at it, so requests() sees just that test's
// traffic.
class CalendarEvents : public ::testing::Test {
  protected:
    HttpFake fake;
    // fake is declared before client, and members are built in declaration order, so base_url() is
    // ready when the client's endpoints are made.
    CalendarClient client{test_config(), make_http_client(), Endpoints::all_at(fake.base_url())};

    // Every listing uses the bearer "tok" and the same range, which the request checks read back
    // as the authorization header and the query.
    CalResult<std::vector<CalendarEvent>> list(Provider p) {
        return client.list_events(p, "tok", kFrom, kTo);
    }
};

// Of the twelve items only five survive. e2 is cancelled, e3 was declined by the user's own
// attendee entry, e5 is all-day (date form), e7 runs 12 h plus 1 ms, e8 has zero length, e9 ends
// before it starts, and e12's start cannot be parsed. e4 stays because only another attendee
// declined. A bad time skips one event instead of failing the page.
TEST_F(CalendarEvents, GoogleMeetingsAndTheirRequest) {
    fake.on("GET", kGooglePath, Reply::json(200, R"({"items":[
      {"id":"e1","summary":"  Standup  ","start":{"dateTime":"2024-05-06T09:00:00Z"},
       "end":{"dateTime":"2024-05-06T10:00:00Z"},"attendees":[{"email":"x"}]},
      {"id":"e2","status":"cancelled","start":{"dateTime":"2024-05-06T09:00:00Z"},
       "end":{"dateTime":"2024-05-06T10:00:00Z"}},
      {"id":"e3","start":{"dateTime":"2024-05-06T09:00:00Z"},"end":{"dateTime":"2024-05-06T10:00:00Z"},
       "attendees":[{"self":true,"responseStatus":"declined"}]},
      {"id":"e4","start":{"dateTime":"2024-05-06T09:00:00Z"},"end":{"dateTime":"2024-05-06T10:00:00Z"},
       "attendees":[{"responseStatus":"declined"},{"self":true,"responseStatus":"accepted"}]},
      {"id":"e5","summary":"Holiday","start":{"date":"2024-05-06"},"end":{"date":"2024-05-07"}},
      {"id":"e6","start":{"dateTime":"2024-05-06T09:00:00Z"},"end":{"dateTime":"2024-05-06T21:00:00Z"}},
      {"id":"e7","start":{"dateTime":"2024-05-06T09:00:00Z"},"end":{"dateTime":"2024-05-06T21:00:00.001Z"}},
      {"id":"e8","start":{"dateTime":"2024-05-06T09:00:00Z"},"end":{"dateTime":"2024-05-06T09:00:00Z"}},
      {"id":"e9","start":{"dateTime":"2024-05-06T10:00:00Z"},"end":{"dateTime":"2024-05-06T09:00:00Z"}},
      {"id":"e10","summary":"   ","start":{"dateTime":"2024-05-06T11:00:00.250+02:00"},
       "end":{"dateTime":"2024-05-06T12:00:00+02:00"}},
      {"id":"e11","start":{"dateTime":"2024-05-06T09:00:00Z"},"end":{"dateTime":"2024-05-06T09:30:00Z"}},
      {"id":"e12","start":{"dateTime":"yesterday"},"end":{"dateTime":"2024-05-06T09:30:00Z"}}
    ]})"));
    const auto events = list(Provider::Google);
    ASSERT_TRUE(events.ok()) << events.error().message();
    // e10 starts at 11:00:00.250 at +02:00, which is 09:00:00.250 UTC, so its start is k9 + 250:
    // the offset is applied and the milliseconds kept. e6 at exactly 12 h stays while e7 does not,
    // so the 12-hour limit is inclusive. Summaries are trimmed, and a blank or missing one becomes
    // "(No title)".
    const std::vector<CalendarEvent> expected = {
        {"e1", "Standup", k9, k9 + kHour},         {"e4", "(No title)", k9, k9 + kHour},
        {"e6", "(No title)", k9, k9 + 12 * kHour}, {"e10", "(No title)", k9 + 250, k9 + kHour},
        {"e11", "(No title)", k9, k9 + kHour / 2},
    };
    EXPECT_EQ(*events, expected);

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
    // Only the Microsoft request carries a Prefer header, as the next test shows.
    EXPECT_FALSE(sent[0].header("prefer").has_value());
    // The query asks for single events ordered by start, 250 per page, with a fields mask. In the
    // mask, parentheses and commas are percent-encoded, just as the colons of the times become
    // %3A.
    EXPECT_EQ(sent[0].query,
              "timeMin=2024-05-06T12%3A53%3A20Z&timeMax=2024-05-07T12%3A53%3A20Z&singleEvents="
              "true&orderBy=startTime&maxResults=250&fields=items%28id%2Csummary%2Cstatus%"
              "2Cstart%2Cend%2Cattendees%28self%2CresponseStatus%29%29%2CnextPageToken");
}

// m2 is all-day, m3 cancelled, m4 declined and m5 has a time without seconds, so all four are
// dropped. m6's empty responseStatus does not count as declined, so it is kept. m1's seven-digit
// fraction is discarded, which leaves its start at exactly k9.
TEST_F(CalendarEvents, MicrosoftMeetingsAndTheirRequest) {
    fake.on("GET", kGraphPath, Reply::json(200, R"({"value":[
      {"id":"m1","subject":" Review ","start":{"dateTime":"2024-05-06T09:00:00.1234567"},
       "end":{"dateTime":"2024-05-06T10:00:00.0000000Z"},"responseStatus":{"response":"accepted"}},
      {"id":"m2","isAllDay":true,"start":{"dateTime":"2024-05-06T09:00:00"},"end":{"dateTime":"2024-05-06T10:00:00"}},
      {"id":"m3","isCancelled":true,"start":{"dateTime":"2024-05-06T09:00:00"},"end":{"dateTime":"2024-05-06T10:00:00"}},
      {"id":"m4","responseStatus":{"response":"declined"},"start":{"dateTime":"2024-05-06T09:00:00"},
       "end":{"dateTime":"2024-05-06T10:00:00"}},
      {"id":"m5","start":{"dateTime":"2024-05-06T09:00"},"end":{"dateTime":"2024-05-06T10:00:00"}},
      {"id":"m6","start":{"dateTime":"2024-05-06T09:00:00"},"end":{"dateTime":"2024-05-06T21:00:00"},
       "responseStatus":{}}
    ]})"));
    const auto events = list(Provider::Microsoft);
    ASSERT_TRUE(events.ok()) << events.error().message();
    const std::vector<CalendarEvent> expected = {
        {"m1", "Review", k9, k9 + kHour},
        {"m6", "(No title)", k9, k9 + 12 * kHour},
    };
    EXPECT_EQ(*events, expected);

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
    // The Prefer header asks Graph for UTC, which is why zone-less texts such as m2's are read as
    // UTC instead of local time.
    EXPECT_EQ(sent[0].header("prefer"), "outlook.timezone=\"UTC\"");
    // The "$" of the OData parameter names is sent as %24 and the "/" of start/dateTime as %2F.
    EXPECT_EQ(sent[0].query,
              "startDateTime=2024-05-06T12%3A53%3A20Z&endDateTime=2024-05-07T12%3A53%3A20Z&%"
              "24select=id%2Csubject%2Cstart%2Cend%2CisAllDay%2CisCancelled%2CresponseStatus&%"
              "24top=250&%24orderby=start%2FdateTime");
}

// A wrong-typed or missing required member (items not a list, no id, a string "self", a Microsoft
// event without end, a string isAllDay) fails the whole page, unlike the unparseable times above.
// A body that is not JSON at all gets the general sentence instead of the provider's.
TEST_F(CalendarEvents, UnreadablePagesFailTheWholeRange) {
    const struct {
        Provider provider;
        const char* path;
        const char* body;
        const char* message;
    } cases[] = {
        {Provider::Google, kGooglePath, R"({"items":{}})",
         "Google's list of events could not be read"},
        {Provider::Google, kGooglePath, R"({"items":[{"summary":"no id"}]})",
         "Google's list of events could not be read"},
        {Provider::Google, kGooglePath, R"({"items":[{"id":"a","attendees":[{"self":"yes"}]}]})",
         "Google's list of events could not be read"},
        {Provider::Microsoft, kGraphPath,
         R"({"value":[{"id":"m","start":{"dateTime":"2024-05-06T09:00:00"}}]})",
         "Microsoft's list of events could not be read"},
        {Provider::Microsoft, kGraphPath,
         R"({"value":[{"id":"m","isAllDay":"no","start":{"dateTime":"x"},"end":{"dateTime":"x"}}]})",
         "Microsoft's list of events could not be read"},
        {Provider::Microsoft, kGraphPath, "\xff", "the answer could not be read"},
    };
    for (const auto& c : cases) {
        // Each round registers the same route again, so the loop relies on the later on()
        // replacing the earlier reply for that route.
        fake.on("GET", c.path, Reply::json(200, c.body));
        const auto events = list(c.provider);
        ASSERT_FALSE(events.ok()) << c.body;
        EXPECT_EQ(events.error(), CalendarError(Kind::Unreadable, c.message)) << c.body;
    }

    // The third page breaks: nothing of the first two is returned.
    HttpFake paged;
    // This client gets a fake of its own, so the request count checked below holds only this paged
    // run.
    const CalendarClient client2(test_config(), make_http_client(),
                                 Endpoints::all_at(paged.base_url()));
    // The chain runs from no token to "p1", then "p1" to "p2", and "p2" answers with an items
    // value of the wrong type. Two good pages precede the broken third.
    paged.on("GET", kGooglePath, [](const RecordedRequest& r) {
        const auto token = r.param("pageToken");
        if (token == "p2") return Reply::json(200, R"({"items":5})");
        return Reply::json(
            200, std::string(R"({"items":[],"nextPageToken":")") + (token ? "p2" : "p1") + "\"}");
    });
    const auto broken = client2.list_events(Provider::Google, "tok", kFrom, kTo);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), "Google's list of events could not be read");
    // All three pages were fetched before the failure, yet the result holds no events from the
    // first two.
    EXPECT_EQ(paged.count("GET", kGooglePath), 3u);
}

// An event list refused with 401 gets the same Reconnect sentence as a refused token request. The
// empty body supplies no code, so no parenthesis appears.
TEST_F(CalendarEvents, RefusedListUsesTheErrorSentences) {
    fake.on("GET", kGraphPath, Reply::json(401, ""));
    EXPECT_EQ(list(Provider::Microsoft).error(),
              CalendarError(Kind::Reconnect,
                            "Microsoft no longer lets Quorvel read this calendar. Connect it "
                            "again."));
}

// The handler always offers a further page: page n holds event "e<n>" and the token "p<n+1>". Only
// the client's own limit ends the loop, after eight requests.
TEST_F(CalendarEvents, PagingStopsAfterEightPages) {
    quorvel::core::testing::LogCapture logs;
    fake.on("GET", kGooglePath, [](const RecordedRequest& r) {
        // The first request has no pageToken and counts as "p0". substr(1) drops the "p" so that
        // stoi sees only the number.
        const std::string n = r.param("pageToken").value_or("p0").substr(1);
        const int next = std::stoi(n) + 1;
        return Reply::json(200, R"({"items":[{"id":"e)" + n +
                                    R"(","start":{"dateTime":"2024-05-06T09:00:00Z"},)"
                                    R"("end":{"dateTime":"2024-05-06T10:00:00Z"}}],)"
                                    R"("nextPageToken":"p)" +
                                    std::to_string(next) + "\"}");
    });
    const auto events = list(Provider::Google);
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(events->size(), 8u);
    EXPECT_EQ(events->front().id, "e0");
    EXPECT_EQ(events->back().id, "e7");
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 8u);
    // The first request goes without a token, and each later one echoes the token of the answer
    // before it.
    EXPECT_FALSE(sent[0].param("pageToken").has_value());
    EXPECT_EQ(sent[1].param("pageToken"), "p1");
    // Counting the log line instead of only finding it shows that it is written once per range,
    // not once per page beyond the limit.
    EXPECT_EQ(logs.count("quorvel_calendar::http: stopped reading a calendar range after the page "
                         "limit provider=\"google\""),
              1u);
}

// The first page's nextLink stays on the fake, which is the configured Graph origin; the second
// page's points at another server. The client follows the first link and refuses the second. The
// range then fails as unreadable, and nothing reaches `elsewhere`.
TEST_F(CalendarEvents, MicrosoftFollowsItsNextLinkOnlyOnTheGraphHost) {
    HttpFake elsewhere;
    // The "%3D" must reach the server still encoded: the second request's query is compared byte
    // for byte, while param() hands back the decoded "abc=".
    const std::string same = fake.base_url() + "/v1.0/me/calendarView?$skiptoken=abc%3D";
    const std::string other = elsewhere.base_url() + "/v1.0/me/calendarView?$skiptoken=x";
    fake.on("GET", kGraphPath, [&](const RecordedRequest& r) {
        if (r.param("$skiptoken") == "abc=") {
            return Reply::json(200, R"({"value":[],"@odata.nextLink":")" + other + "\"}");
        }
        return Reply::json(200, R"({"value":[],"@odata.nextLink":")" + same + "\"}");
    });
    const auto events = list(Provider::Microsoft);
    ASSERT_FALSE(events.ok());
    EXPECT_EQ(events.error(),
              CalendarError(Kind::Unreadable, "Microsoft's list of events could not be read"));
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].query, "$skiptoken=abc%3D");
    // A followed link is sent with the same bearer token and Prefer header as the first request,
    // not as a bare GET.
    EXPECT_EQ(sent[1].header("authorization"), "Bearer tok");
    EXPECT_EQ(sent[1].header("prefer"), "outlook.timezone=\"UTC\"");
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The link must match the configured origin in scheme, host and port, with the host compared
// case-insensitively. A longer host, userinfo before an "@", the host placed in the path, a
// backslash, a relative link and the empty text all fail.
TEST(CalendarNextLink, OnlyTheConfiguredGraphOrigin) {
    const Endpoints production{.microsoft_graph = "https://graph.microsoft.com"};
    const struct {
        const char* link;
        bool ok;
    } cases[] = {
        {"https://graph.microsoft.com/v1.0/me/calendarView?$skiptoken=1", true},
        {"https://GRAPH.microsoft.com/v1.0/x", true},
        {"http://graph.microsoft.com/v1.0/x", false},
        {"https://graph.microsoft.com:8443/v1.0/x", false},
        {"https://graph.microsoft.com.example.net/v1.0/x", false},
        {"https://graph.microsoft.com@example.net/v1.0/x", false},
        {"https://example.net/graph.microsoft.com/", false},
        {"https://graph.microsoft.com\\@example.net/", false},
        {"/v1.0/me/calendarView", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(microsoft::is_graph_link(production, c.link), c.ok) << c.link;
}

}  // namespace
