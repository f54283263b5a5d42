#pragma once
// Another program on the same store file, as a person's sqlite3 shell or script would be: a
// connection of its own, opened without any of the store's own code, so nothing this process
// keeps about the store hears of what it writes.
#include <filesystem>
#include <string_view>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"
#include "quorvel/db/rules.hpp"

struct sqlite3;

namespace quorvel::db::testing {

class Outside {
  public:
    explicit Outside(const std::filesystem::path& file);
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;
    ~Outside();

    DbResult<> run(std::string_view sql);
    // A confirmed manual entry.
    DbResult<> entry(std::string_view id, std::int64_t started_at,
                     std::optional<std::int64_t> ended_at, const OptText& project_id);
    // A user rule at the bottom of the list.
    DbResult<> rule(const RuleRow& rule);

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace quorvel::db::testing
