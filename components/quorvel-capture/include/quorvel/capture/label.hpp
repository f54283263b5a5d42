#pragma once
// Window labels: which app or website a window was, and the part of its title that says what
// was being worked on, without the app's own name, unread counters or e-mail addresses.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capture {

struct Label {
    std::string app;
    std::optional<std::string> title;  // none when nothing is left or it equals `app`
    std::optional<std::string> host;   // lower-case, no leading "www."; none for desktop windows

    // "app", or "app: title".
    std::string display() const;

    friend bool operator==(const Label&, const Label&) = default;
};

namespace label {

// The web host of Vorna's web app in the site table.
inline constexpr std::string_view kVornaHost = "vorna.app";

// `host` is the web host as the platform reads it, for browsers and browser-engine apps.
Label label_for(std::string_view exe_name, const std::optional<std::string_view>& display_name,
                std::string_view title, const std::optional<std::string_view>& host);

bool is_browser(std::string_view exe_name);
// The exe name without a final ".exe" in any ASCII case.
std::string app_from_exe(std::string_view exe_name);
// The title without a trailing Outlook item suffix (" - Message (HTML)", " - Meeting", ...),
// or none when it has none.
std::optional<std::string> strip_outlook_item_suffix(std::string_view title);

}  // namespace label
}  // namespace quorvel::capture
