#pragma once
// The log lines a test caused.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/log.hpp"

namespace quorvel::core::testing {

// Installs a sink that keeps every line in memory for the life of the object, in place of any
// sink installed before, and removes it at the end. Lines read "LEVEL target: message k=v".
class LogCapture {
  public:
    // `filter` as core::log::Filter reads it; by default every target at every level.
    explicit LogCapture(std::string_view filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // The number of lines that contain `text`.
    std::size_t count(std::string_view text) const;
    bool has(std::string_view text) const { return count(text) > 0; }

  private:
    std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace quorvel::core::testing
