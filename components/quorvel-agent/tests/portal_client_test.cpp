// The portal client against the loopback fake portal, and its readers over plain values.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorvel/agent/sync/portal_client.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using core::json::Value;
using platform::testing::HttpFake;
using platform::testing::Reply;

// A token shaped like the ones the client sends: the prefix that connect demands, then 64
// characters. Its length is only checked where the token is kept, as the connect test notes, so
// any call here accepts it.
const std::string kToken = "qvd_" + std::string(64, 'a');
// The text that every transport failure becomes. The TimedOut result below, a stalled reply, a
// hang-up and a refused connection all map to Unavailable with this text.
constexpr const char* kUnreachable = "could not reach Quorvel. Check your internet connection.";
// The text for an answer the client cannot read. That covers a body that is not JSON (entries,
// rule changes, connect) and entries JSON that does not have the Accepted shape, such as "[1,0]".
constexpr const char* kUnreadable = "Quorvel portal answered with something unreadable.";

// Builds an HttpResult that carries a response with only a status and a body. This lets
// from_response be driven from the table below without any network.
platform::HttpResult answer(int status, std::string body) {
    platform::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Read down the table: statuses under 400 give no error. 401 is always Revoked and 429 always
// Busy, with fixed texts whatever the body says. 400, 403, 404 and 413 are Refused and show the
// portal's "error" string when it is a JSON string, even an empty one, and the generic refusal
// otherwise. 503 uses the error string or "not open yet". Other statuses, 418 included, name the
// code and ignore the body.
TEST(PortalErrors, StatusMapping) {
    using K = PortalError::Kind;
    // A kind of nullopt means the response must yield no error at all, and its text is then
    // unused.
    const struct {
        int status;
        const char* body;
        std::optional<K> kind;
        const char* text;
    } cases[] = {
        {200, "", std::nullopt, ""},
        {399, "", std::nullopt, ""},
        {400, R"({"error":"no such project"})", K::Refused, "no such project"},
        {403, R"({"error":""})", K::Refused, ""},
        {404, "<html>", K::Refused, "Quorvel portal refused that."},
        {413, R"({"error":"too big"})", K::Refused, "too big"},
        {413, "too big", K::Refused, "Quorvel portal refused that."},
        {413, R"({"error":5})", K::Refused, "Quorvel portal refused that."},
        {401, R"({"error":"fine really"})", K::Revoked,
         "Quorvel portal no longer has this computer connected."},
        {429, R"({"error":"later"})", K::Busy,
         "Quorvel asked it to wait a minute. The rest goes on the next send."},
        {503, "", K::Unavailable, "Quorvel portal is not open yet."},
        {503, R"({"error":"Back at noon."})", K::Unavailable, "Back at noon."},
        {500, R"({"error":"boom"})", K::Unavailable,
         "Quorvel portal is not answering (500). Try again shortly."},
        {418, "", K::Unavailable, "Quorvel portal is not answering (418). Try again shortly."},
    };
    for (const auto& c : cases) {
        const auto e = PortalError::from_response(answer(c.status, c.body));
        // ASSERT rather than EXPECT: if presence differs, the dereferences below would be invalid.
        ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.status << " " << c.body;
        if (!e) continue;
        EXPECT_EQ(e->kind(), *c.kind) << c.status << " " << c.body;
        EXPECT_EQ(e->display(), c.text) << c.status << " " << c.body;
    }
    // With no HTTP response at all, from_response still yields an error. Here a timeout becomes
    // unavailable with the unreachable text.
    const platform::HttpResult none =
        core::fail(platform::HttpError(platform::HttpError::Kind::TimedOut, "x"));
    EXPECT_EQ(PortalError::from_response(none), PortalError::unavailable(kUnreachable));
}

// read_accepted takes either an object with optional keys or an array of exactly four elements,
// [accepted, deleted, rejected, full]. Missing keys and a null rejected read as empty, and unknown
// object keys like "more" are ignored. Counts must be non-negative integers below 4294967296, full
// must be a boolean, and rejected must hold strings. Anything else, including arrays of 3 or 5,
// yields nullopt.
TEST(PortalReaders, AcceptedAsObjectOrArray) {
    const struct {
        const char* body;
        std::optional<Accepted> read;
    } cases[] = {
        {"{}", Accepted{}},
        {R"({"accepted":3,"deleted":1,"rejected":["a","b"],"full":true,"more":[1]})",
         Accepted{3, 1, {"a", "b"}, true}},
        {R"({"rejected":null})", Accepted{}},
        {R"([3,1,["a"],true])", Accepted{3, 1, {"a"}, true}},
        {R"([0,0,null,false])", Accepted{}},
        {"[1,2,[]]", std::nullopt},
        {"[1,2,[],false,5]", std::nullopt},
        {R"({"accepted":-1})", std::nullopt},
        {R"({"accepted":"3"})", std::nullopt},
        {R"({"accepted":4294967296})", std::nullopt},
        {R"({"accepted":1.5})", std::nullopt},
        {R"({"full":1})", std::nullopt},
        {R"({"rejected":[1]})", std::nullopt},
        {R"({"rejected":"a"})", std::nullopt},
        {R"("ok")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = core::json::parse(c.body);
        ASSERT_TRUE(v.ok()) << c.body;
        EXPECT_EQ(online::read_accepted(*v), c.read) << c.body;
    }
}

// A leading "api." host label is swapped for "portal.", keeping scheme, port and path. Hosts where
// "api" is not exactly the first label, text with no scheme, and IP addresses come back unchanged.
TEST(PortalReaders, PageAddress) {
    const struct {
        const char* base;
        const char* page;
    } cases[] = {
        {"https://api.quorvel.app", "https://portal.quorvel.app"},
        {"http://api.example.org:8443/base/v2", "http://portal.example.org:8443/base/v2"},
        {"https://apix.quorvel.app", "https://apix.quorvel.app"},
        {"https://www.api.quorvel.app", "https://www.api.quorvel.app"},
        {"api.quorvel.app", "api.quorvel.app"},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(online::page_address(c.base), c.page) << c.base;
    // Trailing slashes are dropped from the base before the page address is derived.
    EXPECT_EQ(PortalClient("https://api.quorvel.app//", nullptr).portal_url(),
              "https://portal.quorvel.app");
}

// Each test gets its own loopback fake. The trailing slash on the client's base must still reach
// the fake's routes, such as /v1/hours/projects. Requests time out after 2s.
struct PortalClientTest : ::testing::Test {
    HttpFake fake;
    PortalClient client{fake.base_url() + "/", platform::make_http_client(), 2s};

    // Returns null when request i was never made. A body that fails to parse comes back as a
    // marked string, so a failed comparison shows the raw text.
    Value body_of(std::size_t i) {
        const auto seen = fake.requests();
        if (i >= seen.size()) return Value();
        auto v = core::json::parse(seen[i].body);
        return v ? *v : Value("(not JSON) " + seen[i].body);
    }
};

TEST_F(PortalClientTest, EveryOperationItsPathBodyAndToken) {
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"PUT", "/v1/hours/projects"},
                                                          {"PUT", "/v1/hours/unfiled"},
                                                          {"DELETE", "/v1/hours/connect"},
                                                          {"DELETE", "/v1/hours"},
                                                          {"PUT", "/v1/hours/rules"},
                                                          {"DELETE", "/v1/hours/rules"},
                                                          {"POST", "/v1/hours/rules/changes"}}) {
        // These operations expect no body back, so an empty 204 is enough for them to succeed.
        fake.on(method, path, Reply::json(204, ""));
    }
    fake.on("PUT", "/v1/hours/entries", Reply::json(200, "{}"));
    // The change list mixes an object, a number and a string. The client hands them back as they
    // are (checked below).
    fake.on("GET", "/v1/hours/rules/changes",
            Reply::json(200, R"({"changes":[{"id":"c1"},2,"x"]})"));

    // Fields run id, name, client, colorIndex, billable. The second project has no client and
    // billable 0, which shows up as null and false in the body.
    const std::vector<db::OnlineProject> projects{{"p1", "Site", "Acme", 3, 1},
                                                  {"p2", "Inside", std::nullopt, 0, 0}};
    EXPECT_TRUE(client.send_projects(kToken, projects).ok());
    LiveEntry live{"e1", "p1", "Design", std::nullopt, 1000, 61'500, 60, "Europe/Berlin", 70};
    const std::vector<PortalEntry> entries{live, DeletedEntry{"e2", 80}};
    // value_or(Accepted{9}) makes a failure differ from the Accepted{} that "{}" reads to.
    EXPECT_EQ(client.send_entries(kToken, entries).value_or(Accepted{9}), Accepted{});
    const std::vector<UnfiledDay> days{{"2025-03-03", 600}, {"2025-03-02", 0}};
    EXPECT_TRUE(client.send_unfiled(kToken, days).ok());
    EXPECT_TRUE(client.disconnect(kToken).ok());
    EXPECT_TRUE(client.delete_hours(kToken).ok());
    EXPECT_TRUE(client.put_rules(kToken, Value{{"rules", Value::array()}}).ok());
    EXPECT_TRUE(client.delete_rules(kToken).ok());
    auto changes = client.rule_changes(kToken);
    ASSERT_TRUE(changes.ok());
    EXPECT_EQ(*changes, (std::vector<Value>{Value{{"id", "c1"}}, 2, "x"}));
    const std::vector<Value> results{Value{{"id", "c1"}, {"state", "applied"}}};
    EXPECT_TRUE(client.report_rule_results(kToken, results).ok());

    const auto seen = fake.requests();
    // One request per call, nine calls in all. The indices below follow the order of the calls
    // above.
    ASSERT_EQ(seen.size(), 9u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("authorization"), "Bearer " + kToken) << r.path;
    }
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(body_of(0), Value::parse(R"({"projects":[
        {"billable":true,"client":"Acme","colorIndex":3,"id":"p1","name":"Site"},
        {"billable":false,"client":null,"colorIndex":0,"id":"p2","name":"Inside"}]})"));
    // Compared as exact text, so key order matters: keys are sorted, a missing description is
    // written as null, and a deleted entry carries only deleted, id and updatedAt.
    EXPECT_EQ(seen[1].body,
              R"({"entries":[{"description":null,"durationSeconds":60,"endedAt":61500,"id":"e1",)"
              R"("projectId":"p1","stage":"Design","startedAt":1000,"timezone":"Europe/Berlin",)"
              R"("updatedAt":70},{"deleted":true,"id":"e2","updatedAt":80}]})");
    // Days keep the order they were given, and a day with zero seconds is still sent.
    EXPECT_EQ(seen[2].body, R"({"days":[{"day":"2025-03-03","seconds":600},)"
                            R"({"day":"2025-03-02","seconds":0}]})");
    EXPECT_EQ(seen[3].method, "DELETE");
    EXPECT_EQ(seen[3].body, "");
    // put_rules wraps the value it is given under "copy".
    EXPECT_EQ(seen[5].body, R"({"copy":{"rules":[]}})");
    EXPECT_EQ(seen[8].body, R"({"results":[{"id":"c1","state":"applied"}]})");
}

TEST_F(PortalClientTest, ConnectCarriesNoTokenAndNeedsThePrefix) {
    // The device token comes back in "deviceToken". The only check here is the "qvd_" prefix.
    fake.on("POST", "/v1/hours/connect", Reply::json(200, R"({"deviceToken":"qvd_short"})"));
    auto token = client.connect("acc-1");
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, "qvd_short");  // the length is checked where the token is kept
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Connect runs before any token exists, so it carries no authorization header.
    EXPECT_FALSE(seen[0].header("authorization").has_value());
    EXPECT_EQ(seen[0].body, R"({"accountId":"acc-1"})");

    const std::string not_connected = "Quorvel portal did not connect this computer.";
    // A wrong prefix, a non-string, a missing key and an array body are all valid JSON, so they
    // get the "did not connect" text rather than the unreadable one.
    for (const char* body : {R"({"deviceToken":"abcd_x"})", R"({"deviceToken":5})", "{}", "[]"}) {
        fake.on("POST", "/v1/hours/connect", Reply::json(200, body));
        EXPECT_EQ(client.connect("acc-1").error(), PortalError::unavailable(not_connected)) << body;
    }
    fake.on("POST", "/v1/hours/connect", Reply::json(200, "deviceToken=qvd_x"));
    EXPECT_EQ(client.connect("acc-1").error(), PortalError::unavailable(kUnreadable));
}

TEST_F(PortalClientTest, UnreadableAnswersAndEmptyChangeLists) {
    fake.on("PUT", "/v1/hours/entries", Reply::text(200, "accepted"));
    const std::vector<PortalEntry> one{DeletedEntry{"e", 1}};
    EXPECT_EQ(client.send_entries(kToken, one).error(), PortalError::unavailable(kUnreadable));
    fake.on("PUT", "/v1/hours/entries", Reply::json(200, "[1,0]"));
    EXPECT_EQ(client.send_entries(kToken, one).error(), PortalError::unavailable(kUnreadable));

    // An object in place of the list, a missing key, an array body and a null list all read as no
    // changes rather than as errors.
    for (const char* body : {R"({"changes":{}})", "{}", "[]", R"({"changes":null})"}) {
        fake.on("GET", "/v1/hours/rules/changes", Reply::json(200, body));
        auto changes = client.rule_changes(kToken);
        ASSERT_TRUE(changes.ok()) << body;
        EXPECT_TRUE(changes->empty()) << body;
    }
    fake.on("GET", "/v1/hours/rules/changes", Reply::json(200, "{"));
    EXPECT_EQ(client.rule_changes(kToken).error(), PortalError::unavailable(kUnreadable));
}

TEST_F(PortalClientTest, NoAnswerIsUnreachable) {
    // The 300ms timeout lets the stalled reply below end quickly.
    PortalClient quick{fake.base_url(), platform::make_http_client(), 300ms};
    fake.on("DELETE", "/v1/hours", Reply::stall());
    EXPECT_EQ(quick.delete_hours(kToken).error(), PortalError::unavailable(kUnreachable));
    fake.on("DELETE", "/v1/hours", Reply::hang_up());
    EXPECT_EQ(quick.delete_hours(kToken).error(), PortalError::unavailable(kUnreachable));

    // Port 1 on loopback, where nothing is expected to listen, so the connection is refused.
    PortalClient nowhere{"http://127.0.0.1:1", platform::make_http_client(), 1s};
    EXPECT_EQ(nowhere.disconnect(kToken).error(), PortalError::unavailable(kUnreachable));
}

// A token holding a CR or LF is turned down before any request is made, so it can never split the
// authorization header. The empty request list at the end proves nothing reached the wire.
TEST_F(PortalClientTest, TokenWithALineBreakIsNeverSent) {
    fake.on("DELETE", "/v1/hours", Reply::json(204, ""));
    for (const std::string& bad : {kToken + "\r\nX-Other: 1", std::string("qvd_\nabc")}) {
        auto r = client.delete_hours(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), PortalError::Kind::Unavailable);
    }
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace quorvel::agent
