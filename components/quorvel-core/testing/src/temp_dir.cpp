#include "quorvel/core/testing/temp_dir.hpp"

#include <cstdint>
#include <system_error>

#include "quorvel/core/testing/unique_name.hpp"

namespace quorvel::core::testing {

namespace fs = std::filesystem;

namespace {

// A test may leave folders it made unwritable; open them again so they can be deleted.
void make_removable(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) make_removable(it->path());
    }
}

}  // namespace

TempDir::TempDir() {
    const fs::path base = fs::temp_directory_path();
    // create_directory says whether it made the folder, so a name taken by anyone else
    // (another test program running at the same time) is passed over.
    for (int attempt = 0;; ++attempt) {
        path_ = base / unique_name("qv-");
        if (fs::create_directory(path_)) break;
        if (attempt == 100) {
            throw fs::filesystem_error("no free temporary folder name", path_,
                                       std::make_error_code(std::errc::file_exists));
        }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
}

TempDir::~TempDir() {
    std::error_code ec;
    if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    make_removable(path_);
    fs::remove_all(path_, ec);
}

}  // namespace quorvel::core::testing
