#include "quorvel/platform/tray_text.hpp"

#include "quorvel/core/text.hpp"

namespace quorvel::platform::tray_text {

std::string_view menu_label(TrayStatus status) {
    switch (status) {
        case 1:
            return "Resume tracking";
        case 2:
            return "Turn tracking on";
        case 3:
            return "Sign in to start tracking";
        default:
            return "Pause tracking";
    }
}

std::u16string utf16_cut(std::string_view utf8, std::size_t max_units) {
    std::u16string out;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t c = core::text::next_char(utf8, pos).value_or(U'\uFFFD');
        const std::size_t units = c >= 0x10000 ? 2 : 1;
        if (out.size() + units > max_units) break;
        if (units == 2) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string toast_xml(std::string_view title, std::string_view body) {
    return "<toast activationType=\"foreground\"><visual><binding "
           "template=\"ToastGeneric\"><text>" +
           xml_escape(title) + "</text><text>" + xml_escape(body) +
           "</text></binding></visual></toast>";
}

}  // namespace quorvel::platform::tray_text
