// Fuzzes the reader of a pasted AI reply: the whole-text checks, the search for the rule list
// and the reading of every rule against a small catalogue. A reply is untrusted text: it must
// never crash, hang or make memory grow without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvel/agent/rules/rules_ai.hpp"

namespace {

using namespace quorvel;

const agent::rules_ai::Loaded& loaded() {
    static const agent::rules_ai::Loaded l = [] {
        agent::rules_ai::Loaded out;
        auto project = [&](const char* id, const char* name, const char* client, bool archived,
                           const char* vorna) {
            db::ProjectRow row;
            row.id = id;
            row.name = name;
            if (client) row.client_id = client;
            if (archived) row.archived_at = 1;
            if (vorna) {
                row.vorna_project_id = vorna;
                row.vorna_phase_required = 1;
            }
            out.catalog.projects.push_back(row);
        };
        project("p1", "Internal", nullptr, false, nullptr);
        project("p2", "Acme Rebrand", "c1", false, "vp");
        project("p3", "Acme Rebrand", "c2", false, nullptr);
        project("p4", "Old", nullptr, true, nullptr);
        out.catalog.clients = {{"c1", "Acme Ltd"}, {"c2", "Acme Inc"}};
        out.catalog.open_phases["vp"] = {{"ph1", "Design"}, {"ph2", "Build"}};
        out.catalog.archived_phases["vp"] = {{"ph0", "Pitch"}};
        db::RuleRow rule;
        rule.id = "r1";
        rule.matcher_json = R"({"exe":"figma.exe"})";
        rule.project_id = "p1";
        out.stored.push_back(rule);
        return out;
    }();
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto list = agent::rules_ai::find_reply_list(text);
    if (!list) {
        if (list.error().empty()) __builtin_trap();
        return 0;
    }
    auto reply = agent::rules_ai::read_rules(*list, loaded());
    agent::rules_ai::mark_duplicates(reply, loaded());
    if (reply.rules.size() != list->size()) __builtin_trap();
    for (const auto& rule : reply.rules) {
        if (rule.is_ok() && !rule.project) __builtin_trap();
    }
    return 0;
}
