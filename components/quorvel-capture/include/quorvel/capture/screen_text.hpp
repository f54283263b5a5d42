#pragma once
// Whether a line of text recognised on screen may serve as a window's title.
#include <array>
#include <string>
#include <string_view>

namespace quorvel::capture::screen_text {

// Menu and caption words that never make a title (compared with the lower-cased line).
inline constexpr std::array<std::string_view, 12> UI_WORDS = {
    "search", "file",     "edit",     "view",  "help",    "menu",
    "back",   "minimize", "maximize", "close", "new tab", "untitled",
};

// What the line must not merely repeat.
struct LineContext {
    std::string display_name;
    std::string exe_stem;  // the exe name without its suffix
    std::string title;     // the window's current title
};

// True when `line` reads like a heading: long enough, mostly letters, not a UI word, not the
// app's name or current title, and holding no e-mail address, long number or amount of money.
bool keep_line(const LineContext& context, std::string_view line);

}  // namespace quorvel::capture::screen_text
