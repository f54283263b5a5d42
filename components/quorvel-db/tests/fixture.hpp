#pragma once
// Temporary data folders and a migrated store on a real file.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/core/log.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db::testing {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Captures the store's log lines for the life of the object.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    std::size_t count_containing(std::string_view text) const;

  private:
    std::shared_ptr<core::log::MemorySink> sink_;
};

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
