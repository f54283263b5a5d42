// The method reference in docs/ names exactly the methods the dispatcher answers, so it cannot
// drift from the table; no page names a method the table does not have; and the tables of
// assistant tools list the catalogue's tools.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/rpc/catalogue.hpp"

// Maps a page's path, such as "docs/methods.md", to its text, as the lookups below use it.
const std::map<std::string, std::string_view>& reference_docs();

namespace {

// Each method has a heading of its own: "### `family.verb`".
std::multiset<std::string> documented_methods(std::string_view text) {
    // A multiset, so a method with two headings is counted twice and the repeat check can catch
    // it.
    std::multiset<std::string> names;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("### `") || !line.ends_with("`")) continue;
        // Drops the 5-character "### `" and the closing backtick. For "### `rules.list`" (16
        // characters), substr(5, 10) gives "rules.list".
        names.insert(line.substr(5, line.size() - 6));
    }
    return names;
}

std::set<std::string> table_methods() {
    std::set<std::string> table;
    // The dispatcher's own names, copied into a sorted set of strings.
    for (auto name : quorvel::agent::handlers::method_names())
        table.insert(std::string(name));
    return table;
}

// Every `family.verb` or "family.verb" of a page whose family is one of the table's.
std::set<std::string> mentioned_methods(std::string_view text, const std::set<std::string>& table) {
    std::set<std::string> families;
    for (const auto& name : table)
        families.insert(name.substr(0, name.find('.')));
    // Matches a lowercase family, a dot and a letters-only verb, framed by backticks or double
    // quotes in any mix. Only families the table has count, so `"config.json"` is ignored unless
    // "config" is a family.
    static const std::regex mention(R"([`"]([a-z]+)\.([A-Za-z]+)[`"])");
    std::set<std::string> found;
    const std::string page(text);
    for (auto it = std::sregex_iterator(page.begin(), page.end(), mention);
         it != std::sregex_iterator(); ++it) {
        if (families.contains((*it)[1].str())) found.insert((*it)[1].str() + "." + (*it)[2].str());
    }
    return found;
}

// Puts each name on its own indented line, to be appended to a failure message.
std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names)
        out += "\n  " + n;
    return out;
}

TEST(MethodReference, DocumentsEveryMethodOfTheTableOnceAndNoOther) {
    const auto& docs = reference_docs();
    const auto file = docs.find("docs/methods.md");
    ASSERT_NE(file, docs.end()) << "docs/methods.md is missing";
    const auto documented = documented_methods(file->second);
    const auto table = table_methods();
    ASSERT_FALSE(table.empty());

    std::set<std::string> missing;
    std::set<std::string> unknown;
    std::set<std::string> repeated;
    for (const auto& name : table) {
        if (!documented.contains(name)) missing.insert(name);
    }
    for (const auto& name : documented) {
        if (!table.contains(name)) unknown.insert(name);
        // documented is a multiset, so count() sees repeats. The repeated set keeps each name
        // once.
        if (documented.count(name) > 1) repeated.insert(name);
    }
    EXPECT_TRUE(missing.empty()) << "methods without a section in docs/methods.md:"
                                 << listed(missing);
    EXPECT_TRUE(unknown.empty()) << "sections in docs/methods.md for no method:" << listed(unknown);
    EXPECT_TRUE(repeated.empty()) << "methods with two sections:" << listed(repeated);
}

TEST(MethodReference, PagesNameOnlyMethodsOfTheTable) {
    const auto table = table_methods();
    const auto& docs = reference_docs();
    // These pages must be present, but the loop below scans every page in the map, not only these.
    for (const char* page : {"README.md", "docs/pipe.md", "docs/assistants.md",
                             "docs/trying-it-out.md", "docs/windows-checks.md"}) {
        EXPECT_TRUE(docs.contains(page)) << page << " is not compiled in";
    }
    for (const auto& [page, text] : docs) {
        std::set<std::string> unknown;
        for (const auto& name : mentioned_methods(text, table)) {
            if (!table.contains(name)) unknown.insert(name);
        }
        EXPECT_TRUE(unknown.empty())
            << page << " names methods the agent does not have:" << listed(unknown);
    }
}

TEST(MethodReference, ToolTablesListTheToolsOfTheCatalogueInItsOrder) {
    std::vector<std::string> catalogue(quorvel::rpc::TOOL_NAMES.begin(),
                                       quorvel::rpc::TOOL_NAMES.end());
    const auto& docs = reference_docs();
    for (const char* page : {"README.md", "docs/assistants.md"}) {
        const auto file = docs.find(page);
        ASSERT_NE(file, docs.end()) << page << " is not compiled in";
        // A tool's row starts "| `name` |".
        std::vector<std::string> rows;
        std::istringstream lines{std::string(file->second)};
        for (std::string line; std::getline(lines, line);) {
            // Any line starting "| `" is taken as a row, so another backtick-led table on the same
            // page would join the list. For "| `name` | text", end is 7 and the row is "name".
            if (!line.starts_with("| `")) continue;
            const auto end = line.find("` |", 3);
            if (end != std::string::npos) rows.push_back(line.substr(3, end - 3));
        }
        EXPECT_EQ(rows, catalogue) << "the tool table of " << page;
    }
}

}  // namespace
