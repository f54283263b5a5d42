// export.csv, export.matrix and export.span through the dispatcher on a recorded store, the
// texts read back with an RFC 4180 reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/db/entries.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "timeline_fixture.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using testing::TimelineFixture;
using Records = std::vector<std::vector<std::string>>;

// A strict RFC 4180 reader: records end at LF outside quotes; a quote inside an unquoted field
// or text after a closing quote is a fault of the writer.
Records read_csv(const std::string& text) {
    Records out;
    std::vector<std::string> record;
    std::string field;
    std::size_t i = 0;
    while (i < text.size()) {
        // A quoted field. Inside it only a doubled quote stands for a literal quote, and the
        // closing quote must be followed by a comma, LF or the end of the text.
        if (text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= text.size()) {
                    ADD_FAILURE() << "an unclosed quote";
                    return out;
                }
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            if (i < text.size() && text[i] != ',' && text[i] != '\n') {
                ADD_FAILURE() << "text after a closing quote at " << i;
                return out;
            }
        }
        // Reads an unquoted field, or nothing after a quoted one, since the check above left `i`
        // on a comma or LF.
        while (i < text.size() && text[i] != ',' && text[i] != '\n') {
            if (text[i] == '"') {
                ADD_FAILURE() << "a quote inside an unquoted field at " << i;
                return out;
            }
            field += text[i++];
        }
        // A field ends at each comma, LF or the end of the text, so an empty field between two
        // commas is pushed as an empty string; CR gets no special handling and stays inside the
        // field.
        record.push_back(std::move(field));
        field.clear();
        if (i < text.size() && text[i] == '\n') {
            out.push_back(std::move(record));
            record.clear();
        }
        // Steps over the comma or LF that ended the field; at the end of the text it only pushes
        // `i` past the size.
        ++i;
    }
    // A text that does not end with LF leaves a partial record here and fails. An empty text
    // yields no records and passes.
    EXPECT_TRUE(record.empty()) << "the text does not end with LF";
    return out;
}

// Fills the store over two days: a client name with a comma and quotes, a project name that starts
// with `=`, a deleted project with one entry, one entry without a project, one running timer, one
// deleted entry, and a description with a line break and quotes.
struct Exports : TimelineFixture {
    const Value two_days{{"from", "2025-03-03"}, {"to", "2025-03-04"}};

    Exports() {
        // The clock stands at `at(20)`, after every first-day entry. `e7` never ends, so it stays
        // running.
        clock.set_ms(at(20));
        add_projects();
        add_entries();
        {
            auto s = state->store.lock();
            EXPECT_TRUE(db::projects::insert_client(s->db, "c1", "Acme, \"Berlin\"", 1).ok());
            EXPECT_TRUE(db::projects::insert_client(s->db, "c2", "Gone Ltd", 1).ok());
            db::ProjectEdit gone;
            gone.id = "gone";
            gone.name = "Gone";
            gone.client_id = "c2";
            gone.rate_cents = 100;
            EXPECT_TRUE(db::projects::insert_project(s->db, gone, 1).ok());
        }
        edit_project("alpha", [](db::ProjectEdit& p) {
            p.client_id = "c1";
            p.rate_cents = 9000;
        });
        edit_project("beta", [](db::ProjectEdit& p) {
            p.name = "=HYPERLINK(1)";
            p.rate_cents = 5000;
        });
        edit_project("vee", [](db::ProjectEdit& p) { p.rate_cents = 12000; });
        // The project `gone` is deleted after its client exists; its entry `e8` is written later
        // and shows as Unfiled in every export.
        store([](db::Db& d) { return db::testing::delete_project(d, "gone", 2); });
        entry("e5", at(13), at(13, 30), "beta");
        entry("e6", at(14), at(14, 20), std::nullopt);
        entry("e7", at(15), std::nullopt, "alpha");  // running
        entry("e8", at(16), at(16, 6), "gone");
        entry("e9", at(24 + 9), at(24 + 9, 30), "alpha");
        entry("e10", at(24 + 10), at(24 + 11), "alpha");
        // `e10` is deleted, so the 4th keeps only `e9` in the exports, and `export.span` must not
        // count it either.
        store([](db::Db& d) { return db::entries::delete_entry(d, "e10", 3); });
        auto s = state->store.lock();
        EXPECT_TRUE(
            db::entries::set_entry_description(s->db, "e5", "line one\nline two, \"quoted\"", 1)
                .ok());
    }
};

TEST(ExportMethods, CsvLinesTotalsAndGuardedCells) {
    Exports t;
    const std::string before = t.snapshot();
    const Value plain = t.result("export.csv", t.two_days);
    EXPECT_EQ(plain["from"], "2025-03-03");
    EXPECT_EQ(plain["to"], "2025-03-04");
    // Eight rows: the running `e7` and the deleted `e10` are left out. The total 2:36 is
    // 7+8+45+10+30+20+6+30 minutes. Amounts come from exact time, e.g. 7 min at 90.00 is 10.50,
    // not 0.12 h × 90. Beta is not billable and `old` has no rate, so both leave amount empty.
    EXPECT_EQ(plain["rows"], 8);
    EXPECT_EQ(plain["csv"],
              "date,start,end,duration,hours,project,client,description,billable,rate,amount\n"
              "2025-03-03,09:00,09:07,0:07,0.12,Project alpha,\"Acme, \"\"Berlin\"\"\",,yes,90.00,"
              "10.50\n"
              "2025-03-03,09:10,09:18,0:08,0.13,Project alpha,\"Acme, \"\"Berlin\"\"\",,yes,90.00,"
              "12.00\n"
              "2025-03-03,10:45,11:30,0:45,0.75,Project vee,,,yes,120.00,90.00\n"
              "2025-03-03,12:20,12:30,0:10,0.17,Project old,,,yes,,\n"
              "2025-03-03,13:00,13:30,0:30,0.50,'=HYPERLINK(1),,\"line one\nline two, "
              "\"\"quoted\"\"\",no,50.00,\n"
              "2025-03-03,14:00,14:20,0:20,0.33,Unfiled,,,no,,\n"
              "2025-03-03,16:00,16:06,0:06,0.10,Unfiled,,,no,,\n"
              "2025-03-04,09:00,09:30,0:30,0.50,Project alpha,\"Acme, \"\"Berlin\"\"\",,yes,90.00,"
              "45.00\n"
              "Total,,,2:36,2.60,,,,,,157.50\n");
    const Records records = read_csv(plain["csv"].get<std::string>());
    ASSERT_EQ(records.size(), 10u);
    for (const auto& r : records)
        EXPECT_EQ(r.size(), 11u) << r[0];
    EXPECT_EQ(records[1][6], "Acme, \"Berlin\"");
    EXPECT_EQ(records[5][5], "'=HYPERLINK(1)");
    EXPECT_EQ(records[5][7], "line one\nline two, \"quoted\"");
    // The exports only read the store: its snapshot is the same before and after.
    EXPECT_EQ(t.snapshot(), before);  // only read

    // Rounded up to 15 minutes per project, phase and day: the group's value and amount sit on
    // its last line; time without a project shows its plain sum.
    t.set_rounding(true, "up", 15);
    // With rounding, a `rounded` column sits at index 5 and shifts the later cells by one.
    const Value rounded = t.result("export.csv", t.two_days);
    const Records lines = read_csv(rounded["csv"].get<std::string>());
    ASSERT_EQ(lines.size(), 10u);
    for (const auto& r : lines)
        EXPECT_EQ(r.size(), 12u) << r[0];
    EXPECT_EQ(lines[0][5], "rounded");
    // Alpha on the 3rd has 7+8=15 min, so 0.25 h and 22.50 sits on its second line. `old` has 10
    // min, rounded up to 0.25. Unfiled shows the plain 20+6=26 min as 0.43. Total:
    // 0.25+0.75+0.25+0.50+0.43+0.50=2.68.
    const std::vector<std::vector<std::string>> cells = {
        // rounded, amount
        {"", ""}, {"0.25", "22.50"}, {"0.75", "90.00"}, {"0.25", ""},      {"0.50", ""},
        {"", ""}, {"0.43", ""},      {"0.50", "45.00"}, {"2.68", "157.50"}};
    for (std::size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(lines[i + 1][5], cells[i][0]) << i;
        EXPECT_EQ(lines[i + 1][11], cells[i][1]) << i;
    }
    // The duration column of the total stays unrounded.
    EXPECT_EQ(lines[9][3], "2:36");
    // The rows kept for their groups keep their own descriptions.
    EXPECT_EQ(lines[5][8], "line one\nline two, \"quoted\"");
    EXPECT_EQ(lines[4][8], "");
}

TEST(ExportMethods, MatrixOfProjectsByDay) {
    Exports t;
    const Value plain = t.result("export.matrix", t.two_days);
    // Five project lines, sorted case-blind with Unfiled last. The leading quote of the guarded
    // name sorts before letters. The total line is 0.50+0.25+0.17+0.75+0.43=2.10.
    EXPECT_EQ(plain["projects"], 5);
    EXPECT_EQ(plain["rows"], 8);
    EXPECT_EQ(plain["csv"],
              "project,client,2025-03-03,2025-03-04,Total\n"
              "'=HYPERLINK(1),,0.50,,0.50\n"
              "Project alpha,\"Acme, \"\"Berlin\"\"\",0.25,0.50,0.75\n"
              "Project old,,0.17,,0.17\n"
              "Project vee,,0.75,,0.75\n"
              "Unfiled,,0.43,,0.43\n"
              "Total,,2.10,0.50,2.60\n");
    for (const auto& r : read_csv(plain["csv"].get<std::string>()))
        EXPECT_EQ(r.size(), 5u) << r[0];

    t.set_rounding(true, "up", 15);
    const Value rounded = t.result("export.matrix", t.two_days);
    // Rounding rounds each project's day cell, e.g. `old` 10 min to 0.25, and adds an `Unrounded`
    // column of the plain totals: 2.18+0.50=2.68 against 2.60.
    EXPECT_EQ(rounded["csv"],
              "project,client,2025-03-03,2025-03-04,Total,Unrounded\n"
              "'=HYPERLINK(1),,0.50,,0.50,0.50\n"
              "Project alpha,\"Acme, \"\"Berlin\"\"\",0.25,0.50,0.75,0.75\n"
              "Project old,,0.25,,0.25,0.17\n"
              "Project vee,,0.75,,0.75,0.75\n"
              "Unfiled,,0.43,,0.43,0.43\n"
              "Total,,2.18,0.50,2.68,2.60\n");

    // A client name with a line break is one line of the matrix, not two.
    t.store([](db::Db& d) { return db::projects::insert_client(d, "c3", "two\nlines", 1); });
    t.set_client("alpha", "c3");
    // The quoted line break keeps alpha's row whole, so the matrix still counts five projects.
    EXPECT_EQ(t.result("export.matrix", t.two_days)["projects"], 5);
}

// An entry's phase is found by its id, which a range without phases never reads: a project's
// time with a phase and without one on one day is two rounding groups, each rounded on its own.
TEST(ExportMethods, EachPhaseOfADayRoundsOnItsOwn) {
    Exports t;
    t.entry("e11", TimelineFixture::at(17), TimelineFixture::at(17, 5), "vee");
    t.entry("e12", TimelineFixture::at(24 + 12), TimelineFixture::at(24 + 12, 5), "vee");
    t.set_rounding(true, "up", 15);
    const Records lines = read_csv(t.result("export.csv", t.two_days)["csv"].get<std::string>());
    std::vector<std::vector<std::string>> vee;  // start, rounded, amount
    for (const auto& r : lines) {
        // Keeps only the 12-cell rounded lines of vee, taking start, rounded and amount.
        if (r.size() == 12 && r[6] == "Project vee") vee.push_back({r[1], r[5], r[11]});
    }
    // On the 3rd vee's 45 min and 5 min round apart to 0.75 and 0.25. Rounded as one group, 50 min
    // would give 1.00. Each amount is the rounded hours at 120.00, e.g. 0.25 × 120 = 30.00.
    const std::vector<std::vector<std::string>> want = {
        {"10:45", "0.75", "90.00"}, {"17:00", "0.25", "30.00"}, {"12:00", "0.25", "30.00"}};
    EXPECT_EQ(vee, want);
    // The next day has no phase: its rows are read without ids and round by project.
    const Records next =
        read_csv(t.result("export.csv", Value{{"from", "2025-03-04"}})["csv"].get<std::string>());
    // With only `from`, the range is that one day: header, `e9`, `e12` and the total.
    ASSERT_EQ(next.size(), 4u);
    EXPECT_EQ(next[2][6], "Project vee");
    EXPECT_EQ(next[2][5], "0.25");
}

TEST(ExportMethods, RangesDefaultsAndEmptyDays) {
    Exports t;
    // Backwards is the same range the right way round.
    const Value backwards =
        t.result("export.csv", Value{{"from", "2025-03-04"}, {"to", "2025-03-03"}});
    // A reversed range gives the same result, including the echoed `from` and `to`.
    EXPECT_EQ(backwards, t.result("export.csv", t.two_days));
    EXPECT_EQ(t.result("export.matrix", Value{{"from", "2025-03-04"}, {"to", "2025-03-03"}}),
              t.result("export.matrix", t.two_days));
    // Without from and to, the request's day; an unreadable `to` is `from`.
    const Value one = t.result("export.csv", Value{{"date", "2025-03-04"}});
    EXPECT_EQ(one["from"], "2025-03-04");
    EXPECT_EQ(one["to"], "2025-03-04");
    // Only `e9` is on the 4th, since `e10` is deleted.
    EXPECT_EQ(one["rows"], 1);
    EXPECT_EQ(t.result("export.csv", Value{{"from", "2025-03-04"}, {"to", "tomorrow"}})["rows"], 1);

    const Value none{{"from", "2025-03-05"}, {"to", "2025-03-07"}};
    const Value csv = t.result("export.csv", none);
    EXPECT_EQ(csv["rows"], 0);
    EXPECT_EQ(csv["csv"],
              "date,start,end,duration,hours,project,client,description,billable,rate,amount\n"
              "Total,,,0:00,0.00,,,,,,\n");
    const Value matrix = t.result("export.matrix", none);
    EXPECT_EQ(matrix["projects"], 0);
    // The matrix keeps one column per day even when the range has no entries, and every total
    // reads 0.00.
    EXPECT_EQ(matrix["csv"],
              "project,client,2025-03-05,2025-03-06,2025-03-07,Total\n"
              "Total,,0.00,0.00,0.00,0.00\n");
    t.set_rounding(true, "nearest", 6);
    // With rounding on, an empty range still shows the `rounded` column, with 0.00 in the total.
    EXPECT_EQ(t.result("export.csv", none)["csv"],
              "date,start,end,duration,hours,rounded,project,client,description,billable,rate,"
              "amount\n"
              "Total,,,0:00,0.00,0.00,,,,,,\n");
}

TEST(ExportMethods, RefusalsAndStoreFailures) {
    Exports t;
    const std::string years = "that time is outside the years Quorvel keeps, 2000 to 2099";
    // Dates before 2000 or after 2099 are refused with the same message by both exports. So is a
    // request with `at` 0.
    for (const Value& params : {Value{{"from", "1999-12-31"}, {"to", "2025-03-03"}},
                                Value{{"from", "0001-01-01"}, {"to", "9999-12-31"}},
                                Value{{"from", "2100-01-01"}}, Value{{"at", 0}}}) {
        EXPECT_EQ(t.failure("export.csv", params), years) << params.dump();
        EXPECT_EQ(t.failure("export.matrix", params), years) << params.dump();
    }
    // The first and last days of the kept years are accepted.
    EXPECT_EQ(t.result("export.csv", Value{{"from", "2000-01-01"}, {"to", "2000-01-01"}})["rows"],
              0);
    EXPECT_EQ(t.result("export.csv", Value{{"from", "2099-12-31"}})["rows"], 0);

    // With the entries table renamed, each of the three methods fails with a message that starts
    // with `sqlite: `; `rfind` at 0 checks that prefix.
    t.store([](db::Db& d) { return db::testing::rename_table(d, "time_entries", "kept_entries"); });
    for (const char* m : {"export.csv", "export.matrix", "export.span"}) {
        const std::string e = t.failure(m, t.two_days);
        EXPECT_EQ(e.rfind("sqlite: ", 0), 0u) << m << ": " << e;
    }
}

TEST(ExportMethods, SpanOfLiveEntries) {
    TimelineFixture empty;
    // A store with no entries gives null for both ends of the span.
    EXPECT_EQ(empty.result("export.span"), (Value{{"first", nullptr}, {"last", nullptr}}));
    Exports t;
    // The running timer counts; the deleted entry of the 4th at 10:00 does not move the end.
    EXPECT_EQ(t.result("export.span"), (Value{{"first", "2025-03-03"}, {"last", "2025-03-04"}}));
    // `24 * 3 + 23` hours after the base is 23:30 on the 6th. A running entry without a project
    // there moves the end of the span to that day.
    t.entry("late", TimelineFixture::at(24 * 3 + 23, 30), std::nullopt, std::nullopt);
    EXPECT_EQ(t.result("export.span")["last"], "2025-03-06");
}

}  // namespace
}  // namespace quorvel::agent
