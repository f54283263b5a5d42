#pragma once
// The texts the tray shows, shared by the Windows tray and its tests on every system: the menu
// label of each status, the fixed-size UTF-16 fields of the shell and the toast document.
#include <cstddef>
#include <string>
#include <string_view>

#include "quorvel/platform/records.hpp"

namespace quorvel::platform::tray_text {

// The tooltip, balloon title and balloon text fields hold 127, 63 and 255 units before the NUL.
inline constexpr std::size_t kTipUnits = 127;
inline constexpr std::size_t kInfoTitleUnits = 63;
inline constexpr std::size_t kInfoUnits = 255;

// The menu's middle item for a status: "Pause tracking", "Resume tracking", "Turn tracking on",
// "Sign in to start tracking" (an unknown byte reads as recording).
std::string_view menu_label(TrayStatus status);

// UTF-8 as UTF-16, cut before the first character that would make it longer than `max_units`;
// a character outside the BMP takes two units and is never split. Invalid UTF-8 becomes U+FFFD.
std::u16string utf16_cut(std::string_view utf8, std::size_t max_units);

// "&" first, then "<", ">", the double quote and the apostrophe, as XML entities.
std::string xml_escape(std::string_view text);

// The toast document: one title line and one body line, escaped, without white space between
// the tags and without an XML declaration.
std::string toast_xml(std::string_view title, std::string_view body);

}  // namespace quorvel::platform::tray_text
