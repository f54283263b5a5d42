#pragma once
// The writer's last fold of its write-ahead log, at a close that must end by a given moment (the
// agent's stop). Copying the log into the file ends with the copied pages synced to disk, which
// no interrupt reaches and which takes as long as the disk does: hundreds of megabytes, gathered
// while another program read, take seconds. So a log longer than can be folded surely in time is
// not begun; it stays beside the file, which reads the same with it (every commit is in it), and
// the next open folds it in. A fold still under way at the moment is interrupted, with the same
// outcome.
#include <chrono>
#include <cstdint>

struct sqlite3;

namespace quorvel::db::detail {

// What a slow disk surely writes in a second: a close folds no more than that many bytes for each
// second left. With a second and a half left that is three times what the writer's cut lets the
// log grow to while nothing holds it up, so an ordinary stop always folds.
inline constexpr std::int64_t kSureBytesPerSecond = std::int64_t{16} << 20;

// Folds the writer's log into the file by `by`, or not at all; whether all of it is in the file.
// `bytes` are not yet in the file as the writer counts them; the log's index may count more
// (another program's commits since the writer last wrote), and the larger count decides.
bool fold_log_by(sqlite3* db, std::int64_t bytes, std::chrono::steady_clock::time_point by);

}  // namespace quorvel::db::detail
