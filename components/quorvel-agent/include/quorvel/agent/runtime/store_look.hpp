#pragma once
// The look at the store's files while nothing writes (State::look_at_store_file), on the changes
// the platform's watch tells of:
//   - a change to the store file, its log or the log's index (made, deleted, moved, attributes,
//     and the file written into or cut) brings a look once the folder has been quiet for
//     kSettle, so a copy or a removal under way is found ended, not halfway
//     (StoreLook.AChangeBringsALookWithoutATimer);
//   - the agent's own commits into the log bring none where the system can tell: each makes the
//     same look itself;
//   - nothing else wakes it: no timer while the watch works;
//   - where no watch can be had, or the watch can tell nothing more, a look every kLookEvery
//     instead (StoreLook.WithoutAWatchItLooksEverySecond,
//     StoreLook.AWatchThatEndsGivesWayToTheTimedLook).
// One look as it starts covers what happened before the watch began.
#include <chrono>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/platform/file_watch.hpp"

namespace quorvel::agent::store_look {

inline constexpr std::chrono::milliseconds kSettle{100};
// The longest a stream of changes holds the look back.
inline constexpr int kMostSettles = 20;
inline constexpr std::chrono::milliseconds kLookEvery{1000};

// What the store's files are to the store's own watch of them: the platform tells one file from
// another (Db::watch_log).
db::FileIdentity identify_store_file(const std::filesystem::path& path);

// The watch on the store's folder for State's store file, as the platform gives it: an error
// where none can be had.
platform::PResult<std::unique_ptr<platform::FileWatch>> watch_store(
    const asio::any_io_executor& executor, State& state);

// Runs for the agent's life on the io thread; `watch` null where none could be had.
asio::awaitable<void> task(std::shared_ptr<State> state, std::unique_ptr<platform::FileWatch> watch,
                           Sleep sleep);

}  // namespace quorvel::agent::store_look
