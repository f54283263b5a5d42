#pragma once
// What the row types of every area share, and collectors for one-column statements.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/db/error.hpp"
#include "quorvel/db/statement.hpp"

namespace quorvel::db {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// Two text columns: (client id, name), (entry id, phase id) or (entry id, rule id).
struct TextPair {
    std::string first;
    std::string second;
    friend bool operator==(const TextPair&, const TextPair&) = default;
};

// Collectors for statements that other components prepare and bind themselves.
namespace rows {

// The first column of every row, as text / as an integer.
DbResult<std::vector<std::string>> collect_text_column(Statement& stmt);
DbResult<std::vector<std::int64_t>> collect_instants(Statement& stmt);

}  // namespace rows

}  // namespace quorvel::db
