#pragma once
// The capture loop's pure window decisions: whether a title says more than the program's name,
// whether a window's screen may be read, and whether the user excluded it. Platform questions
// come in as values or functions; the loop itself lives in the agent.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/capture/exclusion.hpp"
#include "quorvel/capture/records.hpp"

namespace quorvel::capture::capture_loop {

// An exe name without a final ".exe" or ".EXE" (exactly these two spellings).
std::string_view exe_without_suffix(std::string_view exe_name);

// True when the sample's title says nothing more than the program's name.
bool title_names_app(const Sample& sample);

// Whether screen text may be read for this window: the screen-text switch is on, and the
// window is not a browser, a system window or a program on the never-read list.
bool may_read_screen_text(bool screen_text_on, const Sample& sample);

// The folder a file-manager window shows, asked of the platform with the window handle; none
// when it has none or the question failed.
using ShellAddress = std::function<std::optional<std::string>(std::uint64_t hwnd)>;

// True when any of the user's exclusions matches the sample. The shell folder is asked for only
// when a folder exclusion could need it.
bool is_excluded(std::span<const Exclusion> exclusions, const Sample& sample,
                 const ShellAddress& shell_address);

}  // namespace quorvel::capture::capture_loop
