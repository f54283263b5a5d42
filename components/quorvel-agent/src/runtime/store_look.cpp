/*
 * Finds and follows the store's file on disk. identify_store_file reduces a lookup to three
 * outcomes: the lookup failed, no file, or a file with its device and number. watch_store watches
 * the folder holding the store's file and its -wal and -shm companions. The task has State look at
 * the file once at start, again after each settled burst of changes, and, once watching fails or
 * there is no watch, every kLookEvery for good.
 */
#include "quorvel/agent/runtime/store_look.hpp"

#include <string>
#include <utility>

#include "quorvel/core/log.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/platform/error.hpp"
#include "quorvel/platform/private_files.hpp"

namespace quorvel::agent::store_look {

db::FileIdentity identify_store_file(const std::filesystem::path& path) {
    auto found = platform::private_files::file_identity(path);
    // A failed lookup yields a default identity, distinct from a confirmed missing file.
    if (!found) return {};
    if (!*found) return {.is = db::FileIdentity::Is::missing};
    return {
        .is = db::FileIdentity::Is::file, .device = (*found)->device, .number = (*found)->number};
}

namespace {
constexpr std::string_view kTarget = "quorvel_agent";
}  // namespace

platform::PResult<std::unique_ptr<platform::FileWatch>> watch_store(
    const asio::any_io_executor& executor, State& state) {
    std::optional<std::filesystem::path> file;
    {
        // The store's lock is held only long enough to copy the path.
        auto s = state.store.lock();
        file = s->db.file();
    }
    if (!file) return core::fail(platform::PlatformError::failed("the store has no file"));
    const std::string name = core::path_to_utf8(file->filename());
    return platform::watch_files(
        executor, {file->parent_path(), {name, name + "-wal", name + "-shm"}, {name}});
}

asio::awaitable<void> task(std::shared_ptr<State> state, std::unique_ptr<platform::FileWatch> watch,
                           Sleep sleep) {
    state->look_at_store_file();
    while (watch) {
        // Once the watch reports an error, the loop below falls back to polling.
        auto changed = co_await watch->changed();
        if (!changed) {
            core::log::warn(kTarget,
                            "the store's folder can no longer be watched; looking at the store "
                            "file every second",
                            {{"e", changed.error().display()}});
            break;
        }
        // Waits up to kMostSettles rounds of kSettle while changes keep coming, so a burst of
        // writes leads to one look, not many.
        for (int settles = 0; settles < kMostSettles; ++settles) {
            co_await sleep(kSettle);
            if (!watch->changed_since()) break;
        }
        state->look_at_store_file();
    }
    for (;;) {
        co_await sleep(kLookEvery);
        state->look_at_store_file();
    }
}

}  // namespace quorvel::agent::store_look
