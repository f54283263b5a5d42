#pragma once
// The statements SQLite compiles in this process, seen as they are compiled: for tests that hold
// that a warm request prepares nothing again. Each connection opened while a count lives reports
// every statement compiled on it, a first prepare or SQLite's own again after a schema change,
// through its authorizer, which SQLite asks only while it compiles. Statements run through
// sqlite3_exec are compiled too, and counted.
#include <string>
#include <vector>

namespace quorvel::db::testing {

class CompiledStatements {
  public:
    // Counts on the connections opened from now on. One count at a time.
    CompiledStatements();
    CompiledStatements(const CompiledStatements&) = delete;
    CompiledStatements& operator=(const CompiledStatements&) = delete;
    ~CompiledStatements();

    // What was compiled since the last call, one line a statement as its authorizer named it
    // ("TRANSACTION BEGIN", "INSERT time_entries", "SELECT", ...); none when nothing was.
    std::vector<std::string> take();
};

}  // namespace quorvel::db::testing
