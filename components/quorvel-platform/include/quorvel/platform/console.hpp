#pragma once
// Standard input and output of a console program that speaks a line protocol.
// Implemented by the Windows component and by the POSIX stand-in (link
// `quorvel-platform-native`).

namespace quorvel::platform::console {

// Makes standard input and output carry bytes unchanged (binary mode on Windows, so a line ends
// in "\n" only), and makes a write to a closed output fail as an error instead of ending the
// process.
void use_binary_stdio();

}  // namespace quorvel::platform::console
