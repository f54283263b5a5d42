#pragma once
// The write-ahead log's file, as the writer keeps it: the length past which it is cut back
// (log_cut.hpp), and its header.
#include <cstdint>

namespace quorvel::db::detail {

// The write-ahead log's length past which the writer cuts it back.
inline constexpr std::int64_t kLogSizeLimit = std::int64_t{8} << 20;
// The log's header, before its first frame: its salts change whenever the log starts over, so
// two logs with the same header are one.
inline constexpr std::int64_t kLogHeaderBytes = 32;

}  // namespace quorvel::db::detail
