/*
 * Gives the IPC contract tests socket names in fresh temporary folders. Each folder is recorded,
 * and a static object removes every recorded folder when the test program ends.
 */
#include "contract_support.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

namespace quorvel::platform::contract {

namespace {
// Folders made for the tests, removed when the test program ends.
struct Folders {
    std::mutex lock;
    std::vector<std::filesystem::path> made;
    ~Folders() {
        std::error_code ec;
        for (const auto& dir : made)
            std::filesystem::remove_all(dir, ec);
    }
};
Folders g_folders;
}  // namespace

std::string unique_endpoint(std::string_view tag) {
    // The process id keeps test programs apart, and the atomic counter keeps calls within one
    // program apart. For example, the third call in process 4711 names quorvel-ipc-test-4711-2.
    // The folder is only named here, not made, and remove_all with an error code passes over a
    // folder that was never made.
    static std::atomic<int> counter{0};
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("quorvel-ipc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    {
        std::lock_guard guard(g_folders.lock);
        g_folders.made.push_back(dir);
    }
    return (dir / "run" / (std::string(tag) + ".sock")).string();
}

bool enforces_first_instance() {
    return true;
}

}  // namespace quorvel::platform::contract
