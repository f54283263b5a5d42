#pragma once
// How an entry or a block stands with the user: the timeline blocks, the entry list and the
// store share it.
#include <cstdint>
#include <string_view>

namespace quorvel::agent::handlers {

// Stored and sent as its text.
enum class AssignmentState : std::uint8_t { Unassigned, Suggested, Confirmed, Rejected };
std::string_view assignment_text(AssignmentState state);
// "confirmed", "suggested" and "rejected" give their case; any other text is unassigned.
AssignmentState parse_assignment(std::string_view text);

}  // namespace quorvel::agent::handlers
