// Paths as UTF-8 text, checked against the file system so that Windows' wide names count.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quorvel/core/path.hpp"
#include "quorvel/core/testing/temp_dir.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;

TEST(Path, NonAsciiNamesRoundTripThroughTheFileSystem) {
    testing::TempDir dir;
    for (const std::string name : {"plain.txt", "grüße.txt", "日本語 メモ.txt", "emoji 😀.txt"}) {
        // path_from_utf8 builds the native path, so the name must survive conversion to the
        // platform's own encoding.
        const fs::path file = dir.path() / path_from_utf8(name);
        std::ofstream(file) << "x";
        ASSERT_TRUE(fs::exists(file)) << name;
        // Converting the stored filename back must give the same UTF-8 bytes.
        EXPECT_EQ(path_to_utf8(file.filename()), name);
    }
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = path_to_utf8(entry.path().filename());
        // Names read back from the directory must convert both ways unchanged.
        EXPECT_EQ(path_from_utf8(name), entry.path().filename()) << name;
        ++seen;
    }
    // Four files were written, so four entries rule out extra or split names.
    EXPECT_EQ(seen, 4u);
}

}  // namespace
}  // namespace quorvel::core
