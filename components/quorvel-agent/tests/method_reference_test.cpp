// The method reference in docs/ names exactly the methods the dispatcher answers, so it cannot
// drift from the table.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvel/agent/handlers.hpp"

// Maps each file name under docs to its text; the test looks up "methods.md" in it and fails at
// once if that key is absent.
const std::map<std::string, std::string_view>& reference_docs();

namespace {

// Each method has a heading of its own: "### `family.verb`".
std::multiset<std::string> documented_methods(std::string_view text) {
    // A multiset, not a set, so that a method documented under two headings is kept twice and the
    // repeated check below can see it.
    std::multiset<std::string> names;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("### `") || !line.ends_with("`")) continue;
        // Drops the five-character prefix and the closing backtick. For example, "###
        // `online.push`" has 17 characters, so substr(5, 11) gives "online.push". A heading with
        // anything after the closing backtick fails ends_with and is skipped.
        names.insert(line.substr(5, line.size() - 6));
    }
    return names;
}

std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names)
        out += "\n  " + n;
    return out;
}

TEST(MethodReference, DocumentsEveryMethodOfTheTableOnceAndNoOther) {
    const auto& docs = reference_docs();
    const auto file = docs.find("methods.md");
    ASSERT_NE(file, docs.end()) << "docs/methods.md is missing";
    const auto documented = documented_methods(file->second);

    std::set<std::string> table;
    for (auto name : quorvel::agent::handlers::method_names())
        table.insert(std::string(name));
    std::set<std::string> missing;
    std::set<std::string> unknown;
    std::set<std::string> repeated;
    for (const auto& name : table) {
        if (!documented.contains(name)) missing.insert(name);
    }
    for (const auto& name : documented) {
        if (!table.contains(name)) unknown.insert(name);
        // The loop visits a twice-documented name once per heading. Collecting it into a set
        // reports it only once.
        if (documented.count(name) > 1) repeated.insert(name);
    }
    EXPECT_TRUE(missing.empty()) << "methods without a section in docs/methods.md:"
                                 << listed(missing);
    EXPECT_TRUE(unknown.empty()) << "sections in docs/methods.md for no method:" << listed(unknown);
    EXPECT_TRUE(repeated.empty()) << "methods with two sections:" << listed(repeated);
}

}  // namespace
