#pragma once
// A private scratch folder for one test.
#include <filesystem>

namespace quorvel::core::testing {

// A fresh folder straight under the system's temporary folder, readable by its owner only and
// removed with everything in it when the object goes. The name is short ("qv-" and eight hex
// digits) so that a Unix socket path placed in it stays far below the 107-byte limit, however
// deep the checkout is.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& part) const {
        return path_ / part;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace quorvel::core::testing
