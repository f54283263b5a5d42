// The file watch of the native platform: each change to a watched file is told without a timer,
// a change to another file of the folder is not, and where the watch cannot be had, or can no
// longer tell anything, it says so. Every wait here is for a change the test made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/platform/file_watch.hpp"

namespace quorvel::platform::testing {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text,
           std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(file, std::ios::binary | mode);
    out << text;
}

struct Watched {
    core::testing::TempDir dir;
    asio::io_context io;
    std::unique_ptr<FileWatch> watch;

    Watched() {
        write(dir / "store", "file");
        write(dir / "store-wal", "log");
        write(dir / "other", "other");
        auto made = watch_files(io.get_executor(), {dir.path(), {"store", "store-wal"}, {"store"}});
        if (!made) ADD_FAILURE() << made.error().display();
        if (made) watch = std::move(made).value();
    }
    // Waits for the next change: true when told of one, false when the watch ended. Runs the
    // io context only until then: a watch may keep a read pending on it for good.
    bool next() {
        bool told = false;
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                told = static_cast<bool>(co_await watch->changed());
                done = true;
            },
            asio::detached);
        io.restart();
        while (!done && io.run_one() > 0) {
        }
        return told;
    }
};

// Each change is told once, whatever else the folder holds; other files and writes into a file
// whose writes do not count leave the watch quiet, so the system tells it at once.
TEST(FileWatchContract, TellsEachChangeToAWatchedFile) {
    const struct {
        const char* name;
        void (*change)(const fs::path& dir);
    } cases[] = {
        {"the file replaced by a rename",
         [](const fs::path& d) {
             write(d / "copy", "another");
             fs::rename(d / "copy", d / "store");
         }},
        {"the log deleted", [](const fs::path& d) { fs::remove(d / "store-wal"); }},
        {"the log replaced",
         [](const fs::path& d) {
             write(d / "copy", "another");
             fs::rename(d / "copy", d / "store-wal");
         }},
        {"the file written in place",
         [](const fs::path& d) { write(d / "store", "more", std::ios::app); }},
        {"the file cut short", [](const fs::path& d) { fs::resize_file(d / "store", 1); }},
        {"the file's attributes",
         [](const fs::path& d) { fs::permissions(d / "store", fs::perms::owner_read); }},
        {"the file deleted", [](const fs::path& d) { fs::remove(d / "store"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w;
        ASSERT_NE(w.watch, nullptr);
        // Quiet to begin with, and for what is not watched.
        write(w.dir / "other", "more", std::ios::app);
        write(w.dir / "store-wal", "more", std::ios::app);
        EXPECT_FALSE(w.watch->changed_since());
        c.change(w.dir.path());
        EXPECT_TRUE(w.next());
        // A write into the file put at the path counts as into the one before.
        if (fs::exists(w.dir / "store")) {
            fs::permissions(w.dir / "store", fs::perms::owner_all);
            write(w.dir / "store", "again", std::ios::app);
            EXPECT_TRUE(w.next());
        }
    }
}

TEST(FileWatchContract, AFolderThatCannotBeWatchedIsAnError) {
    core::testing::TempDir dir;
    asio::io_context io;
    auto made = watch_files(io.get_executor(), {dir / "missing", {"store"}, {"store"}});
    EXPECT_FALSE(made);
}

// The folder itself moved away: the watch tells the change, then that it can tell nothing more.
TEST(FileWatchContract, EndsWithItsFolder) {
    core::testing::TempDir outer;
    asio::io_context io;
    const fs::path folder = outer / "data";
    fs::create_directory(folder);
    write(folder / "store", "file");
    auto made = watch_files(io.get_executor(), {folder, {"store"}, {"store"}});
    ASSERT_TRUE(made) << made.error().display();
    auto watch = std::move(made).value();
    fs::remove_all(folder);
    // Windows may keep a folder that a handle holds open until the handle closes: gone only
    // then, there is nothing to tell before.
    if (fs::exists(folder))
        GTEST_SKIP() << "this system keeps a watched folder until its watch ends";
    bool first = false;
    bool second = true;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            first = static_cast<bool>(co_await watch->changed());
            second = static_cast<bool>(co_await watch->changed());
            done = true;
        },
        asio::detached);
    while (!done && io.run_one() > 0) {
    }
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
}

}  // namespace
}  // namespace quorvel::platform::testing
