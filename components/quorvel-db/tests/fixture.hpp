#pragma once
// Temporary data folders and a migrated store on a real file. The store's own tests see its raw
// connection and SQL parts.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/db.hpp"
#include "sql_parts.hpp"

namespace quorvel::db::testing {

using core::testing::LogCapture;
using core::testing::TempDir;

// Unwraps a result in a test, failing the test with the error's text.
template <class T>
T must(DbResult<T> r) {
    if (!r) {
        ADD_FAILURE() << r.error().text();
        std::abort();
    }
    return std::move(r).value();
}
inline void must(DbResult<> r) {
    if (!r) {
        ADD_FAILURE() << r.error().text();
        std::abort();
    }
}

Db open_migrated(const std::filesystem::path& file);

std::vector<std::uint8_t> read_file(const std::filesystem::path& file);

// A store built by the real migrations in its own folder.
class StoreTest : public ::testing::Test {
  protected:
    StoreTest();
    TempDir dir;
    Db db;
};

}  // namespace quorvel::db::testing
