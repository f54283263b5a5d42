#pragma once
// Writes that belong together are made in one transaction on the writer: a call that fails
// halfway, on a full disk or on another program's lock, leaves nothing of itself behind, and its
// answer says so. A call that answers the failure never leaves part of its work stored.
#include <utility>

#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent {

// Runs `body` in a transaction on `db`, which the caller holds and which is in none: it commits
// when `body` succeeds and rolls back when it fails, or when the commit fails.
template <class Body>
auto all_or_nothing(db::Db& db, Body&& body) -> decltype(body()) {
    auto tx = db.begin();
    if (!tx) return core::propagate(tx);
    auto out = std::forward<Body>(body)();
    if (!out) return out;  // dropped unfinished, the transaction rolls back
    if (auto committed = tx->commit(); !committed) return core::propagate(committed);
    return out;
}

}  // namespace quorvel::agent
