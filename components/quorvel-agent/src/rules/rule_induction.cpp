// The search for rules to offer, over the examples of earlier filings.
#include "quorvel/agent/rules/rule_induction.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::induction {

using intelligence::Field;
using intelligence::Line;
using intelligence::Matcher;
using intelligence::Op;

namespace {

// What an offer is about: 0 a program and a title word, 1 a program on a website, 2 a
// website, 3 a program.
struct CandidateKey {
    // kind picks what first and second mean, as the comment above gives. Kinds 2 and 3 leave
    // second empty.
    std::uint8_t kind = 0;
    std::string first;
    std::string second;
    friend bool operator==(const CandidateKey&, const CandidateKey&) = default;
};

struct CandidateKeyHash {
    std::size_t operator()(const CandidateKey& k) const noexcept {
        const std::size_t a = std::hash<std::string>{}(k.first);
        const std::size_t b = std::hash<std::string>{}(k.second);
        // Multiplying by 4 leaves the low two bits free for kind. Keys that differ only in kind
        // therefore hash differently.
        return (a * 31 + b) * 4 + k.kind;
    }
};

struct ProjectTally {
    // count is how many filings of the key went to the project; newest is the latest at among
    // them.
    std::int64_t count = 0;
    std::int64_t newest = 0;
};

using ByProject = std::unordered_map<std::string, ProjectTally>;
using Tally = std::unordered_map<CandidateKey, ByProject, CandidateKeyHash>;

// Every key of every example, with each project's count and newest filing.
Tally tally_examples(const std::vector<db::ExampleRow>& examples) {
    Tally tally;
    for (const auto& ex : examples) {
        const auto ctx =
            classify::features(ex.at, ex.exe_name, ex.exe_name, ex.window_title, ex.host);
        const auto add = [&](CandidateKey key) {
            // operator[] creates the key's map and the project's tally on first sight, both
            // starting at zero.
            ProjectTally& t = tally[std::move(key)][ex.project_id];
            t.count += 1;
            t.newest = std::max(t.newest, ex.at);
        };
        // Each example adds one key per title_words entry, two more when it has a host, and always
        // one for the program alone. For example, a window with two title words on a host adds
        // five keys.
        for (const auto& word : ctx.title_words)
            add({0, ctx.exe_lower, word});
        if (ctx.host) {
            add({1, ctx.exe_lower, *ctx.host});
            add({2, *ctx.host, {}});
        }
        add({3, ctx.exe_lower, {}});
    }
    return tally;
}

Matcher key_matcher(const CandidateKey& key) {
    switch (key.kind) {
        case 0:
            return Matcher::all({Line::with_text(Field::App, Op::Is, key.first),
                                 Line::with_text(Field::Title, Op::Contains, key.second)});
        case 1:
            return Matcher::all({Line::with_text(Field::App, Op::Is, key.first),
                                 Line::with_text(Field::Site, Op::Is, key.second)});
        case 2:
            return Matcher::all({Line::with_text(Field::Site, Op::Is, key.first)});
        default:
            return Matcher::all({Line::with_text(Field::App, Op::Is, key.first)});
    }
}

std::string key_description(const CandidateKey& key) {
    switch (key.kind) {
        case 0:
            return key.first + " windows mentioning \"" + key.second + "\"";
        case 1:
            return key.first + " on " + key.second;
        case 2:
            return "anything on " + key.first;
        default:
            return "everything in " + key.first;
    }
}

bool same_matcher(const Matcher& a, const Matcher& b) {
    return a.any == b.any && a.lines == b.lines;
}

// The key's offer when enough recent filings went to one project and no enabled rule already
// files it there.
std::optional<Induction> offer_for(const CandidateKey& key, const ByProject& projects,
                                   const std::vector<intelligence::Rule>& rules, std::int64_t now) {
    std::int64_t total = 0;
    for (const auto& [_, t] : projects)
        total += t.count;
    // Fewer than kMinExamples filings in all, across every project, gives no offer.
    if (total < kMinExamples) return std::nullopt;
    // The top project is the one with the most filings. On a tie, max_element keeps the first it
    // meets in the unordered_map's order.
    auto top = std::max_element(projects.begin(), projects.end(), [](const auto& a, const auto& b) {
        return a.second.count < b.second.count;
    });
    // For example, 8 of 10 filings to one project gives a share of 0.8, which is then compared
    // against kMinShare.
    const float share = static_cast<float>(top->second.count) / static_cast<float>(total);
    if (share < kMinShare) return std::nullopt;
    // The top project's newest filing has to be within kFreshMs of now.
    if (now - top->second.newest > kFreshMs) return std::nullopt;
    Matcher matcher = key_matcher(key);
    // Only an enabled rule with an equal matcher and the same project stops the offer. A disabled
    // rule, or a rule to another project, does not.
    const bool ruled = std::any_of(rules.begin(), rules.end(), [&](const auto& r) {
        return r.enabled && same_matcher(r.matcher, matcher) && r.project_id == top->first;
    });
    if (ruled) return std::nullopt;
    // The reason holds the project id at this point; name_projects puts the name in later.
    std::string reason = "You have filed " + key_description(key) + " to " + top->first + " " +
                         std::to_string(top->second.count) + " times. Always do that?";
    return Induction{std::move(matcher), top->first, std::move(reason), top->second.count, share};
}

void best_first(std::vector<Induction>& offers) {
    // stable_sort keeps the tally's order among offers that by_specificity ranks equal.
    std::stable_sort(offers.begin(), offers.end(), [](const Induction& a, const Induction& b) {
        return intelligence::rules::by_specificity(
            {a.matcher.lines, static_cast<std::uint64_t>(a.support), a.reason},
            {b.matcher.lines, static_cast<std::uint64_t>(b.support), b.reason});
    });
}

// Offers the person declined go; a declined row that cannot be read is left out rather than
// failing the offers.
void drop_declined(std::vector<Induction>& offers,
                   const std::vector<db::DeclinedInductionRow>& rows) {
    std::vector<std::pair<Matcher, std::string>> declined;
    for (const auto& row : rows) {
        // Rows whose matcher JSON cannot be read are skipped.
        if (auto m = intelligence::Stored::from_json(row.matcher_json); m.ok()) {
            declined.emplace_back(std::move(*m), row.project_id);
        }
    }
    // An offer is removed when a declined row has the same project id and an equal matcher.
    std::erase_if(offers, [&](const Induction& offer) {
        return std::any_of(declined.begin(), declined.end(), [&](const auto& d) {
            return d.second == offer.project_id && same_matcher(d.first, offer.matcher);
        });
    });
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    // The search resumes after the inserted text, so a replacement that itself contains from is
    // not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The project id in each reason becomes the active project's name.
void name_projects(std::vector<Induction>& offers,
                   const std::vector<db::ActiveProjectRow>& active) {
    std::unordered_map<std::string, std::string> names;
    for (const auto& p : active)
        names.emplace(p.id, p.name);
    for (auto& offer : offers) {
        // Offers whose project is not in the active list keep the id in their reason.
        if (auto name = names.find(offer.project_id); name != names.end()) {
            offer.reason = replace_all(std::move(offer.reason), offer.project_id, name->second);
        }
    }
}

}  // namespace

// The steps run in order: tally, test each key, sort, drop declined offers, then name the
// projects. Declined rows are matched by project id, which is still in place until naming comes
// last.
std::vector<Induction> offers(const InductionRows& rows, std::int64_t now) {
    std::vector<Induction> out;
    for (const auto& [key, projects] : tally_examples(rows.examples)) {
        if (auto offer = offer_for(key, projects, rows.rules, now))
            out.push_back(std::move(*offer));
    }
    best_first(out);
    drop_declined(out, rows.declined);
    name_projects(out, rows.active);
    return out;
}

}  // namespace quorvel::agent::induction
