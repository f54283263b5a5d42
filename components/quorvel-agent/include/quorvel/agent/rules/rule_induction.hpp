#pragma once
// Rules offered from earlier filings: a program with a title word, a program on a website, a
// website, or a program that has always been filed to the same project. Pure: the rows the
// search reads in, the offers out, best first.
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/db/learning.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::agent::induction {

// The newest examples the search reads.
inline constexpr std::int64_t kExampleLimit = 4000;
// An offer needs this many filings of its pattern, this share of them to one project, and the
// newest of those no older than 14 days.
inline constexpr std::int64_t kMinExamples = 5;
inline constexpr float kMinShare = 0.95f;
inline constexpr std::int64_t kFreshMs = 1'209'600'000;

// One offer.
struct Induction {
    intelligence::Matcher matcher;
    std::string project_id;
    std::string reason;  // the question put to the person
    std::int64_t support = 0;
    float share = 0.0f;
};

// What the search reads under one hold of the store.
struct InductionRows {
    std::vector<db::ActiveProjectRow> active;
    std::vector<db::ExampleRow> examples;   // the newest kExampleLimit
    std::vector<intelligence::Rule> rules;  // as loaded for filing
    std::vector<db::DeclinedInductionRow> declined;
};

// The offers no enabled rule already makes and the person has not declined, ordered by
// `rules::by_specificity`; the reason names the project when it is active.
std::vector<Induction> offers(const InductionRows& rows, std::int64_t now);

}  // namespace quorvel::agent::induction
