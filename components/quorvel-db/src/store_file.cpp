#include "store_file.hpp"

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "connection.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db::detail {

namespace fs = std::filesystem;

namespace {

// How long the last copy of the log waits for a lock: the stop that closes the store is bounded.
constexpr int kLastCopyWaitMs = 1000;

int refuse_when_gone(void* arg) {
    auto& watch = *static_cast<FileWatch*>(arg);
    if (!file_gone(watch)) return 0;
    if (!watch.noticed.exchange(true) && watch.notice) watch.notice();
    return 1;
}

// The header of the log this connection has open; none when it is empty or unreadable.
std::optional<std::string> own_log_header(sqlite3* db) {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr) {
        return std::nullopt;
    }
    std::array<char, static_cast<std::size_t>(kLogHeaderBytes)> header{};
    if (log->pMethods->xRead(log, header.data(), header.size(), 0) != SQLITE_OK) {
        return std::nullopt;
    }
    return std::string(header.data(), header.size());
}

// Whether the log at `path` is this connection's: empty (nobody's pages), or with its header.
bool is_own_log(const fs::path& path, const std::optional<std::string>& own) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return false;
    if (size == 0) return true;
    if (!own) return false;
    std::ifstream in(path, std::ios::binary);
    std::string header(static_cast<std::size_t>(kLogHeaderBytes), '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    return in.gcount() == static_cast<std::streamsize>(header.size()) && header == *own;
}

void remove_left(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        core::log::error(kLogTarget, "could not remove what the store left beside its path",
                         {{"file", core::path_to_utf8(path)}, {"e", core::os_error_text(ec)}});
    }
}

}  // namespace

std::unique_ptr<FileWatch> watch_file(sqlite3* db) {
    auto watch = std::make_unique<FileWatch>();
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &watch->file) != SQLITE_OK) {
        watch->file = nullptr;
    }
    sqlite3_commit_hook(db, refuse_when_gone, watch.get());
    return watch;
}

bool file_gone(const FileWatch& watch) {
    sqlite3_file* file = watch.file;
    if (file == nullptr || file->pMethods == nullptr) return false;
    int moved = 0;
    if (file->pMethods->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
        return false;
    }
    return moved != 0;
}

DbError gone_error(const std::string& file) {
    return DbError::sqlite(SQLITE_READONLY_DBMOVED,
                           "the store file " + file +
                               " was deleted or replaced while in use, so nothing more is "
                               "written to it");
}

DbError gone_error(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    return gone_error(std::string(name != nullptr ? name : ""));
}

void close_gone(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    const fs::path file = name != nullptr ? core::path_from_utf8(name) : fs::path();
    // Into its own file, which a rename only moved elsewhere, and never the one at the path now.
    sqlite3_busy_timeout(db, kLastCopyWaitMs);
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    const auto own = own_log_header(db);
    sqlite3_close_v2(db);
    if (file.empty()) return;
    const fs::path log = fs::path(file).concat("-wal");
    const fs::path index = fs::path(file).concat("-shm");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(log, ec))) {
        // Another program's log, put there with its file, stays with it, and so does its index.
        if (!is_own_log(log, own)) return;
        remove_left(log);
    }
    if (fs::exists(fs::symlink_status(index, ec))) remove_left(index);
}

}  // namespace quorvel::db::detail
