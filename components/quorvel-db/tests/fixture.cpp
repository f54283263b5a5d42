/*
 * Test helpers that open and migrate a real store file, read a file's bytes whole, and give each
 * StoreTest its own migrated store inside its temporary folder.
 */
#include "fixture.hpp"

#include <fstream>
#include <iterator>

namespace quorvel::db::testing {

namespace fs = std::filesystem;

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
