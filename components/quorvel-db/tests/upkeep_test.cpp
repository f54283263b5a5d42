// The store's upkeep statements: the indexes it knows are rebuilt, no other name reaches SQL.
#include "quorvel/db/upkeep.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace quorvel::db::testing {
namespace {

class DbUpkeep : public StoreTest {};

TEST_F(DbUpkeep, RebuildsItsIndexesAndRefusesAnyOtherName) {
    for (auto index : upkeep::kTimeIndexes)
        must(upkeep::rebuild_index(db, index));
    for (std::string_view other :
         {"ix_entry_time", "activity_segments", "ix_seg_time; DROP TABLE x"})
        EXPECT_FALSE(upkeep::rebuild_index(db, other)) << other;
    must(upkeep::vacuum(db));
    must(db.check_integrity());
}

}  // namespace
}  // namespace quorvel::db::testing
