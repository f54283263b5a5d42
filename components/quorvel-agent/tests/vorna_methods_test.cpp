// The vorna.* methods through the dispatcher, against the fake Vorna.
#include <gtest/gtest.h>

#include "quorvel/db/vorna_sync.hpp"
#include "vorna_fixture.hpp"

namespace quorvel::agent::testing {
namespace {

using core::json::Value;

// Adds nothing to VornaFixture; the methods are called through the fixture's result and failure
// helpers.
struct VornaMethods : VornaFixture {};

TEST_F(VornaMethods, ConnectChecksStoresAndImports) {
    // A blank key and a missing key get the same message, and a short key gets a length message
    // before any request is made.
    EXPECT_EQ(failure("vorna.connect", Value{{"key", "  "}}),
              "paste the key from Vorna here first");
    EXPECT_EQ(failure("vorna.connect"), "paste the key from Vorna here first");
    EXPECT_EQ(failure("vorna.connect", Value{{"key", "vorna_ak_12"}}),
              "that key is the wrong length. Copy the whole thing from Vorna, including "
              "vorna_ak_");

    // Vorna refuses the key: nothing is stored.
    vorna.list_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        // A 401 on the catalogue request makes connect fail, and the key is then left unstored.
        return Reply::json(401, "");
    };
    EXPECT_EQ(failure("vorna.connect", Value{{"key", kVornaKey}}),
              "Vorna would not accept that key. Paste a new one from Vorna to carry on.");
    EXPECT_TRUE(credentials->contents().empty());
    EXPECT_EQ(result("vorna.status")["connected"], false);

    vorna.list_fault = nullptr;
    // The status is seeded with notes before connecting; a successful connect leaves stop_note
    // empty.
    state->vorna.status.set(VornaSyncStatus{1, 2, 3, std::string("stop"), std::string("n")});
    // The key arrives padded with a space and a newline, and the stored value equals the bare key,
    // so connect trims it.
    const Value answer = result("vorna.connect", Value{{"key", " " + kVornaKey + "\n"}});
    EXPECT_EQ(answer["import"], (Value{{"active", 2}, {"archived", 0}, {"imported", 3}}));
    EXPECT_EQ(credentials->contents().at("vorna.apiKey"), kVornaKey);
    EXPECT_EQ(answer["status"], (Value{{"autoSync", false},
                                       {"autoSyncNote", nullptr},
                                       {"blocked", 0},
                                       {"canStoreKey", true},
                                       {"connected", true},
                                       {"lastSyncedAt", nullptr},
                                       {"needsPhase", 0},
                                       {"projectsImported", 2},
                                       {"ready", 0},
                                       {"sent", 0},
                                       {"unmapped", 0}}));
    EXPECT_EQ(state->vorna.status.get().stop_note, std::nullopt);
    // The key appears neither in the answer nor in the log.
    EXPECT_EQ(answer.dump().find(kVornaKey), std::string::npos);
    EXPECT_EQ(log.count(kVornaKey), 0u);
    EXPECT_TRUE(log.has("connected to Vorna projects=3"));

    // Every catalogue project is listed, archived ones included, with a null client where the
    // catalogue gives none and billable false throughout.
    EXPECT_EQ(result("vorna.projects"), (Value{Value{{"archived", false},
                                                     {"billable", false},
                                                     {"client", "Acme"},
                                                     {"id", "vp-a"},
                                                     {"name", "Alpha"}},
                                               Value{{"archived", false},
                                                     {"billable", false},
                                                     {"client", nullptr},
                                                     {"id", "vp-b"},
                                                     {"name", "Beta"}},
                                               Value{{"archived", true},
                                                     {"billable", false},
                                                     {"client", nullptr},
                                                     {"id", "vp-gone"},
                                                     {"name", "Gone"}}}));

    // A disconnect empties the credential store and can be repeated, while the three imported
    // projects stay in vorna_projects.
    EXPECT_EQ(result("vorna.disconnect")["connected"], false);
    EXPECT_TRUE(credentials->contents().empty());
    EXPECT_EQ(result("vorna.disconnect")["connected"], false);
    EXPECT_EQ(count("vorna_projects"), 3);
}

TEST_F(VornaMethods, WithoutACredentialStoreNoKeyIsHeld) {
    state->host.credentials.set(nullptr);
    // With no credential store, connect refuses before any HTTP request reaches the fake.
    EXPECT_EQ(failure("vorna.connect", Value{{"key", kVornaKey}}),
              "This machine has nowhere safe to keep a Vorna key, so it will not hold one.");
    EXPECT_EQ(vorna.http.requests().size(), 0u);
    const Value status = result("vorna.status");
    EXPECT_EQ(status["canStoreKey"], false);
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(result("vorna.disconnect")["connected"], false);
    EXPECT_EQ(failure("vorna.sync"), "Connect Vorna first, then try again.");

    // A store that fails is the method's failure.
    state->host.credentials.set(credentials);
    // A store that fails makes even vorna.status fail, carrying the store's own error text.
    credentials->fail_with(platform::PlatformError::failed("the vault is locked"));
    EXPECT_EQ(failure("vorna.status"), "the vault is locked");
}

TEST_F(VornaMethods, SyncBlockedUnblockLeftAndForget) {
    connect();
    linked("pa", "vp-a");
    work("e1", "pa", at(9, 0), at(9, 10));
    // Every put answers 422 with a message, so the sync blocks e1's line and reports that message
    // as its outcome.
    vorna.put_fault = [](const RecordedRequest&) -> std::optional<Reply> {
        return Reply::json(422, R"({"error":{"message":"Closed."}})");
    };
    const Value synced = result("vorna.sync");
    EXPECT_EQ(synced["report"]["blocked"], 1);
    EXPECT_EQ(synced["report"]["imported"],
              (Value{{"active", 2}, {"archived", 0}, {"imported", 3}}));
    EXPECT_EQ(synced["report"]["stopped"], nullptr);
    EXPECT_EQ(synced["report"]["outcomes"][0]["message"], "Closed.");
    EXPECT_EQ(synced["status"]["blocked"], 1);
    // The one blocked line made for e1; its id is kept for unblocking and forgetting below.
    const auto all_lines = store(db::testing::lines);
    ASSERT_EQ(all_lines.size(), 1u);
    const std::string line = all_lines[0].id;

    // An entry Vorna refused on its own, and a line of a day that cannot be read.
    store([&](db::Db& d) {
        // An entry with no project, blocked on its own, and a line "odd" whose day text cannot be
        // read, blocked with an empty message.
        return db::testing::entry(d, {.id = "solo",
                                      .started_at = at(15, 0),
                                      .ended_at = at(15, 30),
                                      .description = "alone",
                                      .assignment_state = "unassigned"});
    });
    store([](db::Db& d) { return db::vorna::block_entry(d, "solo", "No.", 1); });
    store([](db::Db& d) {
        return db::vorna::insert_line(d, "odd", "pa", std::nullopt, "not a day", 1);
    });
    store([](db::Db& d) { return db::vorna::set_line_blocked(d, "odd", "", 1); });
    // Three kinds of blocked item come back in this order: the odd line at startedAt 0, the pa
    // line at `from`, and solo at 15:00.
    const Value blocked = result("vorna.blocked");
    ASSERT_EQ(blocked.size(), 3u);
    EXPECT_EQ(blocked[0], (Value{{"day", "not a day"},
                                 {"description", ""},
                                 {"entryId", "odd"},
                                 {"kind", "day"},
                                 {"message", ""},
                                 {"project", "Alpha"},
                                 {"startedAt", 0}}));
    EXPECT_EQ(blocked[1]["startedAt"], from);
    EXPECT_EQ(blocked[1]["message"], "Closed.");
    EXPECT_EQ(blocked[1]["day"], "2025-03-03");
    EXPECT_EQ(blocked[2], (Value{{"day", "2025-03-03"},
                                 {"description", "alone"},
                                 {"entryId", "solo"},
                                 {"kind", "entry"},
                                 {"message", "No."},
                                 {"project", ""},
                                 {"startedAt", at(15, 0)}}));

    // Unblocking a line reopens it with its entries; an entry on its own goes back too.
    result("vorna.unblock", Value{{"entryId", line}});
    // Unblocking the line sets e1 back to pending and keeps its line id, while solo stays blocked
    // until unblocked by its own id.
    EXPECT_EQ(entry_states(), "e1:pending:" + line + " solo:blocked:-");
    result("vorna.unblock", Value{{"entryId", "solo"}});
    EXPECT_EQ(stored("solo").sync_state, "pending");
    // An id that matches nothing still succeeds.
    result("vorna.unblock", Value{{"entryId", "nothing"}});

    // Accepted, then the entry goes: the line is left over until forgotten.
    vorna.put_fault = nullptr;
    // With the fault cleared, the reopened line is sent.
    EXPECT_EQ(result("vorna.sync")["report"]["sent"], 1);
    EXPECT_EQ(store([](db::Db& d) { return db::entries::delete_entry(d, "e1", 9); }), 1);
    // Forgetting the line while e1's deletion is not yet synced leaves its 10 minutes in place;
    // after the next sync the line appears as left over.
    result("vorna.forgetDay", Value{{"lineId", line}});
    EXPECT_EQ(this->line(line).minutes, 10);
    result("vorna.sync");
    EXPECT_EQ(
        result("vorna.left"),
        (Value{Value{
            {"day", "2025-03-03"}, {"lineId", line}, {"minutes", 10}, {"project", "Alpha"}}}));
    // A second forget clears the line's minutes, and it drops out of the left-over list.
    result("vorna.forgetDay", Value{{"lineId", line}});
    EXPECT_EQ(result("vorna.left"), Value::array());
    EXPECT_EQ(this->line(line).minutes, std::nullopt);
}

TEST_F(VornaMethods, TheNoteShowsOnlyWithAutomaticSyncOn) {
    // autoSyncNote stays null while automatic sync is off, whatever notes the status carries.
    state->vorna.status.set(VornaSyncStatus{1, 2, 3, std::nullopt, std::string("later")});
    EXPECT_EQ(result("vorna.status")["autoSyncNote"], nullptr);
    state->vorna.auto_sync.set(true);
    EXPECT_EQ(result("vorna.status")["autoSyncNote"], "later");
    // With both notes set, the fourth field's note is the one shown.
    state->vorna.status.set(VornaSyncStatus{1, 2, 3, std::string("stop"), std::string("later")});
    EXPECT_EQ(result("vorna.status")["autoSyncNote"], "stop");
}

}  // namespace
}  // namespace quorvel::agent::testing
