// The Vorna client against the loopback fake, and its pure pieces with tables of cases.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quorvel/core/json.hpp"
#include "quorvel/platform/testing/http_fake.hpp"
#include "quorvel/vorna/client.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::platform::make_http_client;
using quorvel::platform::testing::HttpFake;
using quorvel::platform::testing::Reply;
using namespace quorvel::vorna;

// Nine prefix characters plus 64 hex digits make the 73 characters a valid key needs.
const std::string kKey = std::string(kKeyPrefix) + std::string(64, 'a');
constexpr const char* kLineId = "0190a3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b";

// The start has 999 ms that formatting drops, the end is exactly an hour later, and " worked " is
// trimmed to "worked". The seconds argument sets durationMinutes apart from the two instants.
VornaEntry entry_of(std::int64_t seconds = 3600) {
    return VornaEntry::create(kLineId, "vp-1", std::string("ph-1"), 1'700'000'000'999,
                              1'700'003'600'000, seconds, "Europe/Berlin", " worked ", "UTC")
        .value();
}

class VornaClientTest : public ::testing::Test {
  protected:
    HttpFake fake;
    // The trailing "//" exercises the constructor's slash stripping; the requests must still reach
    // /v1/projects.
    VornaClient client{fake.base_url() + "//", make_http_client()};
};

TEST_F(VornaClientTest, ReadsTheProjectListWithItsDefaults) {
    // The first project carries a null code, an unknown "extra" member and one phase. The second
    // has only an id and a name, so its flags default to false and it has no phases.
    fake.on("GET", "/v1/projects", Reply::json(200, R"({"projects":[
              {"id":"p1","name":"Alpha","code":null,"client":"Acme","billable":true,
               "archived":true,"phaseRequired":true,"extra":{"any":[1,2]},
               "phases":[{"id":"ph1","name":"Build","billable":true,"archived":false}]},
              {"id":"p2","name":"Beta"}]})"));
    auto projects = client.projects(kKey);
    ASSERT_TRUE(projects.ok()) << projects.error().to_string();
    ASSERT_EQ(projects->size(), 2u);
    EXPECT_EQ((*projects)[0], (VornaProject{"p1",
                                            std::nullopt,
                                            "Alpha",
                                            "Acme",
                                            true,
                                            true,
                                            true,
                                            {VornaPhase{"ph1", "Build", true, false}}}));
    EXPECT_EQ((*projects)[1],
              (VornaProject{"p2", std::nullopt, "Beta", std::nullopt, false, false, false, {}}));
    const auto req = fake.requests().at(0);
    EXPECT_EQ(req.header("authorization"), "Bearer " + kKey);
}

TEST_F(VornaClientTest, AnUnreadableListIsUnavailable) {
    // Each body fails for a different reason: no projects member, a repeated key, a null list,
    // null phases, a null name, a text flag, a null flag, a numeric code, a phase without a name,
    // text after the value, an array at the root, and no JSON at all.
    const char* bodies[] = {
        "{}",
        R"({"projects":[],"projects":[]})",
        R"({"projects":null})",
        R"({"projects":[{"id":"p","name":"n","phases":null}]})",
        R"({"projects":[{"id":"p","name":null}]})",
        R"({"projects":[{"id":"p","name":"n","billable":"yes"}]})",
        R"({"projects":[{"id":"p","name":"n","billable":null}]})",
        R"({"projects":[{"id":"p","name":"n","code":5}]})",
        R"({"projects":[{"id":"p","name":"n","phases":[{"id":"x"}]}]})",
        R"({"projects":[]} trailing)",
        R"([{"projects":[]}])",
        "<html>",
    };
    for (const char* body : bodies) {
        fake.on("GET", "/v1/projects", Reply::json(200, body));
        auto got = client.projects(kKey);
        ASSERT_FALSE(got.ok()) << body;
        // Every one of these reasons gives the same sentence to the user; the difference only
        // reaches the debug log.
        EXPECT_EQ(got.error(), VornaError::unavailable("Vorna answered with something Quorvel "
                                                       "could not read (the project list)."))
            << body;
    }
    std::string deep = R"({"projects":[{"id":"p","name":"n","x":)";
    // Nesting counts the root object, the projects array and the project object. So 125 arrays
    // make 128 levels, and 126 arrays make 129.
    deep += std::string(125, '[') + std::string(125, ']') + "}]}";
    fake.on("GET", "/v1/projects", Reply::json(200, deep));
    EXPECT_TRUE(client.projects(kKey).ok()) << "128 levels are read";
    deep = R"({"projects":[{"id":"p","name":"n","x":)";
    deep += std::string(126, '[') + std::string(126, ']') + "}]}";
    fake.on("GET", "/v1/projects", Reply::json(200, deep));
    EXPECT_FALSE(client.projects(kKey).ok()) << "129 levels are not";
    // An empty list is a success, unlike a missing one.
    fake.on("GET", "/v1/projects", Reply::json(200, R"({"projects":[]})"));
    EXPECT_TRUE(client.projects(kKey)->empty());
}

TEST_F(VornaClientTest, ErrorsCarryTheirSentences) {
    // Each status goes through put_line. 401 with no body uses the default sentence. 404 with a
    // top-level message and 409 with a flat error string fall back as well. 400 shares the 422
    // sentence. 429 with no Retry-After header waits 5 s.
    const struct {
        int status;
        std::string body;
        VornaError want;
    } cases[] = {
        {401, "",
         VornaError::key_refused("Vorna would not accept that key. Paste a new one from "
                                 "Vorna to carry on.")},
        {403, R"({"error":{"message":"Read only."}})", VornaError::key_refused("Read only.")},
        {404, R"({"error":{"message":"No such <project>"}})",
         VornaError::gone("No such <project>")},
        {404, "",
         VornaError::gone("That project or phase no longer exists in Vorna. Import "
                          "projects again.")},
        {404, R"({"message":"top level"})",
         VornaError::gone("That project or phase no longer exists in Vorna. Import projects "
                          "again.")},
        {422, R"({"error":{"message":"Too long."}})", VornaError::refused("Too long.")},
        {400, "", VornaError::refused("Vorna would not accept this entry.")},
        {409, R"({"error":"flat"})", VornaError::refused("Vorna would not accept this entry.")},
        {503, "<html>down</html>",
         VornaError::unavailable("Vorna could not be reached. Nothing was sent.")},
        {500, R"({"error":{"message":"Maintenance."}})", VornaError::unavailable("Maintenance.")},
        {429, "", VornaError::rate_limited(5)},
    };
    for (const auto& c : cases) {
        fake.on("PUT", std::string("/v1/time-entries/") + kLineId, Reply::json(c.status, c.body));
        auto got = client.put_line(kKey, entry_of());
        ASSERT_FALSE(got.ok()) << c.status;
        EXPECT_EQ(got.error(), c.want) << c.status << " " << c.body;
    }
    EXPECT_EQ(VornaError::rate_limited(7).to_string(), "Vorna asked us to slow down");
}

TEST_F(VornaClientTest, PutsTheLineUnderItsIdWithTheBodyInOrder) {
    const std::string path = std::string("/v1/time-entries/") + kLineId;
    // Status 201 means created. The body keys follow the declared order, and the start time loses
    // its milliseconds.
    fake.on("PUT", path, Reply::json(201, R"({"id":"v-9"})"));
    auto put = client.put_line(kKey, entry_of());
    ASSERT_TRUE(put.ok()) << put.error().to_string();
    EXPECT_EQ(*put, (PutOutcome{"v-9", true}));
    const auto req = fake.requests().at(0);
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("authorization"), "Bearer " + kKey);
    EXPECT_EQ(req.body,
              R"({"projectId":"vp-1","phaseId":"ph-1","startedAt":"2023-11-14T22:13:20Z",)"
              R"("endedAt":"2023-11-14T23:13:20Z","timezone":"Europe/Berlin",)"
              R"("durationMinutes":60,"description":"worked","source":"quorvel"})");

    // A 200 reports an update, a numeric id counts as an entry with no id, and a plain-text body
    // is not an entry at all.
    fake.on("PUT", path, Reply::json(200, R"({"id":"v-9"})"));
    EXPECT_EQ(*client.put_line(kKey, entry_of()), (PutOutcome{"v-9", false}));
    fake.on("PUT", path, Reply::json(200, R"({"id":9})"));
    EXPECT_EQ(client.put_line(kKey, entry_of()).error(),
              VornaError::unavailable("Vorna answered with something Quorvel could not read (an "
                                      "entry with no id)."));
    fake.on("PUT", path, Reply::text(200, "ok"));
    EXPECT_EQ(client.put_line(kKey, entry_of()).error(),
              VornaError::unavailable("Vorna answered with something Quorvel could not read (an "
                                      "entry)."));
}

TEST_F(VornaClientTest, NoAnswerAndAStallAreUnavailable) {
    const auto no_answer = VornaError::unavailable(
        "Could not reach Vorna. Check your internet connection and try again.");
    // A hang-up gives no HTTP answer. A stall against a 300 ms timeout also ends with no answer,
    // so both give the same sentence.
    fake.on("GET", "/v1/projects", Reply::hang_up());
    EXPECT_EQ(client.projects(kKey).error(), no_answer);
    VornaClient quick{fake.base_url(), make_http_client(), 300ms};
    fake.on("GET", "/v1/projects", Reply::stall());
    EXPECT_EQ(quick.projects(kKey).error(), no_answer);
}

TEST(VornaRetryAfter, WaitsOneToSixtySeconds) {
    // A number is clamped to 1..60. Anything other than an optional "+" followed by digits after
    // trimming, or a value that would overflow, waits 5.
    const struct {
        std::optional<std::string> header;
        std::uint64_t secs;
    } cases[] = {
        {"0", 1},
        {"120", 60},
        {" 7 ", 7},
        {"+7", 7},
        {"-3", 5},
        {"Wed, 21 Oct 2026 07:28:00 GMT", 5},
        {std::nullopt, 5},
        {"", 5},
        {"+", 5},
        {"1.5", 5},
        {"99999999999999999999999", 5},
        {"60", 60},
        {"1", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retry_after_secs(c.header), c.secs) << c.header.value_or("<none>");
}

TEST(VornaKey, ParseChecksInOrder) {
    const std::string hex64(64, 'F');
    const std::string prefix(kKeyPrefix);
    // Surrounding white space is trimmed, and hex of either case is accepted. hex64 + hex64 fails
    // on the prefix before its length is looked at, and the 'g' only fails once the prefix and
    // length have passed.
    const struct {
        std::string text;
        std::optional<KeyProblem> problem;
    } cases[] = {
        {" \t" + prefix + hex64 + "\r\n", std::nullopt},
        {prefix + std::string(32, 'a') + std::string(32, 'B'), std::nullopt},
        {"  \n", KeyProblem::Empty},
        {"key_" + hex64, KeyProblem::WrongPrefix},
        {hex64 + hex64, KeyProblem::WrongPrefix},
        {prefix + hex64 + "0", KeyProblem::WrongLength},
        {prefix + "abc", KeyProblem::WrongLength},
        {prefix + std::string(63, 'a') + "g", KeyProblem::NotHex},
    };
    for (const auto& c : cases) {
        auto got = ApiKey::parse(c.text);
        if (c.problem) {
            ASSERT_FALSE(got.ok()) << c.text;
            EXPECT_EQ(got.error(), *c.problem) << c.text;
        } else {
            ASSERT_TRUE(got.ok()) << c.text;
            EXPECT_EQ(got->size(), kKeyLength);
        }
    }
    EXPECT_EQ(to_string(KeyProblem::WrongPrefix), "a Vorna key starts with " + prefix);
    EXPECT_EQ(to_string(KeyProblem::Empty), "paste the key from Vorna here first");
}

TEST(VornaEntryCreate, ChecksAndShapesTheEntry) {
    // Minutes of a duration.
    const std::pair<std::int64_t, int> minutes[] = {
        {29, 1}, {30, 1}, {89, 1}, {90, 2}, {0, 1}, {-5, 1}, {100'000, 1440}, {INT64_MAX, 1440}};
    // Rounding is half up, with a floor of 1 and a ceiling of 1440: 29 s is 0 raised to 1, 90 s is
    // 2, and 100000 s is 1667 lowered to 1440.
    for (auto [secs, want] : minutes)
        EXPECT_EQ(entry_of(secs).duration_minutes, want) << secs;

    // The id is checked first, in every usual form.
    const std::string hyphen = kLineId;
    for (const std::string& id : {hyphen, std::string("0190A3C45D6E7F809A1B2C3D4E5F6A7B"),
                                  "{" + hyphen + "}", "urn:uuid:" + hyphen}) {
        EXPECT_TRUE(VornaEntry::create(id, "p", std::nullopt, 0, 0, 0, "UTC", "", "UTC").ok())
            << id;
    }
    // An id that is not a UUID wins over a blank project and an end before the start, because the
    // id is checked first.
    EXPECT_EQ(VornaEntry::create("line-1", " ", std::nullopt, 5, 0, 0, "UTC", "", "UTC").error(),
              EntryProblem::NotUuid);
    // Both times are 0 and so in order, which leaves the blank project as the only problem.
    EXPECT_EQ(VornaEntry::create(hyphen, " \t", std::nullopt, 0, 0, 0, "UTC", "", "UTC").error(),
              EntryProblem::NoProject);
    EXPECT_EQ(VornaEntry::create(hyphen, "p", std::nullopt, 5, 4, 0, "UTC", "", "UTC").error(),
              EntryProblem::EndsBeforeStart);

    // Zones, description and phase.
    for (const char* zone : {"Berlin", "/etc/x", "Europe/Ber lin", "", "+02:00"}) {
        // "" and "Berlin" lack a "/", "/etc/x" starts with one, "Europe/Ber lin" has a blank, and
        // "+02:00" lacks a "/". So each one uses the fallback and is flagged.
        auto e = VornaEntry::create(hyphen, "p", std::nullopt, 0, 0, 0, zone, "", "Europe/Oslo");
        EXPECT_EQ(e->timezone, "Europe/Oslo") << zone;
        EXPECT_TRUE(e->zone_substituted) << zone;
    }
    // A phase of only blanks is dropped, and 2001 x's plus a space are trimmed and then cut to
    // 2000 characters. "UTC" is a valid name, so no zone is substituted.
    auto kept = VornaEntry::create(hyphen, "p", std::string("  "), 0, 0, 0, "UTC",
                                   std::string(2001, 'x') + " ", "Europe/Oslo");
    EXPECT_EQ(kept->timezone, "UTC");
    EXPECT_FALSE(kept->zone_substituted);
    EXPECT_EQ(kept->description->size(), 2000u);
    EXPECT_EQ(kept->phase_id, std::nullopt);
    auto blank = VornaEntry::create(hyphen, "p", std::nullopt, 0, 0, 0, "UTC", "   ", "UTC");
    // A blank description and no phase leave both members out. Instant 0 formats as the epoch, and
    // 0 seconds gives 1 minute.
    EXPECT_EQ(blank->body(),
              R"({"projectId":"p","startedAt":"1970-01-01T00:00:00Z",)"
              R"("endedAt":"1970-01-01T00:00:00Z","timezone":"UTC","durationMinutes":1,)"
              R"("source":"quorvel"})");
}

TEST(VornaTimes, Rfc3339KeepsToTheCalendar) {
    EXPECT_EQ(rfc3339(1'700'000'000'999), "2023-11-14T22:13:20Z");
    // Formatting rounds down, so -1 ms falls in the previous second.
    EXPECT_EQ(rfc3339(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(rfc3339(253'402'300'799'999), "9999-12-31T23:59:59Z");
    // One millisecond past kLastMs is out of range and gives the epoch, while kFirstMs itself
    // formats as year 0000.
    EXPECT_EQ(rfc3339(253'402'300'800'000), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339(INT64_MAX), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339(INT64_MIN), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339(-62'167'219'200'000), "0000-01-01T00:00:00Z");
}

TEST(VornaErrorBody, MessageOnlyFromAnErrorObject) {
    EXPECT_EQ(error_message(R"({"error":{"message":"m","code":1}})", "d"), "m");
    // A message that is not a string and a top-level message both fall back to the default.
    EXPECT_EQ(error_message(R"({"error":{"message":1}})", "d"), "d");
    EXPECT_EQ(error_message(R"({"message":"m"})", "d"), "d");
    EXPECT_EQ(error_message("not json", "d"), "d");
    EXPECT_EQ(bearer("k"), "Bearer k");
}

}  // namespace
