#include "quorvel/agent/capture/assignment.hpp"

namespace quorvel::agent::handlers {

std::string_view assignment_text(AssignmentState state) {
    switch (state) {
        case AssignmentState::Suggested:
            return "suggested";
        case AssignmentState::Confirmed:
            return "confirmed";
        case AssignmentState::Rejected:
            return "rejected";
        case AssignmentState::Unassigned:
            break;
    }
    return "unassigned";
}

AssignmentState parse_assignment(std::string_view text) {
    if (text == "confirmed") return AssignmentState::Confirmed;
    if (text == "suggested") return AssignmentState::Suggested;
    if (text == "rejected") return AssignmentState::Rejected;
    return AssignmentState::Unassigned;
}

}  // namespace quorvel::agent::handlers
