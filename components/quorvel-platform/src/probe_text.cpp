#include "quorvel/platform/probe_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorvel/core/text.hpp"

namespace quorvel::platform {

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool ends_with_ignore_ascii_case(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && equals_ignore_ascii_case(s.substr(s.size() - end.size()), end);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A float converted to an integer type with saturation; NaN gives 0.
template <class Int>
Int saturate(double value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (value >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

}  // namespace

// ---- browser

bool browser::is_chromium_class(std::string_view class_name) {
    return class_name.starts_with(kChromiumClassPrefix);
}

std::optional<std::string> browser::host_from_address(std::string_view address) {
    std::string_view rest = core::text::trim(address);
    if (rest.empty() || rest.find(' ') != std::string_view::npos) return std::nullopt;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        const std::string scheme = ascii_lower(rest.substr(0, scheme_end));
        if (scheme != "http" && scheme != "https") return std::nullopt;
        rest = rest.substr(scheme_end + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(':'));
    if (rest.starts_with("www.")) rest.remove_prefix(4);
    if (rest.empty() || rest.find('.') == std::string_view::npos) return std::nullopt;
    const bool plain = std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
    if (!plain) return std::nullopt;
    return ascii_lower(rest);
}

std::optional<std::string> browser::document_name(std::string_view name) {
    const std::string_view trimmed = core::text::trim(name);
    const std::size_t chars = core::text::char_count(trimmed);
    if (chars < 1 || chars > kMaxDocumentChars) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> browser::path_from_file_url(std::string_view url) {
    if (!url.starts_with("file:")) return std::nullopt;
    std::string_view rest = url.substr(5);
    bool network = false;
    if (rest.starts_with("///")) {
        rest.remove_prefix(3);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        network = true;
    } else {
        return std::nullopt;
    }
    std::string path;
    path.reserve(rest.size() + 2);
    if (network) path = "\\\\";
    const std::size_t start = path.size();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%' && i + 2 < rest.size()) {
            const int high = hex_digit(rest[i + 1]);
            const int low = hex_digit(rest[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        path.push_back(c == '/' ? '\\' : c);
    }
    if (path.size() == start) return std::nullopt;
    if (!core::text::is_valid_utf8(path)) return std::nullopt;
    return path;
}

std::string browser::folder_label(std::string_view title) {
    if (const auto dash = title.rfind(" - "); dash != std::string_view::npos)
        title = title.substr(0, dash);
    return std::string(core::text::trim(title));
}

std::optional<std::string> browser::choose_shell_path(const std::vector<ShellCandidate>& candidates,
                                                      std::string_view label) {
    if (candidates.size() == 1) return candidates.front().path;
    for (const auto& candidate : candidates) {
        if (equals_ignore_ascii_case(candidate.location_name, label) ||
            equals_ignore_ascii_case(candidate.path, label))
            return candidate.path;
    }
    return std::nullopt;
}

// ---- outlook

bool outlook::is_subject_class(std::int32_t object_class) {
    switch (object_class) {
        case 43:  // mail
        case 26:  // appointment
        case 53:  // meeting request
        case 54:  // meeting cancellation
        case 55:  // meeting declined
        case 56:  // meeting accepted
        case 57:  // meeting tentatively accepted
        case 45:  // post
        case 48:  // task
            return true;
        default:
            return false;
    }
}

std::string outlook::strip_caption_suffix(std::string_view text) {
    std::string_view rest = core::text::trim(text);
    for (std::string_view suffix :
         {std::string_view(" - Microsoft Outlook"), std::string_view(" - Outlook")}) {
        if (ends_with_ignore_ascii_case(rest, suffix)) {
            rest = core::text::trim(rest.substr(0, rest.size() - suffix.size()));
            break;
        }
    }
    return std::string(rest);
}

bool outlook::same_folder(std::string_view a, std::string_view b) {
    if (a.size() < b.size() || !equals_ignore_ascii_case(a.substr(0, b.size()), b)) return false;
    const std::string_view after = a.substr(b.size());
    // Only a whole character of `a` can end the match.
    if (!after.empty() && (static_cast<unsigned char>(after.front()) & 0xC0) == 0x80) return false;
    return after.empty() || after.starts_with(" - ");
}

bool outlook::is_explorer_title(std::string_view caption, std::string_view title) {
    const std::string c = strip_caption_suffix(caption);
    const std::string t = strip_caption_suffix(title);
    if (c.empty() || t.empty()) return false;
    return same_folder(t, c) || same_folder(c, t);
}

std::optional<std::string> outlook::subject_text(std::string_view subject) {
    const std::string_view trimmed = core::text::trim(subject);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// ---- screen text

std::optional<screen_text::StripSize> screen_text::strip_size(std::int32_t width,
                                                              std::int32_t height,
                                                              std::uint32_t max_dimension) {
    if (width < kMinWindowSide || height < kMinWindowSide) return std::nullopt;
    StripSize size;
    size.width = width;
    const float share = static_cast<float>(height) * 0.3F;
    size.strip = std::max(std::min(height, 200), saturate<std::int32_t>(share));
    const float scale = std::min(
        static_cast<float>(max_dimension) / static_cast<float>(std::max(width, size.strip)), 1.0F);
    size.scaled_width = std::max(saturate<std::int32_t>(static_cast<float>(width) * scale), 1);
    size.scaled_height =
        std::max(saturate<std::int32_t>(static_cast<float>(size.strip) * scale), 1);
    return size;
}

std::optional<ScreenLine> screen_text::line_from_words(std::string text,
                                                       const std::vector<WordBox>& words) {
    if (words.empty()) return std::nullopt;
    float top = std::numeric_limits<float>::infinity();
    float height = -std::numeric_limits<float>::infinity();
    for (const auto& word : words) {
        if (!std::isnan(word.y)) top = std::min(top, word.y);
        if (!std::isnan(word.height)) height = std::max(height, word.height);
    }
    ScreenLine line;
    line.text = std::move(text);
    line.top = saturate<std::uint32_t>(std::max(static_cast<double>(top), 0.0));
    line.height = saturate<std::uint32_t>(std::round(static_cast<double>(height)));
    return line;
}

}  // namespace quorvel::platform
