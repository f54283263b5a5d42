#pragma once
// What the row types of every area share.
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

}  // namespace quorvel::db
