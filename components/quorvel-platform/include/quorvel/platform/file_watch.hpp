#pragma once
// A watch on a few files of one folder: what tells the agent that one of them was made, deleted,
// moved, had its attributes changed or was written into, with no wake while nothing happens.
// Where the system offers none, the caller looks on a timer instead.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/platform/error.hpp"

namespace quorvel::platform {

class FileWatch {
  public:
    virtual ~FileWatch() = default;
    // Returns once something happened to a watched file since the last return (at once when
    // something did meanwhile); changes the system dropped count as one. An error once the
    // watch can tell nothing more (its folder gone or moved, the watch closed): from then on
    // only a look tells.
    virtual asio::awaitable<PResult<>> changed() = 0;
    // Whether something happened since the last return of changed() or of this, without
    // waiting; what it found is taken.
    virtual bool changed_since() = 0;
    // Ends the watch: a changed() waiting returns an error.
    virtual void close() = 0;
};

struct WatchedFiles {
    std::filesystem::path folder;
    // Made, deleted, moved in or out, attributes changed.
    std::vector<std::string> names;
    // Of those, the ones whose writes and truncations count too. The others are left out so
    // that a writer's own log does not wake it at every commit, where the system can tell.
    std::vector<std::string> written;
};

// A watch on the files, on the calling executor's thread; an error saying why where the system
// offers none here (none at all, the folder missing, the user's limit of watches reached).
PResult<std::unique_ptr<FileWatch>> watch_files(asio::any_io_executor executor, WatchedFiles files);

}  // namespace quorvel::platform
