#pragma once
// The text and size rules of the probe threads, kept free of Windows calls so that they are
// tested natively: what a browser's address field reduces to, the folder an Explorer window
// shows, whether Outlook's explorer is the window in front, and the strip read for screen text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/platform/records.hpp"

namespace quorvel::platform {

namespace browser {

inline constexpr std::string_view kChromiumClassPrefix = "Chrome_WidgetWin";
inline constexpr std::size_t kMaxDocumentChars = 200;

// True for the class names of Chromium-style browser windows (exactly this case).
bool is_chromium_class(std::string_view class_name);

// The bare lower-case host of an address typed in or shown by a browser's address field;
// none for search words, other schemes, single-label or non-ASCII hosts.
std::optional<std::string> host_from_address(std::string_view address);

// The trimmed name of a page's document element when it has 1 to 200 characters.
std::optional<std::string> document_name(std::string_view name);

// A "file:" address as a Windows path: "file:///C:/x%20y" is "C:\x y", "file://server/share"
// is "\\server\share". None for other addresses, bad escapes and bytes that are not UTF-8.
std::optional<std::string> path_from_file_url(std::string_view url);

// What an Explorer window's title says it shows: the part before the last " - ", trimmed.
std::string folder_label(std::string_view title);

// One tab of an Explorer window.
struct ShellCandidate {
    std::string location_name;
    std::string path;
};

// The folder a window shows: its only tab, else the first tab whose name or path is the label
// (ASCII case ignored).
std::optional<std::string> choose_shell_path(const std::vector<ShellCandidate>& candidates,
                                             std::string_view label);

}  // namespace browser

namespace outlook {

// Outlook's object classes whose subject names the work: mail, appointment, the five meeting
// messages, post and task.
bool is_subject_class(std::int32_t object_class);

// Trimmed, without one trailing " - Microsoft Outlook" or else " - Outlook" (ASCII case ignored).
std::string strip_caption_suffix(std::string_view text);

// `a` begins with `b` (ASCII case ignored) and goes on with nothing or with " - ".
bool same_folder(std::string_view a, std::string_view b);

// The explorer's caption and the window title name the same folder.
bool is_explorer_title(std::string_view caption, std::string_view title);

// The trimmed subject, none when it is empty.
std::optional<std::string> subject_text(std::string_view subject);

}  // namespace outlook

namespace screen_text {

inline constexpr std::int32_t kMinWindowSide = 64;
inline constexpr std::uint32_t kFallbackMaxDimension = 2600;

// The strip along the top of a window and the size it is scaled to.
struct StripSize {
    std::int32_t width = 0;  // the window's width
    std::int32_t strip = 0;  // rows taken from the top of the window
    std::int32_t scaled_width = 0;
    std::int32_t scaled_height = 0;

    friend bool operator==(const StripSize&, const StripSize&) = default;
};

// None for windows smaller than 64 pixels either way. The strip is the window's top 30 percent
// but at least 200 rows (or the whole window), scaled down so that no side exceeds
// `max_dimension`; never enlarged.
std::optional<StripSize> strip_size(std::int32_t width, std::int32_t height,
                                    std::uint32_t max_dimension);

// The top edge and height of one word as the text recognizer gives them.
struct WordBox {
    float y = 0;
    float height = 0;
};

// A recognised line: the smallest top (truncated) and the largest height (rounded) of its
// words, values that are not numbers ignored. None for a line without words.
std::optional<ScreenLine> line_from_words(std::string text, const std::vector<WordBox>& words);

}  // namespace screen_text

}  // namespace quorvel::platform
