#include "watch_vfs.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <string_view>

#include "store_file.hpp"

namespace quorvel::db::detail {

namespace {

constexpr const char* kName = "quorvel-watch";

// The file as the layer hands it to SQLite: the system layer's own file follows it.
struct Watched {
    sqlite3_file base;
    sqlite3_file* real;
    const char* name;  // the main file's or the log's, SQLite's own text, alive until the close
    bool main;
    bool log;
};

// The log's header, which a writer writes as the log starts over: 32 bytes at its front.
constexpr int kLogHeaderBytes = 32;

sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs watch_vfs{};
// One table for each version of the methods the system layer's files offer.
std::array<sqlite3_io_methods, 4> tables{};

sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<Watched*>(f)->real;
}
const sqlite3_io_methods* m(sqlite3_file* f) {
    return real(f)->pMethods;
}

int x_close(sqlite3_file* f) {
    return m(f)->xClose(real(f));
}
int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    return m(f)->xRead(real(f), out, n, at);
}
int x_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
    const auto* w = reinterpret_cast<Watched*>(f);
    if (w->main && w->name != nullptr && writes_refused(w->name)) return SQLITE_IOERR_WRITE;
    const int rc = m(f)->xWrite(real(f), in, n, at);
    if (w->log && at == 0 && n >= kLogHeaderBytes && rc == SQLITE_OK) {
        std::string_view name(w->name);
        name.remove_suffix(4);  // "-wal"
        log_started_over(name, static_cast<const unsigned char*>(in));
    }
    return rc;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    const auto* w = reinterpret_cast<Watched*>(f);
    if (w->main && w->name != nullptr && writes_refused(w->name)) return SQLITE_IOERR_TRUNCATE;
    return m(f)->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
    return m(f)->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return m(f)->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int level) {
    return m(f)->xLock(real(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
    return m(f)->xUnlock(real(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) {
    return m(f)->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
    const auto* w = reinterpret_cast<Watched*>(f);
    // Sent by a connection that holds the log's copy lock, before it writes anything.
    if (op == SQLITE_FCNTL_CKPT_START && w->main && w->name != nullptr) before_copy(w->name, f);
    const int rc = m(f)->xFileControl(real(f), op, arg);
    if (op == SQLITE_FCNTL_CKPT_DONE && w->main && w->name != nullptr) after_copy(w->name, f);
    return rc;
}
int x_sector_size(sqlite3_file* f) {
    return m(f)->xSectorSize(real(f));
}
int x_device(sqlite3_file* f) {
    return m(f)->xDeviceCharacteristics(real(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return m(f)->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return m(f)->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    m(f)->xShmBarrier(real(f));
}
int x_shm_unmap(sqlite3_file* f, int remove) {
    return m(f)->xShmUnmap(real(f), remove);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return m(f)->xFetch(real(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    return m(f)->xUnfetch(real(f), at, p);
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* w = reinterpret_cast<Watched*>(f);
    w->real = reinterpret_cast<sqlite3_file*>(w + 1);
    w->main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const std::string_view named = name != nullptr ? name : "";
    w->log = (flags & SQLITE_OPEN_WAL) != 0 && named.size() > 4 &&
             named.substr(named.size() - 4) == "-wal";
    w->name = w->main || w->log ? name : nullptr;
    w->real->pMethods = nullptr;
    const int rc = system_vfs->xOpen(system_vfs, name, w->real, flags, out_flags);
    const sqlite3_io_methods* own = w->real->pMethods;
    // SQLite closes a file whose methods are set, even after a failed open.
    if (own == nullptr) {
        f->pMethods = nullptr;
        return rc;
    }
    const int version = own->iVersion < 1 ? 1 : (own->iVersion > 3 ? 3 : own->iVersion);
    f->pMethods = &tables[static_cast<std::size_t>(version)];
    return rc;
}

}  // namespace

void install_watch_vfs() {
    static const bool installed = [] {
        system_vfs = sqlite3_vfs_find(nullptr);
        if (system_vfs == nullptr) return false;
        for (int v = 1; v <= 3; ++v) {
            sqlite3_io_methods& t = tables[static_cast<std::size_t>(v)];
            t = sqlite3_io_methods{};
            t.iVersion = v;
            t.xClose = x_close;
            t.xRead = x_read;
            t.xWrite = x_write;
            t.xTruncate = x_truncate;
            t.xSync = x_sync;
            t.xFileSize = x_file_size;
            t.xLock = x_lock;
            t.xUnlock = x_unlock;
            t.xCheckReservedLock = x_check_reserved;
            t.xFileControl = x_file_control;
            t.xSectorSize = x_sector_size;
            t.xDeviceCharacteristics = x_device;
            if (v >= 2) {
                t.xShmMap = x_shm_map;
                t.xShmLock = x_shm_lock;
                t.xShmBarrier = x_shm_barrier;
                t.xShmUnmap = x_shm_unmap;
            }
            if (v >= 3) {
                t.xFetch = x_fetch;
                t.xUnfetch = x_unfetch;
            }
        }
        // Everything but the opening is the system layer's own: its methods read only the
        // fields copied here (the longest path, its own data).
        watch_vfs = *system_vfs;
        watch_vfs.pNext = nullptr;
        watch_vfs.zName = kName;
        watch_vfs.szOsFile = static_cast<int>(sizeof(Watched)) + system_vfs->szOsFile;
        watch_vfs.xOpen = x_open;
        return sqlite3_vfs_register(&watch_vfs, 1) == SQLITE_OK;
    }();
    (void)installed;
}

}  // namespace quorvel::db::detail
