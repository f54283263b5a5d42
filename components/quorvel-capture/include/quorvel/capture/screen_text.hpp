#pragma once
// Text recognised on screen as a window's title: whether a window's screen may be read at all,
// whether a line may serve as its title, and which line names it best.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/capture/records.hpp"
#include "quorvel/platform/records.hpp"

namespace quorvel::capture::screen_text {

// Menu and caption words that never make a title (compared with the lower-cased line).
inline constexpr std::array<std::string_view, 12> kUiWords = {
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

// Whether screen text may be read for this window: the screen-text switch is on, and the
// window is not a browser, a system window or a program on the never-read list.
bool may_read_screen_text(bool screen_text_on, const Sample& sample);

// The kept line that best names the window: the tallest, nearest the top among equals, the
// later among lines equal in both. When more than one line holds a letter it must stand out:
// at least 1.2 times the median height of those lines.
std::optional<std::string> choose_screen_line(std::span<const platform::ScreenLine> lines,
                                              const LineContext& context);

}  // namespace quorvel::capture::screen_text
