// The "Don't track" list and the known apps and sites, through the dispatcher on a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "method_fixture.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"

namespace quorvel::agent {
namespace {

using capture::Exclusion;
using capture::ExclusionKind;
using core::json::Value;
using ::testing::StartsWith;

// The refusal for a missing, unknown, non-string or wrongly cased kind. The cases below show that
// kinds are matched exactly.
constexpr const char* kNoKind = "an exclusion is an app, a site, a folder or title words";

// Adds, to MethodFixture's call, result and failure, the store access and the view of the loaded
// list that these tests need.
struct ExclusionMethods : testing::MethodFixture, ::testing::Test {
    Value add(std::string_view kind, std::string_view pattern) {
        return result("exclusions.add", Value{{"kind", kind}, {"pattern", pattern}});
    }
    template <class F>
    auto store(F&& f) {
        return testing::on_store(*state, std::forward<F>(f));
    }
    // An exclusion written behind State's back.
    void stored(const char* id, const char* kind, const char* pattern, std::int64_t at) {
        EXPECT_EQ(
            store([&](db::Db& d) { return db::activity::add_exclusion(d, id, kind, pattern, at); }),
            true);
    }
    std::int64_t stored_rows() {
        return store([](db::Db& d) { return db::testing::row_count(d, "privacy_exclusions"); });
    }
    // The compiled exclusions that the capture side currently holds in State.
    std::vector<Exclusion> loaded() { return state->capture.exclusions.get(); }
};

TEST_F(ExclusionMethods, AddNormalisesStoresAndLoadsEachKind) {
    // An empty list is still a result: an empty array.
    EXPECT_EQ(call("exclusions.list").to_json(), R"({"jsonrpc":"2.0","id":1,"result":[]})");

    // An app is only trimmed; its case is kept.
    EXPECT_EQ(add("app", "  Slack.EXE "), (Value{{"pattern", "Slack.EXE"}}));
    // Each add comes a second later, so the i-th createdAt is kMonday9 + i × 1000 and the list
    // order follows the adds.
    clock.advance(1000);
    EXPECT_EQ(add("site", "https://ann@WWW.YouTube.com:443/watch?v=1#t"),
              (Value{{"pattern", "youtube.com"}}));
    clock.advance(1000);
    // A folder loses its quotes and trailing separator, gets forward slashes and is lower-cased.
    EXPECT_EQ(add("folder", R"("C:\Users\Ann\Secret\")"),
              (Value{{"pattern", "c:/users/ann/secret"}}));
    clock.advance(1000);
    // Title words are trimmed, inner runs of spaces collapse to one, and the whole is lower-cased.
    EXPECT_EQ(add("title", "  Pay   SLIP "), (Value{{"pattern", "pay slip"}}));

    const Value list = result("exclusions.list");
    ASSERT_EQ(list.size(), 4u);
    const struct {
        const char* kind;
        const char* pattern;
    } want[] = {{"app", "Slack.EXE"},
                {"site", "youtube.com"},
                {"folder", "c:/users/ann/secret"},
                {"title", "pay slip"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i]["kind"], want[i].kind);
        EXPECT_EQ(list[i]["pattern"], want[i].pattern);
        EXPECT_EQ(list[i]["createdAt"], testing::kMonday9 + static_cast<std::int64_t>(i) * 1000);
        const std::string id = list[i]["id"].get<std::string>();
        // A 36-character UUID text whose version digit, at index 14, is 7.
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '7') << id;
    }
    // Keys come out in name order, so createdAt is first in the dumped object.
    EXPECT_EQ(core::json::dump(list[0]).find(R"({"createdAt":)"), 0u);
    // Every add also reloads the capture list, in the same order, with the kind as its enum.
    EXPECT_EQ(loaded(), (std::vector<Exclusion>{{"Slack.EXE", ExclusionKind::App},
                                                {"youtube.com", ExclusionKind::Site},
                                                {"c:/users/ann/secret", ExclusionKind::Folder},
                                                {"pay slip", ExclusionKind::Title}}));
}

TEST_F(ExclusionMethods, SameSiteInOtherFormsIsKeptOnceAndDomainIsASite) {
    for (const char* form : {"youtube.com", "https://www.youtube.com/feed", "YouTube.com.",
                             "www.www.youtube.com:8080"}) {
        EXPECT_EQ(add("site", form), (Value{{"pattern", "youtube.com"}})) << form;
    }
    // "domain" is taken as a site, and the same host again is not stored a second time.
    EXPECT_EQ(add("domain", "http://YOUTUBE.com"), (Value{{"pattern", "youtube.com"}}));
    EXPECT_EQ(stored_rows(), 1);

    // A row an older version stored as "domain" is answered and loaded as a site.
    stored("old", "domain", "vimeo.com", 1);
    const Value list = result("exclusions.list");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0],
              (Value{{"createdAt", 1}, {"id", "old"}, {"kind", "site"}, {"pattern", "vimeo.com"}}));
    EXPECT_EQ(list[1]["kind"], "site");
}

TEST_F(ExclusionMethods, RefusalsKeepTheListAsItWas) {
    add("app", "code.exe");
    const Value before = result("exclusions.list");
    const auto loaded_before = loaded();

    const std::string website =
        "That does not look like a website. Try something like youtube.com.";
    // Kinds are matched exactly, so "App", " app", "url", 0 and array params all get kNoKind. A
    // pattern that is missing, blank or not a string is asked for by kind.
    const struct {
        Value params;
        std::string text;
    } cases[] = {
        {Value(), kNoKind},
        {Value{{"pattern", "x"}}, kNoKind},
        {Value{{"kind", "App"}, {"pattern", "x"}}, kNoKind},
        {Value{{"kind", "url"}, {"pattern", "x.com"}}, kNoKind},
        {Value{{"kind", 0}, {"pattern", "x"}}, kNoKind},
        {Value{{"kind", " app"}, {"pattern", "x"}}, kNoKind},
        {Value::array({"app", "x"}), kNoKind},
        {Value{{"kind", "app"}}, "Say which app."},
        {Value{{"kind", "app"}, {"pattern", " \t "}}, "Say which app."},
        {Value{{"kind", "site"}, {"pattern", "localhost"}}, website},
        {Value{{"kind", "site"}, {"pattern", "my site.com"}}, website},
        {Value{{"kind", "domain"}, {"pattern", "https://www./"}}, website},
        {Value{{"kind", "folder"}, {"pattern", R"( "" )"}}, "Say which folder."},
        {Value{{"kind", "folder"}, {"pattern", 7}}, "Say which folder."},
        {Value{{"kind", "title"}, {"pattern", "   "}}, "Say which words."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure("exclusions.add", c.params), c.text) << c.params.dump();

    // Both the answered list and the loaded one are unchanged, so no refusal wrote or reloaded
    // anything.
    EXPECT_EQ(result("exclusions.list"), before);
    EXPECT_EQ(loaded(), loaded_before);
}

TEST_F(ExclusionMethods, RemoveDeletesForGoodAndAlwaysReloads) {
    add("title", "salary");
    clock.advance(1000);
    add("app", "keepass");
    const Value list = result("exclusions.list");
    // The "salary" exclusion, added first and listed first.
    const std::string first = list[0]["id"].get<std::string>();

    // Removal deletes the row itself; a second removal of the same id finds nothing and answers 0.
    EXPECT_EQ(result("exclusions.remove", Value{{"id", first}}), (Value{{"removed", 1}}));
    EXPECT_EQ(result("exclusions.remove", Value{{"id", first}}), (Value{{"removed", 0}}));
    EXPECT_EQ(loaded(), (std::vector<Exclusion>{{"keepass", ExclusionKind::App}}));
    EXPECT_EQ(stored_rows(), 1);

    // A row written behind State's back shows up after any removal, even of nothing.
    stored("z", "title", "bank", 9999999999999);
    // Neither call removes anything, whether the id is missing or not a string, yet each reloads,
    // so the outside row appears in the loaded list.
    EXPECT_EQ(result("exclusions.remove"), (Value{{"removed", 0}}));
    EXPECT_EQ(result("exclusions.remove", Value{{"id", 5}}), (Value{{"removed", 0}}));
    EXPECT_EQ(loaded(), (std::vector<Exclusion>{{"keepass", ExclusionKind::App},
                                                {"bank", ExclusionKind::Title}}));
}

TEST_F(ExclusionMethods, StoreFailures) {
    add("app", "a.exe");
    const auto loaded_before = loaded();
    // A row the store cannot read: the write still happens, the reload fails and the loaded
    // list stays as it was.
    stored("bad", "app", "b.exe", 1);
    // created_at of row "bad" becomes the text "never", which cannot be read back as an integer,
    // so every reload fails.
    store([](db::Db& d) {
        return db::testing::overwrite_with_text(d, "privacy_exclusions", "created_at", "bad",
                                                "never");
    });
    const std::string prefix = "sqlite: invalid column type";
    // The add is written, as the three rows below show, but the reload fails and its error becomes
    // the answer.
    EXPECT_THAT(failure("exclusions.add", Value{{"kind", "app"}, {"pattern", "c.exe"}}),
                StartsWith(prefix));
    EXPECT_EQ(stored_rows(), 3);
    EXPECT_THAT(failure("exclusions.list"), StartsWith(prefix));
    // Even a removal of nothing fails, since it reloads.
    EXPECT_THAT(failure("exclusions.remove", Value{{"id", "nothing"}}), StartsWith(prefix));
    // After each failure, the capture side keeps the list it had loaded before.
    EXPECT_EQ(loaded(), loaded_before);

    // With the table gone, every call fails with the store's message, and the loaded list still
    // stays.
    store([](db::Db& d) { return db::testing::drop_table(d, "privacy_exclusions"); });
    const std::string gone = "sqlite: no such table: privacy_exclusions";
    EXPECT_THAT(failure("exclusions.add", Value{{"kind", "app"}, {"pattern", "d.exe"}}),
                StartsWith(gone));
    EXPECT_THAT(failure("exclusions.remove", Value{{"id", "x"}}), StartsWith(gone));
    EXPECT_EQ(loaded(), loaded_before);
}

TEST_F(ExclusionMethods, KnownAppsAreTheNewestThreeHundred) {
    {
        // One lock and one transaction for all 604 segments plus the program row.
        auto s = state->store.lock();
        auto tx = s->db.begin();
        ASSERT_TRUE(tx.ok());
        for (int i = 0; i < 302; ++i) {
            const std::string id = "app" + std::to_string(i);
            // app301 has a blank display name, so the answer names it by its exe.
            const std::string display = i == 301 ? "" : "App " + std::to_string(i);
            // Two segments each; the newer one counts.
            for (std::int64_t k : {0, 1}) {
                // start = 1,000,000 + i × 1000 + k × 500, so app301's newer segment starts at
                // 1,301,500, which is its lastSeen.
                const std::int64_t start = 1'000'000 + i * 1000 + k * 500;
                ASSERT_TRUE(db::testing::segment(s->db, {.id = id + "-" + std::to_string(k),
                                                         .started_at = start,
                                                         .ended_at = start + 100,
                                                         .exe_name = id + ".exe",
                                                         .display_name = display})
                                .ok());
            }
        }
        // A program with no segments is not listed.
        ASSERT_TRUE(db::testing::program_without_segments(s->db, "unseen.exe", "Unseen").ok());
        ASSERT_TRUE(tx->commit().ok());
    }
    const Value apps = result("apps.known");
    // There are 302 apps, newest first, cut to 300: app0 and app1 drop out and app2 is last.
    ASSERT_EQ(apps.size(), 300u);
    EXPECT_EQ(apps[0],
              (Value{{"exe", "app301.exe"}, {"lastSeen", 1'301'500}, {"name", "app301.exe"}}));
    EXPECT_EQ(apps[1],
              (Value{{"exe", "app300.exe"}, {"lastSeen", 1'300'500}, {"name", "App 300"}}));
    EXPECT_EQ(apps[299]["exe"], "app2.exe");
    // lastSeen strictly falls along the list.
    for (std::size_t i = 1; i < apps.size(); ++i)
        EXPECT_GT(apps[i - 1]["lastSeen"].get<std::int64_t>(),
                  apps[i]["lastSeen"].get<std::int64_t>());
}

TEST_F(ExclusionMethods, KnownSitesNewestFirst) {
    EXPECT_EQ(call("sites.known").to_json(), R"({"jsonrpc":"2.0","id":1,"result":[]})");
    // Four segments starting at 100, 300, 500 and 700; s4 has no host and is not listed.
    const std::pair<const char*, std::optional<std::string>> seen[] = {
        {"s1", "github.com"}, {"s2", "docs.rs"}, {"s3", "github.com"}, {"s4", std::nullopt}};
    std::int64_t at = 100;
    for (const auto& [id, host] : seen) {
        store([&](db::Db& d) {
            return db::testing::segment(d, {.id = id,
                                            .started_at = at,
                                            .exe_name = "chrome.exe",
                                            .display_name = "Chrome",
                                            .host = host});
        });
        at += 200;
    }
    store([](db::Db& d) {
        // A host known only from a program row without segments is not listed.
        return db::testing::program_without_segments(d, "chrome.exe", "Chrome", "never.example");
    });
    // The host seen twice reports its later start, 500, and leads; the other host follows at 300.
    EXPECT_EQ(result("sites.known"),
              (Value::array({Value{{"host", "github.com"}, {"lastSeen", 500}},
                             Value{{"host", "docs.rs"}, {"lastSeen", 300}}})));
}

TEST(ExclusionsFromRows, SkipsWhatDoesNotCompileAndKeepsOrder) {
    // Captures log lines at every level so that the warning count below is exact.
    core::testing::LogCapture logs("quorvel_agent=trace");
    // Rows with an unknown kind ("url", "App") are dropped without a warning, and so is the site
    // without a dot ("nodot"), which is the one warned about. "domain" becomes a site.
    const std::vector<db::ExclusionRow> rows = {
        {"1", "title", "  Pay  Slip ", 1}, {"2", "url", "x.com", 2},
        {"3", "site", "nodot", 3},         {"4", "domain", "WWW.Vimeo.com", 4},
        {"5", "App", "a.exe", 5},          {"6", "folder", "D:\\Work\\", 6},
    };
    // The remaining rows keep their input order and are normalised as exclusions.add does.
    EXPECT_EQ(handlers::exclusions_from_rows(rows),
              (std::vector<Exclusion>{{"pay slip", ExclusionKind::Title},
                                      {"vimeo.com", ExclusionKind::Site},
                                      {"d:/work", ExclusionKind::Folder}}));
    // Only the row of a known kind that would not compile is worth a warning.
    EXPECT_EQ(logs.count("an exclusion could not be read; ignored"), 1u);
    // No rows give an empty list.
    EXPECT_TRUE(handlers::exclusions_from_rows({}).empty());
}

}  // namespace
}  // namespace quorvel::agent
