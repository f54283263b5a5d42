// The name tables of projects, clients and Vorna phases, read in one go.
#include "quorvel/agent/rules/project_catalog.hpp"

#include "quorvel/db/vorna.hpp"

namespace quorvel::agent::handlers {

namespace {

// A single shared empty list, so phases_in can hand back a reference for a project without phases,
// and that reference stays valid after the call.
const std::vector<ProjectPhase>& no_phases() {
    static const std::vector<ProjectPhase> none;
    return none;
}

// A project with no phase project id, or with one that is absent from the table, has no phases.
const std::vector<ProjectPhase>& phases_in(const PhaseTable& table, const db::ProjectRow& row) {
    if (!row.vorna_project_id) return no_phases();
    auto it = table.find(*row.vorna_project_id);
    return it == table.end() ? no_phases() : it->second;
}

}  // namespace

db::DbResult<Catalog> Catalog::load(db::Db& db) {
    Catalog c;
    auto phases = db::vorna::vorna_phases(db);
    if (!phases) return core::propagate(phases);
    for (const auto& ph : *phases) {
        // Each phase goes into archived_phases when its archived flag is nonzero, and otherwise
        // into open_phases. Phases are keyed by their phase project id and kept in the order
        // vorna_phases returns them.
        PhaseTable& table = ph.archived != 0 ? c.archived_phases : c.open_phases;
        table[ph.vorna_project_id].push_back(ProjectPhase{ph.id, ph.name});
    }
    auto projects = db::projects::all(db, true);
    if (!projects) return core::propagate(projects);
    c.projects = std::move(projects).value();
    auto clients = db::projects::clients(db);
    if (!clients) return core::propagate(clients);
    // Client rows are moved into the name table; emplace keeps the first name for a repeated id.
    for (auto& client : *clients)
        c.clients.emplace(std::move(client.id), std::move(client.name));
    return c;
}

std::optional<std::string> Catalog::name_of(const db::ProjectRow& row) const {
    return client_name_of(clients, row);
}

// phases_of reads archived_phases, while phases_of_b reads open_phases.
const std::vector<ProjectPhase>& Catalog::phases_of(const db::ProjectRow& row) const {
    return phases_in(archived_phases, row);
}

const std::vector<ProjectPhase>& Catalog::phases_of_b(const db::ProjectRow& row) const {
    return phases_in(open_phases, row);
}

std::optional<std::string> Catalog::client_name_of(const NameTable& clients,
                                                   const db::ProjectRow& row) {
    if (!row.client_id) return std::nullopt;
    auto it = clients.find(*row.client_id);
    if (it == clients.end()) return std::nullopt;
    return it->second;
}

}  // namespace quorvel::agent::handlers
