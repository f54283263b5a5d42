#pragma once
// What the endpoint contract tests need from each platform's test program.
#include <string>
#include <string_view>

namespace quorvel::platform::contract {

// An endpoint name of this user that no other test uses.
std::string unique_endpoint(std::string_view tag);

// False where the system lets a second "first instance" of an endpoint be created (Wine
// ignores FILE_FLAG_FIRST_PIPE_INSTANCE), so single-instance cannot be checked there.
bool enforces_first_instance();

}  // namespace quorvel::platform::contract
