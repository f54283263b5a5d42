#pragma once
// The name tables the rule export and import resolve names with (projects, clients and Vorna
// phases), read in one go.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/db/projects.hpp"

namespace quorvel::agent::handlers {

using NameTable = std::map<std::string, std::string, std::less<>>;
using PhaseTable = std::map<std::string, std::vector<ProjectPhase>, std::less<>>;

// The name tables the rule export and import resolve names with, read in one go.
struct Catalog {
    std::vector<db::ProjectRow> projects;  // live ones, archived included, in the store's order
    NameTable clients;                     // client id to name
    PhaseTable open_phases;                // Vorna project id to its phases not archived
    PhaseTable archived_phases;            // Vorna project id to its archived phases

    // The caller holds the store.
    static db::DbResult<Catalog> load(db::Db& db);

    std::optional<std::string> name_of(const db::ProjectRow& row) const;
    // The archived phases of the row's Vorna project; empty without a link.
    const std::vector<ProjectPhase>& phases_of(const db::ProjectRow& row) const;
    // Its open phases.
    const std::vector<ProjectPhase>& phases_of_b(const db::ProjectRow& row) const;

    static std::optional<std::string> client_name_of(const NameTable& clients,
                                                     const db::ProjectRow& row);
    // From an id to its record, then from the record's optional reference (`ref`) to a name.
    template <class Record, class Ref>
    static std::optional<std::string> phase_name(
        const std::map<std::string, Record, std::less<>>& records, std::string_view id, Ref ref,
        const NameTable& names) {
        auto record = records.find(id);
        if (record == records.end()) return std::nullopt;
        const std::optional<std::string>& key = std::invoke(ref, record->second);
        if (!key) return std::nullopt;
        auto name = names.find(*key);
        if (name == names.end()) return std::nullopt;
        return name->second;
    }
};

}  // namespace quorvel::agent::handlers
