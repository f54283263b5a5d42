#include "quorvel/db/testing/compiled.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::db::testing {

namespace {

struct Seen {
    std::mutex lock;
    bool counting = false;
    std::vector<std::string> lines;
};

Seen& seen() {
    static Seen s;
    return s;
}

// The statement a call of the authorizer belongs to, when it names one: each statement asks for
// its own kind first, and again for each column or subquery (one line for all of them).
const char* kind_of(int action) {
    switch (action) {
        case SQLITE_INSERT:
            return "INSERT";
        case SQLITE_UPDATE:
            return "UPDATE";
        case SQLITE_DELETE:
            return "DELETE";
        case SQLITE_SELECT:
            return "SELECT";
        case SQLITE_TRANSACTION:
            return "TRANSACTION";
        case SQLITE_SAVEPOINT:
            return "SAVEPOINT";
        case SQLITE_PRAGMA:
            return "PRAGMA";
        default:
            return nullptr;
    }
}

int authorize(void*, int action, const char* a, const char* b, const char*, const char* inner) {
    const char* kind = kind_of(action);
    // A trigger's or a view's statements are compiled into the statement that fires them.
    if (kind == nullptr || inner != nullptr) return SQLITE_OK;
    // Its first name: the table, the pragma, BEGIN or COMMIT; a savepoint's name after it.
    std::string line = kind;
    if (a != nullptr) line.append(" ").append(a);
    if (action == SQLITE_SAVEPOINT && b != nullptr) line.append(" ").append(b);
    Seen& s = seen();
    std::lock_guard held(s.lock);
    if (!s.counting) return SQLITE_OK;
    if (s.lines.empty() || s.lines.back() != line) s.lines.push_back(std::move(line));
    return SQLITE_OK;
}

int on_open(sqlite3* db, const char**, const sqlite3_api_routines*) {
    return sqlite3_set_authorizer(db, authorize, nullptr);
}

}  // namespace

CompiledStatements::CompiledStatements() {
    {
        Seen& s = seen();
        std::lock_guard held(s.lock);
        if (s.counting) std::abort();  // one count at a time
        s.counting = true;
        s.lines.clear();
    }
    if (sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_open)) != SQLITE_OK) std::abort();
}

CompiledStatements::~CompiledStatements() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(on_open));
    Seen& s = seen();
    std::lock_guard held(s.lock);
    s.counting = false;
    s.lines.clear();
}

std::vector<std::string> CompiledStatements::take() {
    Seen& s = seen();
    std::lock_guard held(s.lock);
    std::vector<std::string> out;
    out.swap(s.lines);
    return out;
}

}  // namespace quorvel::db::testing
