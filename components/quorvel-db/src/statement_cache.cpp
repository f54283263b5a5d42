// The statements a connection keeps prepared.
#include "statement_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace quorvel::db::detail {

StatementCache::~StatementCache() {
    for (auto& e : entries_)
        sqlite3_finalize(e.stmt);
}

DbResult<Statement> StatementCache::take(sqlite3* db, std::string_view sql) {
    const std::size_t hash = std::hash<std::string_view>{}(sql);
    bool busy = false;
    for (auto& e : entries_) {
        if (e.hash != hash || e.sql != sql) continue;
        if (e.in_use) {
            busy = true;
            continue;
        }
        e.in_use = true;
        e.last_use = ++uses_;
        return Statement(db, e.stmt, this);
    }
    auto fresh = Statement::prepare(db, sql);
    if (!fresh || busy) return fresh;
    Entry* slot = nullptr;
    if (entries_.size() < capacity_) {
        slot = &entries_.emplace_back();
    } else {
        // The idle one used least recently gives up its place; with every one in use, the new
        // statement is not kept.
        for (auto& e : entries_) {
            if (!e.in_use && (slot == nullptr || e.last_use < slot->last_use)) slot = &e;
        }
        if (slot == nullptr) return fresh;
        sqlite3_finalize(slot->stmt);
    }
    slot->hash = hash;
    slot->sql.assign(sql);
    slot->stmt = fresh->stmt_;
    slot->last_use = ++uses_;
    slot->in_use = true;
    fresh->cache_ = this;
    return fresh;
}

void StatementCache::give_back(sqlite3_stmt* stmt) noexcept {
    // The error a failed step left is that use's; reset answers it again and leaves the
    // statement ready to run.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (auto& e : entries_) {
        if (e.stmt == stmt) {
            e.in_use = false;
            return;
        }
    }
    sqlite3_finalize(stmt);  // not found: cleared while it was out
}

void StatementCache::clear() noexcept {
    std::erase_if(entries_, [](const Entry& e) {
        if (e.in_use) return false;
        sqlite3_finalize(e.stmt);
        return true;
    });
}

}  // namespace quorvel::db::detail
