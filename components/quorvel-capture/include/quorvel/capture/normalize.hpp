#pragma once
// Text normalisation shared by title resolution, window labels and screen-text lines.
#include <string>
#include <string_view>

namespace quorvel::capture {

// Drops invisible format characters (soft hyphen, zero-width and bidirectional marks, word
// joiners, the byte-order mark), turns every run of white space into one space and trims.
std::string normalize(std::string_view text);

}  // namespace quorvel::capture
