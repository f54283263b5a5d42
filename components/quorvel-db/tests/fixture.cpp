#include "fixture.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

namespace quorvel::db::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("quorvel-db-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(rd()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

LogCapture::LogCapture() : sink_(std::make_shared<core::log::MemorySink>()) {
    core::log::shutdown();
    core::log::install(sink_, *core::log::Filter::parse("quorvel_db=trace"));
}

LogCapture::~LogCapture() {
    core::log::shutdown();
}

std::vector<std::string> LogCapture::lines() const {
    return sink_->lines();
}

std::size_t LogCapture::count_containing(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

Db open_migrated(const fs::path& file) {
    Db db = must(Db::open(file));
    must(db.migrate());
    return db;
}

std::vector<std::uint8_t> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

StoreTest::StoreTest() : db(open_migrated(dir.path() / "quorvel.db")) {}

}  // namespace quorvel::db::testing
