// Projects and clients.
#include <string>

#include "methods.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

// The editable keys of a project, read as create and update share them.
struct ProjectFields {
    std::string name;
    std::optional<std::string> client_id;
    // Optional so callers can tell a missing index: create fills it with the next free index,
    // update with 0.
    std::optional<std::int64_t> color_index;
    bool billable = true;
    std::optional<std::int64_t> rate_cents;
};

// The name is trimmed, so one of only spaces is refused as empty; the other keys are taken as
// given, and a missing `clientId` stays empty.
core::Res<ProjectFields> project_fields(const Value& params) {
    ProjectFields f;
    f.name = std::string(core::text::trim(text_param(params, "name").value_or("")));
    if (f.name.empty()) return core::fail(core::Error::invalid_argument("a project needs a name"));
    f.client_id = text_param(params, "clientId");
    f.color_index = int_param(params, "colorIndex");
    f.billable = inverted_switch_param(params, "billable");
    f.rate_cents = int_param(params, "rateCents");
    return f;
}

// --- projects ---

core::Res<Value> projects_list(State& state, const Request&, const Day&) {
    // Unlike `projects.listAll`, rows here carry neither `archivedAt` nor `vornaProjectId`.
    auto projects = state.projects();
    if (!projects) return core::propagate(projects);
    Value out = Value::array();
    for (const auto& p : *projects)
        out.push_back(project_value(p));
    return out;
}

core::Res<Value> projects_list_all(State& state, const Request&, const Day&) {
    auto read = state.read();
    // The phases and rows come from the same read, and each row is joined with the phases through
    // `Project::from_row`.
    auto phases = db::vorna::vorna_phases(read.db());
    if (!phases) return core::propagate(phases);
    auto rows = db::projects::all(read.db(), true);
    if (!rows) return core::propagate(rows);
    Value out = Value::array();
    for (const auto& row : *rows) {
        Value p = project_value(Project::from_row(row, *phases));
        p["archivedAt"] = or_null(row.archived_at);
        p["vornaProjectId"] = or_null(row.vorna_project_id);
        out.push_back(std::move(p));
    }
    return out;
}

core::Res<Value> projects_create(State& state, const Request& request, const Day&) {
    auto fields = project_fields(request.params);
    if (!fields) return core::propagate(fields);
    // The id is made before the store lock is taken.
    const std::string id = state.new_id();

    // One store lock covers both reading the next colour index and the insert.
    auto s = state.store.lock();
    auto next = db::projects::next_color_index(s->db);
    if (!next) return core::propagate(next);
    const db::ProjectEdit row{id,
                              fields->client_id,
                              fields->name,
                              fields->color_index.value_or(*next),
                              fields->billable,
                              fields->rate_cents};
    auto inserted = db::projects::insert_project(s->db, row, state.now_ms());
    if (!inserted) return core::propagate(inserted);
    return Value{{"id", id}};
}

// Projects linked to Vorna are changed there and imported again.
core::Res<bool> vorna_linked(db::Db& db, std::string_view id) {
    auto linked = db::projects::vorna_project_of(db, id);
    if (!linked) return core::propagate(linked);
    return linked->has_value();
}

core::Res<Value> projects_update(State& state, const Request& request, const Day&) {
    // A missing id becomes the empty string, which then matches no row and ends in "no such
    // project".
    const std::string id = text_param(request.params, "id").value_or("");
    auto fields = project_fields(request.params);
    if (!fields) return core::propagate(fields);

    auto s = state.store.lock();
    auto linked = vorna_linked(s->db, id);
    if (!linked) return core::propagate(linked);
    // The Vorna check comes before any write, so a linked project is never changed here.
    if (*linked) {
        return core::fail(core::Error::conflict(
            "This project comes from Vorna. Rename it there and import again."));
    }
    const db::ProjectEdit row{id,
                              fields->client_id,
                              fields->name,
                              fields->color_index.value_or(0),
                              fields->billable,
                              fields->rate_cents};
    auto changed = db::projects::update_project(s->db, row, state.now_ms());
    if (!changed) return core::propagate(changed);
    // Zero changed rows means the id matched nothing, which is reported as not found.
    if (*changed == 0) return core::fail(core::Error::not_found("no such project"));
    return Value{{"updated", *changed}};
}

core::Res<Value> projects_archive(State& state, const Request& request, const Day&) {
    // One handler serves both names; the method name picks archive or restore.
    const bool archive = request.method == "projects.archive";
    const std::string id = text_param(request.params, "id").value_or("");

    auto s = state.store.lock();
    auto linked = vorna_linked(s->db, id);
    if (!linked) return core::propagate(linked);
    if (*linked) {
        return core::fail(core::Error::conflict(
            archive ? "This project comes from Vorna. Archive it there and import again."
                    : "This project comes from Vorna. Reopen it there and import again."));
    }
    const std::int64_t now = state.now_ms();
    auto changed = archive ? db::projects::archive_project(s->db, id, now)
                           : db::projects::restore_project(s->db, id, now);
    if (!changed) return core::propagate(changed);
    // Answers the changed count, which is 0 without any error when the id matches nothing.
    return Value{{archive ? "archived" : "restored", *changed}};
}

// --- clients ---

core::Res<Value> clients_create(State& state, const Request& request, const Day&) {
    // Trimmed like a project name, so a name of only spaces is refused.
    const std::string name =
        std::string(core::text::trim(text_param(request.params, "name").value_or("")));
    if (name.empty()) return core::fail(core::Error::invalid_argument("a client needs a name"));
    const std::string id = state.new_id();

    auto s = state.store.lock();
    auto inserted = db::projects::insert_client(s->db, id, name, state.now_ms());
    if (!inserted) return core::propagate(inserted);
    return Value{{"id", id}};
}

core::Res<Value> clients_list(State& state, const Request&, const Day&) {
    auto read = state.read();
    auto clients = db::projects::clients(read.db());
    if (!clients) return core::propagate(clients);
    Value out = Value::array();
    for (const auto& c : *clients)
        out.push_back(Value{{"id", c.id}, {"name", c.name}});
    return out;
}

}  // namespace

// Each optional field becomes JSON null through `or_null`, and the phases become `{id, name}`
// pairs.
Value project_value(const Project& project) {
    Value phases = Value::array();
    for (const auto& ph : project.phases)
        phases.push_back(Value{{"id", ph.id}, {"name", ph.name}});
    return Value{{"billableByDefault", project.billable_by_default},
                 {"clientId", or_null(project.client_id)},
                 {"code", or_null(project.code)},
                 {"colorIndex", project.color_index},
                 {"id", project.id},
                 {"name", project.name},
                 {"phaseRequired", project.vorna_phase_required},
                 {"phases", std::move(phases)},
                 {"rateCents", or_null(project.rate_cents)}};
}

const std::vector<Method>& project_methods() {
    // `projects.restore` shares the archive handler, which tells the two apart by the method name.
    static const std::vector<Method> methods = {
        {"projects.list", projects_list, Runs::Reads},
        {"projects.listAll", projects_list_all, Runs::Reads},
        {"projects.create", projects_create, Runs::Writes},
        {"projects.update", projects_update, Runs::Writes},
        {"projects.archive", projects_archive, Runs::Writes},
        {"projects.restore", projects_archive, Runs::Writes},
        {"clients.create", clients_create, Runs::Writes},
        {"clients.list", clients_list, Runs::Reads},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
