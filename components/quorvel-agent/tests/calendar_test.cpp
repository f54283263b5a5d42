// Calendars end to end against fake Google and Microsoft endpoints: connecting through the real
// loopback listener and a real HTTP client, reading accounts into the store, the reading task
// and the calendar methods.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "method_fixture.hpp"
#include "quorvel/agent/calendar/calendar.hpp"
#include "quorvel/calendar/loopback.hpp"
#include "quorvel/calendar/pkce.hpp"
#include "quorvel/core/base64.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/db/calendar.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/platform/http.hpp"
#include "quorvel/platform/testing/fakes.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::agent::State;
using quorvel::agent::testing::kMonday9;
using quorvel::agent::testing::MethodFixture;
using quorvel::core::json::Value;
using quorvel::platform::testing::HttpFake;
using quorvel::platform::testing::MemoryCredentialStore;
using quorvel::platform::testing::RecordedRequest;
using quorvel::platform::testing::Reply;
namespace cal = quorvel::calendar;
namespace calendar = quorvel::agent::calendar;
namespace dbcal = quorvel::db::calendar;

// The fixture points every provider endpoint at the fake's base address, so these paths are what
// the agent's Google reads, Graph reads and Microsoft token requests hit; the Google token path is
// written inline as "/token" in the tests below.
constexpr const char* kGoogleEvents = "/calendar/v3/calendars/primary/events";
constexpr const char* kGraphView = "/v1.0/me/calendarView";
constexpr const char* kMicrosoftToken = "/common/oauth2/v2.0/token";
// 2025-03-03 07:00 to 08:00 UTC: 08:00 to 09:00 in Berlin, the morning of the fixture's Monday.
constexpr std::int64_t kMeetingStart = kMonday9 - 2 * 3'600'000;
// Both bounds lie before kMonday9, so the meeting is over when the fixture's clock starts, and
// kOneGoogleMeeting below gives the same hour, which lets reads be checked against these two
// values.
constexpr std::int64_t kMeetingEnd = kMonday9 - 3'600'000;

// Only the middle part carries the base64url payload; the first and last parts are fixed text. The
// tests show the agent taking the account's address from that payload.
std::string id_token(std::string_view payload) {
    return "h." + quorvel::core::base64url_encode(payload) + ".s";
}

// Builds the token endpoint's JSON reply with expires_in 3600. A nullopt refresh leaves out
// refresh_token, and an empty email leaves out id_token, which leaves the account with no address.
// For example, token_answer("rt-1", address) gives access_token "at-1", refresh_token "rt-1" and
// an id_token whose payload is {"email": address}.
std::string token_answer(std::optional<std::string> refresh, std::string_view email,
                         std::string_view access = "at-1") {
    Value v{{"access_token", std::string(access)}, {"expires_in", 3600}};
    if (refresh) v["refresh_token"] = *refresh;
    if (!email.empty()) v["id_token"] = id_token(Value{{"email", std::string(email)}}.dump());
    return v.dump();
}

// One Google event, id "g1" and title "Planning", over the same hour as kMeetingStart to
// kMeetingEnd.
const char* kOneGoogleMeeting = R"({"items":[{"id":"g1","summary":"Planning",
  "start":{"dateTime":"2025-03-03T07:00:00Z"},"end":{"dateTime":"2025-03-03T08:00:00Z"}}]})";

// The decoded value of a query parameter of an address.
std::string query_value(const std::string& url, const std::string& name) {
    // With no '?', q is npos and q + 1 wraps to 0, so the whole string is read as the query.
    // Callers that parse a form body prepend "?" themselves.
    const auto q = url.find('?');
    std::string_view rest = std::string_view(url).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto piece = rest.substr(0, amp);
        // The match includes the '=', so looking up "code" skips "code_verifier=..." and
        // "code_challenge=...".
        if (piece.substr(0, name.size() + 1) == name + "=") {
            return quorvel::platform::testing::url_decode(piece.substr(name.size() + 1));
        }
        // The last piece has no '&' after it, so the scan ends here.
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    // A parameter that is absent gives an empty string, which the callers then compare or splice
    // in like any other value.
    return {};
}

// Acts as the browser: a plain GET through a real HTTP client to the agent's loopback listener.
// ok() concerns the transport only, so HTTP error statuses still come back as responses, which is
// how the 404 and 400 checks see them.
quorvel::platform::HttpResponse browse(const std::string& url) {
    quorvel::platform::HttpRequest req;
    req.url = url;
    auto answer = quorvel::platform::make_http_client()->send(req);
    EXPECT_TRUE(answer.ok()) << url;
    return answer.ok() ? std::move(answer).value() : quorvel::platform::HttpResponse{};
}

// What the agent runs sign-ins on: an executor that two threads run, and a blocking pool.
struct Runtime {
    // Run by both threads below; the sign-in coroutines the agent spawns execute here.
    asio::io_context io;
    // Without the guard, io.run() would return as soon as no work is queued and the threads would
    // end before any sign-in is spawned; the guard keeps them running until the destructor stops
    // the context.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // The blocking executor handed to the agent, separate from io so blocking work does not hold
    // up the listener's coroutines.
    asio::thread_pool pool{2};
    std::vector<std::thread> threads;

    Runtime() {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    // stop() makes both run() calls return even with work pending, so the joins cannot hang;
    // pool.join() then waits for blocking work already started.
    ~Runtime() {
        // Sign-ins still waiting are dropped with the runtime.
        io.stop();
        for (auto& t : threads)
            t.join();
        pool.join();
    }
    // Must run before any calendar method that starts a sign-in, since the agent reads both
    // executors from state.
    void hand_to(State& state) {
        state.runtime.executors.set(
            quorvel::agent::Executors{io.get_executor(), pool.get_executor()});
    }
};

// Wires a real CalendarClient, an in-memory credential store and this runtime into the
// MethodFixture's state, so calendar methods run end to end against the HTTP fake.
class CalendarAgent : public MethodFixture, public ::testing::Test {
  protected:
    // Declared before client, whose endpoints are built from fake.base_url() during construction.
    HttpFake fake;
    // Refresh tokens land here under "calendar." followed by the account id, as the tests read
    // them back.
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    // Both providers are configured, the HTTP client is real, every endpoint is the fake, and the
    // fixture's clock drives token expiry and read stamps.
    std::shared_ptr<cal::CalendarClient> client = std::make_shared<cal::CalendarClient>(
        cal::CalendarConfig{cal::GoogleClient{"123456789012-abcdefghijklmnopqrstuvwxyz012345.apps."
                                              "googleusercontent.com",
                                              "GOCSPX-abcdefghijklmnopqrstuvwx_-12"},
                            cal::MicrosoftClient{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}},
        quorvel::platform::make_http_client(), cal::Endpoints::all_at(fake.base_url()), clock);

    // The order within the body does not matter, but all three must be in place before the first
    // method call in a test.
    CalendarAgent() {
        state->host.credentials.set(credentials);
        state->calendar.provider.set(client);
        runtime.hand_to(*state);
    }

    // Starts a connection and opens its redirect with `query` (the state is filled in where
    // "STATE" stands); the flow's last answer.
    Value connect(const std::string& provider, const std::string& query) {
        // The started answer carries openUrl and flowId; the state and redirect_uri are read back
        // out of openUrl, just as a browser would receive them.
        const Value started = result("calendar.connect", Value{{"provider", provider}});
        const std::string open = started.value("openUrl", "");
        std::string q = query;
        // Only the first "STATE" is replaced; 5 is its length.
        if (const auto at = q.find("STATE"); at != std::string::npos) {
            q.replace(at, 5, query_value(open, "state"));
        }
        last_page = browse(query_value(open, "redirect_uri") + q);
        return flow_after(started.value("flowId", ""));
    }
    // The flow once it is no longer waiting (or the patience ends).
    Value flow_after(const std::string& id) {
        // Returns whatever the last poll saw, so a flow still waiting when eventually gives up
        // comes back as "waiting" and the caller's check on its state fails.
        Value flow;
        quorvel::core::testing::eventually([&] {
            flow = result("calendar.flow", Value{{"flowId", id}});
            return flow.value("state", "") != "waiting";
        });
        return flow;
    }

    // A connected account written straight into the store, with its refresh token.
    quorvel::db::CalendarAccount add_account(const std::string& id, const std::string& provider,
                                             std::optional<std::string> refresh = "rt-old") {
        {
            // The braces release the store lock before account() takes it again.
            auto s = state->store.lock();
            // The account has no address, and the trailing 1 shows up later as its read_at.
            EXPECT_TRUE(dbcal::insert_calendar_account(s->db, id, provider, std::nullopt, 1).ok());
        }
        // Passing nullopt stores no secret, which stands for a sign-in removed outside the agent.
        if (refresh) {
            EXPECT_TRUE(credentials->set(calendar::secret_key(id), *refresh).ok());
        }
        return account(id);
    }
    // A linear search over all accounts; an unknown id records a test failure and returns a
    // default row so the test can go on.
    quorvel::db::CalendarAccount account(const std::string& id) {
        auto s = state->store.lock();
        const auto all = dbcal::calendar_accounts(s->db).value();
        for (const auto& a : all) {
            if (a.id == id) return a;
        }
        ADD_FAILURE() << "no account " << id;
        return {};
    }
    std::vector<quorvel::db::CalendarEventRow> events() {
        auto s = state->store.lock();
        // The full int64 range returns every stored event whatever its times.
        return dbcal::calendar_events_overlapping(s->db, INT64_MIN, INT64_MAX).value();
    }
    // A meeting stored by an earlier read of the account, at 1.
    void store_event(const std::string& account_id, const std::string& id, std::int64_t start,
                     std::int64_t end) {
        // Each stored meeting is titled "old" and stamped 1, like an earlier read; ASSERT_TRUE
        // here only returns from this helper.
        auto s = state->store.lock();
        ASSERT_TRUE(
            quorvel::db::testing::meeting(s->db, account_id, id, "old", start, end, 1).ok());
    }

    quorvel::platform::HttpResponse last_page;
    // Members are destroyed in reverse order, so the runtime is last declared to be stopped and
    // joined first, before the client, credentials and fake its threads may still use.
    Runtime runtime;
};

TEST_F(CalendarAgent, RefusalsBeforeAnySignIn) {
    // Provider names are matched case for case: "Google" is refused with the same message as no
    // provider at all.
    EXPECT_EQ(result("calendar.providers"), Value::parse(R"(["google","microsoft"])"));
    EXPECT_EQ(failure("calendar.connect", Value{{"provider", "Google"}}),
              "connect which calendar: google or microsoft?");
    EXPECT_EQ(failure("calendar.connect"), "connect which calendar: google or microsoft?");
    // An unknown flow id is not an error: it reads as a failed flow with no account.
    EXPECT_EQ(result("calendar.flow", Value{{"flowId", "nope"}}),
              (Value{{"state", "failed"},
                     {"accountId", nullptr},
                     {"message", "This sign-in is no longer running. Start again."}}));

    // A client with only Microsoft configured, its default service addresses and no test clock:
    // Google disappears from the list and connecting it is refused.
    state->calendar.provider.set(std::make_shared<cal::CalendarClient>(
        cal::CalendarConfig{std::nullopt,
                            cal::MicrosoftClient{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}},
        quorvel::platform::make_http_client(), quorvel::agent::ServiceAddresses{}.calendars));
    EXPECT_EQ(result("calendar.providers"), Value::parse(R"(["microsoft"])"));
    EXPECT_EQ(failure("calendar.connect", Value{{"provider", "google"}}),
              "This version of Quorvel cannot connect Google calendars yet.");

    // With no credential store, even a configured provider is refused before any sign-in starts.
    state->host.credentials.set(nullptr);
    EXPECT_EQ(failure("calendar.connect", Value{{"provider", "microsoft"}}),
              "This computer has nowhere safe to keep a calendar sign-in.");

    // A provider with no client configured offers nothing.
    state->calendar.provider.set(std::make_shared<quorvel::agent::testing::NoCalendars>());
    EXPECT_EQ(result("calendar.providers"), Value::array());
}

TEST_F(CalendarAgent, GoogleSignInThroughTheLoopbackRedirect) {
    quorvel::core::testing::LogCapture logs;
    fake.on("POST", "/token", Reply::json(200, token_answer("rt-1", "ann@example.org")));
    fake.on("GET", kGoogleEvents, Reply::json(200, kOneGoogleMeeting));

    const Value started = result("calendar.connect", Value{{"provider", "google"}});
    const std::string open = started.value("openUrl", "");
    EXPECT_EQ(started.value("provider", ""), "google");
    // rfind with position 0 checks for a prefix: the result is 0 only when open starts with that
    // text.
    EXPECT_EQ(open.rfind(fake.base_url() + "/o/oauth2/v2/auth?client_id=", 0), 0u) << open;
    const std::string redirect = query_value(open, "redirect_uri");
    const std::string st = query_value(open, "state");
    EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);
    // The state sent to the provider is 22 characters long.
    EXPECT_EQ(st.size(), 22u);

    // Stray requests are answered and the wait goes on.
    EXPECT_EQ(browse(redirect + "/favicon.ico").status, 404);
    EXPECT_EQ(browse(redirect + "/?state=" + st + "x&code=c").status, 400);
    EXPECT_EQ(result("calendar.flow", Value{{"flowId", started["flowId"]}})["state"], "waiting");
    // The code arrives percent-encoded; the exchange below shows it decoded to "4/code".
    const auto page = browse(redirect + "/?state=" + st + "&code=4%2Fcode");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, cal::loopback::kConnectedPage);

    const Value flow = flow_after(started["flowId"].get<std::string>());
    ASSERT_EQ(flow["state"], "done") << flow.dump();
    const std::string id = flow["accountId"].get<std::string>();

    // The exchange carried the code and the verifier that belongs to the challenge; the
    // verifier was in no answer.
    const std::string body = fake.requests().at(0).body;
    const auto verifier = query_value("?" + body, "code_verifier");
    EXPECT_EQ(query_value("?" + body, "code"), "4/code");
    EXPECT_EQ(query_value("?" + body, "redirect_uri"), redirect);
    // The challenge in the authorize address must be the one pkce::challenge_for derives from the
    // verifier sent at exchange time.
    EXPECT_EQ(query_value(open, "code_challenge"), cal::pkce::challenge_for(verifier));
    EXPECT_EQ(started.dump().find(verifier), std::string::npos);

    // The account, its sign-in, its token and its first read of two weeks.
    EXPECT_EQ(result("calendar.accounts"), (Value::array({Value{{"id", id},
                                                                {"provider", "google"},
                                                                {"address", "ann@example.org"},
                                                                {"state", "connected"},
                                                                {"error", nullptr},
                                                                {"readAt", kMonday9}}})));
    EXPECT_EQ(credentials->contents().at("calendar." + id), "rt-1");
    // The token cache holds the access token paired with its expiry in milliseconds.
    EXPECT_EQ(state->calendar.tokens.get().at(id).first, "at-1");
    // The second request is the account's first read; both bounds fall at 23:00 UTC, which is
    // Berlin midnight in winter, and they span a wider range than the regular read_window used
    // later.
    const auto read = fake.requests().at(1);
    EXPECT_EQ(read.param("timeMin"), "2025-02-16T23:00:00Z");
    EXPECT_EQ(read.param("timeMax"), "2025-03-04T23:00:00Z");
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].title, "Planning");
    // The stored meeting reaches the timeline for that day with the start the fake gave.
    const Value meetings = result("timeline.meetings", Value{{"date", "2025-03-03"}});
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0]["title"], "Planning");
    EXPECT_EQ(meetings[0]["startedAt"], kMeetingStart);
    EXPECT_TRUE(logs.has("quorvel_agent::calendar: connected a calendar provider=\"google\""));
    // The refresh token must appear in no captured log line.
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find("rt-1"), std::string::npos) << line;

    // The same account again: the same id, no second row, the sign-in replaced.
    fake.on("POST", "/token", Reply::json(200, token_answer("rt-2", "ann@example.org")));
    // The id_token carries the same address as before, and the flow comes back with the earlier
    // account id while the stored secret becomes rt-2.
    const Value again = connect("google", "/?state=STATE&code=second");
    EXPECT_EQ(again["accountId"], id);
    EXPECT_EQ(result("calendar.accounts").size(), 1u);
    EXPECT_EQ(credentials->contents().at("calendar." + id), "rt-2");

    // Disconnecting removes the sign-in, the token, the meetings and the row.
    EXPECT_EQ(result("calendar.disconnect", Value{{"accountId", id}}), Value::array());
    EXPECT_TRUE(credentials->contents().empty());
    EXPECT_FALSE(state->calendar.tokens.get().contains(id));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(result("calendar.disconnect", Value{{"accountId", "unknown"}}), Value::array());
}

TEST_F(CalendarAgent, MicrosoftSignInsThatDoNotFinish) {
    quorvel::core::testing::LogCapture logs;
    // The provider's error in the redirect ends the flow with a message and shows the browser the
    // denied page.
    const Value denied = connect("microsoft", "/?error=access_denied&state=STATE");
    EXPECT_EQ(last_page.body, cal::loopback::kDeniedPage);
    EXPECT_EQ(denied, (Value{{"state", "failed"},
                             {"accountId", nullptr},
                             {"message", "Quorvel was not given access to the calendar."}}));
    EXPECT_TRUE(
        logs.has("a calendar sign-in did not finish message=\"Quorvel was not given access"));

    // No offline access: no row.
    fake.on("POST", kMicrosoftToken, Reply::json(200, token_answer(std::nullopt, "bo@x.org")));
    const Value no_refresh = connect("microsoft", "/?code=c&state=STATE");
    EXPECT_EQ(no_refresh["message"],
              "Microsoft did not let Quorvel keep reading the calendar. Try connecting again.");
    // The token endpoint refuses the code.
    fake.on("POST", kMicrosoftToken, Reply::json(400, R"({"error":"invalid_grant"})"));
    // The provider's error code is carried into the message.
    const Value refused = connect("microsoft", "/?code=c&state=STATE");
    EXPECT_EQ(refused["message"],
              "Microsoft no longer lets Quorvel read this calendar "
              "(invalid_grant). Connect it again.");
    // Neither failure leaves an account row or a stored secret behind.
    EXPECT_EQ(result("calendar.accounts"), Value::array());
    EXPECT_TRUE(credentials->contents().empty());

    // A first read that fails leaves the account connected; the redirect uses the host name.
    fake.on("POST", kMicrosoftToken, Reply::json(200, token_answer("rt-m", "")));
    fake.on("GET", kGraphView, Reply::json(503, ""));
    const Value done = connect("microsoft", "/?code=c&state=STATE");
    ASSERT_EQ(done["state"], "done") << done.dump();
    const auto a = account(done["accountId"].get<std::string>());
    EXPECT_EQ(a.state, "connected");
    EXPECT_FALSE(a.address.has_value());
    EXPECT_EQ(a.error, "Microsoft is busy. Quorvel will try again shortly.");
    EXPECT_TRUE(logs.has("the first read of a newly connected calendar failed"));
    std::string redirect;
    // The last token request wins, which is the successful exchange above; its redirect uses
    // "localhost" rather than 127.0.0.1.
    for (const auto& r : fake.requests()) {
        if (r.path == kMicrosoftToken) redirect = query_value("?" + r.body, "redirect_uri");
    }
    EXPECT_EQ(redirect.rfind("http://localhost:", 0), 0u) << redirect;
}

TEST_F(CalendarAgent, ListenerTimesOutIntoAFailedFlow) {
    asio::io_context io;
    // A real listener bound on a private io_context, so io.run() below returns once the spawned
    // coroutine ends.
    auto listener = cal::loopback::Listener::bind(io.get_executor());
    ASSERT_TRUE(listener.ok());
    // The flow must already exist as waiting, as calendar.connect would leave it, for the timeout
    // to turn it into a failure.
    state->calendar.flows.lock()->insert_or_assign("f1", quorvel::agent::CalendarFlow::waiting());
    // With a 50 ms limit and no browser request ever sent, the listener's wait ends by time.
    asio::co_spawn(io,
                   calendar::connect_listener(
                       calendar::ConnectAttempt{"st", "v", "http://127.0.0.1:1", "f1",
                                                std::move(listener).value(), cal::Provider::Google,
                                                client, state, 50ms, std::nullopt},
                       runtime.pool.get_executor()),
                   asio::detached);
    io.run();
    EXPECT_EQ(result("calendar.flow", Value{{"flowId", "f1"}})["message"],
              "Nobody finished signing in within the time allowed. Try again.");
}

TEST_F(CalendarAgent, SignInsUnderWayAreBounded) {
    std::vector<Value> started;
    // Exactly kMostSignIns sign-ins can wait at once; the next is refused with kTooManySignIns.
    for (std::size_t i = 0; i < calendar::kMostSignIns; ++i)
        started.push_back(result("calendar.connect", Value{{"provider", "google"}}));
    EXPECT_EQ(failure("calendar.connect", Value{{"provider", "google"}}),
              calendar::kTooManySignIns);

    // One ends in the browser: its place is free again.
    const std::string open = started[0].value("openUrl", "");
    // Denying the first sign-in in the browser ends it; the counter drops once its task finishes,
    // which may come after the page is answered, hence the polling.
    browse(query_value(open, "redirect_uri") +
           "/?error=access_denied&state=" + query_value(open, "state"));
    quorvel::core::testing::eventually(
        [&] { return state->calendar.sign_ins.get() != calendar::kMostSignIns; });
    EXPECT_EQ(result("calendar.flow", Value{{"flowId", started[0]["flowId"]}})["state"], "failed");
    // The freed place takes one more sign-in, and the limit applies again right after.
    EXPECT_EQ(result("calendar.connect", Value{{"provider", "google"}})["provider"], "google");
    EXPECT_EQ(failure("calendar.connect", Value{{"provider", "google"}}),
              calendar::kTooManySignIns);
}

// A code exchange that throws is a bug: it ends the agent through the panic path, as in every
// other task, rather than a thread of its own.
class ThrowingExchange final : public quorvel::agent::CalendarProvider {
  public:
    bool is_configured(cal::Provider) const override { return true; }
    cal::CalResult<std::string> authorize_url(cal::Provider, std::string_view redirect,
                                              std::string_view,
                                              std::string_view state) const override {
        // Puts redirect_uri and state in the query, as the real client does, so the helpers above
        // can read them back.
        return "https://accounts.invalid/?redirect_uri=" +
               quorvel::platform::http::percent_encode(redirect) + "&state=" + std::string(state);
    }
    cal::CalResult<cal::Grant> exchange_code(cal::Provider, std::string_view, std::string_view,
                                             std::string_view) const override {
        // Reached when the browser sends the code; the exception must leave the sign-in task
        // uncaught.
        throw std::runtime_error("boom");
    }
    // Neither is reached in this test, because the sign-in never gets past the exchange.
    cal::CalResult<cal::Grant> refresh(cal::Provider, std::string_view) const override {
        throw std::runtime_error("not asked");
    }
    cal::CalResult<std::vector<cal::CalendarEvent>> list_events(cal::Provider, std::string_view,
                                                                std::int64_t,
                                                                std::int64_t) const override {
        throw std::runtime_error("not asked");
    }
};

// Runs in the death test's child, so it builds its own fixture and runtime instead of using
// CalendarAgent.
void sign_in_whose_exchange_throws() {
    MethodFixture t;
    Runtime runtime;
    runtime.hand_to(*t.state);
    t.state->host.credentials.set(std::make_shared<MemoryCredentialStore>());
    t.state->calendar.provider.set(std::make_shared<ThrowingExchange>());
    const Value started = t.result("calendar.connect", Value{{"provider", "google"}});
    const std::string open = started.value("openUrl", "");
    // Sending a code with the right state makes the listener call exchange_code, which throws.
    browse(query_value(open, "redirect_uri") + "/?code=c&state=" + query_value(open, "state"));
    // The panic path ends the process while the flow still waits; a flow that ends shows the
    // exception was caught instead.
    quorvel::core::testing::eventually([&] {
        return t.result("calendar.flow", Value{{"flowId", started.value("flowId", "")}})
                   .value("state", "") != "waiting";
    });
    std::fprintf(stderr, "the agent lived on\n");
    // Exit status 0 does not count as death for EXPECT_DEATH, so reaching here fails the test.
    std::exit(0);
}

TEST(CalendarSignIn, AnEscapedExceptionTakesThePanicPath) {
    // The threadsafe style re-runs the test binary for the child, which suits a child that starts
    // the runtime's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is matched against the child's stderr.
    EXPECT_DEATH(sign_in_whose_exchange_throws(),
                 "the calendar sign-in task ended with an uncaught exception: boom");
}

TEST_F(CalendarAgent, ReadingRefreshesRotatesAndUsesTheCache) {
    // The account starts with refresh token rt-old; the refresh reply rotates it to rt-new and
    // gives access token at-9.
    auto acct = add_account("a1", "google");
    fake.on("POST", "/token", Reply::json(200, token_answer("rt-new", "", "at-9")));
    fake.on("GET", kGoogleEvents, Reply::json(200, kOneGoogleMeeting));
    const auto [from, to] = calendar::read_window(kMonday9);
    // Yesterday's start to the start of the day after tomorrow, Berlin time.
    EXPECT_EQ(from, 1'740'870'000'000);  // 2025-03-02T00:00+01:00
    EXPECT_EQ(to, 1'741'129'200'000);    // 2025-03-05T00:00+01:00

    // A meeting moved away at the provider goes; one ending right at the window's start stays.
    store_event("a1", "moved", kMeetingStart + 3'600'000, kMeetingEnd + 3'600'000);
    store_event("a1", "edge", from - 3'600'000, from);

    // read_account gives the count of events the provider returned, here 1.
    ASSERT_EQ(calendar::read_account(*state, acct, from, to).value(), 1u);
    EXPECT_EQ(credentials->contents().at("calendar.a1"), "rt-new");
    // expires_in 3600 is kept as 3'540'000 ms from the read, 60 s short of the provider's expiry.
    EXPECT_EQ(state->calendar.tokens.get().at("a1"),
              (std::pair<std::string, std::int64_t>{"at-9", kMonday9 + 3'540'000}));
    const auto sent = fake.requests();
    EXPECT_EQ(query_value("?" + sent.at(0).body, "refresh_token"), "rt-old");
    EXPECT_EQ(sent.at(1).header("authorization"), "Bearer at-9");
    std::vector<std::string> ids;
    for (const auto& e : events())
        ids.push_back(e.event_id);
    // "edge" starts a day before "g1", so it comes first.
    EXPECT_EQ(ids, (std::vector<std::string>{"edge", "g1"}));
    EXPECT_EQ(account("a1").read_at, kMonday9);

    // The cached token serves until its expiry; at that very millisecond it is renewed.
    ASSERT_TRUE(calendar::read_account(*state, acct, from, to).ok());
    EXPECT_EQ(fake.count("POST", "/token"), 1u);
    // The clock is set exactly to the stored expiry, and that read refreshes again, so a token
    // counts as expired at its expiry instant.
    clock.set_ms(kMonday9 + 3'540'000);
    ASSERT_TRUE(calendar::read_account(*state, acct, from, to).ok());
    EXPECT_EQ(fake.count("POST", "/token"), 2u);
}

TEST_F(CalendarAgent, FailedReadsAreNotedOnTheAccount) {
    const auto [from, to] = calendar::read_window(kMonday9);
    auto busy = add_account("busy", "microsoft");
    store_event("busy", "kept", kMeetingStart, kMeetingEnd);
    // No refresh_token in the reply, so the stored rt-old must be kept.
    fake.on("POST", kMicrosoftToken, Reply::json(200, token_answer(std::nullopt, "")));
    fake.on("GET", kGraphView, Reply::json(503, R"({"error":{"code":"x"}})"));
    // The clock moves so a failed read that wrote read_at would show it; read_at stays at 1.
    clock.advance(1000);
    const auto e = calendar::read_account(*state, busy, from, to);
    ASSERT_FALSE(e.ok());
    auto row = account("busy");
    EXPECT_EQ(row.state, "connected");
    EXPECT_EQ(row.error, "Microsoft is busy. Quorvel will try again shortly.");
    EXPECT_EQ(row.read_at, 1);                                         // the earlier read's
    EXPECT_EQ(credentials->contents().at("calendar.busy"), "rt-old");  // none sent: kept

    // invalid_grant on the refresh: refused, token gone, meetings kept, and no more reads.
    state->calendar.tokens.lock()->erase("busy");
    fake.on("POST", kMicrosoftToken, Reply::json(400, R"({"error":"invalid_grant"})"));
    EXPECT_EQ(calendar::read_account(*state, busy, from, to).error().kind(),
              cal::CalendarError::Kind::Reconnect);
    row = account("busy");
    EXPECT_EQ(row.state, "refused");
    EXPECT_EQ(row.error,
              "Microsoft no longer lets Quorvel read this calendar (invalid_grant). "
              "Connect it again.");
    EXPECT_FALSE(state->calendar.tokens.get().contains("busy"));
    // A refused account keeps its meetings.
    EXPECT_EQ(events().size(), 1u);

    // A sign-in removed outside the agent; an unknown provider writes nothing.
    add_account("gone", "google", std::nullopt);
    add_account("odd", "outlook");
    // calendar.refresh sends no request: "busy" is refused, "gone" has no sign-in and "odd" is
    // skipped; entry 1 is "gone", marked refused, and entry 2 is "odd", left untouched.
    const std::size_t before = fake.requests().size();
    const Value after = result("calendar.refresh");
    EXPECT_EQ(fake.requests().size(), before);
    EXPECT_EQ(after[1]["state"], "refused");
    EXPECT_EQ(after[1]["error"], "The sign-in for this calendar is missing. Connect it again.");
    EXPECT_EQ(after[2]["state"], "connected");
    EXPECT_EQ(after[2]["error"], nullptr);
}

// A disconnect while a read is under way: neither the rotated sign-in, nor the access token,
// nor the meetings of the account come back.
TEST_F(CalendarAgent, ADisconnectDuringAReadKeepsTheAccountGone) {
    const auto [from, to] = calendar::read_window(kMonday9);
    // In the first pass the disconnect happens inside the token refresh; in the second, a cached
    // token valid for an hour skips the refresh and the disconnect happens inside the event fetch.
    for (const bool during_refresh : {true, false}) {
        // Each pass adds "a1" again, since the previous pass disconnected it.
        const auto acct = add_account("a1", "google");
        if (!during_refresh) {
            state->calendar.tokens.lock()->insert_or_assign(
                "a1", std::pair<std::string, std::int64_t>{"at-c", kMonday9 + 3'600'000});
        }
        const auto disconnect = [this] {
            EXPECT_EQ(result("calendar.disconnect", Value{{"accountId", "a1"}}), Value::array());
        };
        // The handlers capture during_refresh by reference, so each pass's value decides where the
        // disconnect happens.
        fake.on("POST", "/token", [&](const RecordedRequest&) {
            if (during_refresh) disconnect();
            return Reply::json(200, token_answer("rt-new", "", "at-9"));
        });
        fake.on("GET", kGoogleEvents, [&](const RecordedRequest&) {
            if (!during_refresh) disconnect();
            return Reply::json(200, kOneGoogleMeeting);
        });
        // The read fails and leaves no secret, cached token, event or account behind in either
        // pass.
        EXPECT_FALSE(calendar::read_account(*state, acct, from, to).ok()) << during_refresh;
        EXPECT_TRUE(credentials->contents().empty()) << during_refresh;
        EXPECT_FALSE(state->calendar.tokens.get().contains("a1")) << during_refresh;
        EXPECT_TRUE(events().empty()) << during_refresh;
        EXPECT_EQ(result("calendar.accounts"), Value::array()) << during_refresh;
    }
}

TEST_F(CalendarAgent, TheTaskReadsOnlyForAnActiveUser) {
    add_account("a1", "google");
    fake.on("POST", "/token", Reply::json(200, token_answer(std::nullopt, "")));
    fake.on("GET", kGoogleEvents, Reply::json(200, kOneGoogleMeeting));

    // An idle user gets no read at all from read_tick.
    state->capture.timeline.lock()->set_state(quorvel::capture::InputState::Idle, kMonday9);
    calendar::read_tick(*state);
    EXPECT_TRUE(fake.requests().empty());
    state->capture.timeline.lock()->set_state(quorvel::capture::InputState::Active, kMonday9);

    // 60 s, a read, 900 s, a read, 900 s: there the test stops the runtime.
    asio::io_context io;
    asio::thread_pool pool(1);
    std::vector<std::chrono::milliseconds> waits;
    // Records each requested wait; on the third it stops io and parks on a 24-hour timer, so the
    // task never resumes and io.run() returns.
    quorvel::agent::Sleep sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
        waits.push_back(d);
        if (waits.size() == 3) {
            io.stop();
            asio::steady_timer never(co_await asio::this_coro::executor, 24h);
            co_await never.async_wait(asio::use_awaitable);
        }
    };
    asio::co_spawn(io, calendar::task(state, pool.get_executor(), sleep), asio::detached);
    io.run();
    // Waits for blocking work the task put on the pool before the counts are checked.
    pool.join();
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{60s, 900s, 900s}));
    EXPECT_EQ(fake.count("GET", kGoogleEvents), 2u);
    // The clock does not move, so the access token from the first read is still cached for the
    // second and only one refresh is made.
    EXPECT_EQ(fake.count("POST", "/token"), 1u);
}

}  // namespace
