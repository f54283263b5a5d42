#pragma once
// Lines of the input stream, each bounded in memory whatever its length on the wire.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "quorvel/core/result.hpp"

namespace quorvel::mcp {

inline constexpr std::size_t kLineLimit = 2'097'152;

struct Line {
    // The line without its line end; only its first limit + 1 bytes when it is longer.
    std::string text;
    // The true length in bytes, without the line end.
    std::size_t length = 0;
    // Empty or white space only (Unicode white space).
    bool blank = true;
};

class LineReader {
  public:
    // Fills the buffer with what is available, without waiting past a "\n"; 0 at the end.
    using Source = std::function<std::size_t(std::span<char>, std::error_code&)>;

    explicit LineReader(Source source, std::size_t limit = kLineLimit);

    // The next line; none at the end of input; the error text when the input cannot be read or
    // is not UTF-8.
    core::Result<std::optional<Line>, std::string> next();

  private:
    Source source_;
    std::size_t limit_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace quorvel::mcp
