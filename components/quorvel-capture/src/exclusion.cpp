#include "quorvel/capture/exclusion.hpp"

#include <quorvel/core/text.hpp>

#include "quorvel/core/ascii.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::capture {
namespace {

bool is_file_manager(std::string_view exe_name) {
    return core::ascii::iequals(exe_name, "explorer.exe") ||
           core::ascii::iequals(exe_name, "finder");
}

std::string with_forward_slashes(std::string s) {
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

// `folder` is the normalised path the file manager shows, when the platform told it.
bool folder_matches(const std::string& pattern, const std::optional<std::string>& folder,
                    const Sample& sample) {
    if (folder) {
        return *folder == pattern ||
               (folder->size() > pattern.size() && folder->starts_with(pattern) &&
                (*folder)[pattern.size()] == '/');
    }
    const std::string title = with_forward_slashes(core::text::to_lower(sample.title));
    if (title.find(pattern) != std::string::npos) return true;
    if (!is_file_manager(sample.app.exe_name)) return false;
    const std::string_view last = std::string_view(pattern).substr(pattern.rfind('/') + 1);
    if (last.empty()) return false;
    const std::string_view shown =
        core::text::trim(std::string_view(sample.title).substr(0, sample.title.find(" - ")));
    return core::ascii::iequals(shown, last);
}

}  // namespace

std::optional<Exclusion> Exclusion::compile(ExclusionKind kind, std::string_view raw) {
    std::optional<std::string> pattern;
    switch (kind) {
        case ExclusionKind::App: {
            const std::string_view trimmed = core::text::trim(raw);
            if (!trimmed.empty()) pattern = std::string(trimmed);
            break;
        }
        case ExclusionKind::Site:
            pattern = exclusion::normalize_site(raw);
            break;
        case ExclusionKind::Folder:
            pattern = exclusion::normalize_folder(raw);
            break;
        case ExclusionKind::Title: {
            std::string words = core::text::fold(raw);
            if (!words.empty()) pattern = std::move(words);
            break;
        }
    }
    if (!pattern) return std::nullopt;
    return Exclusion{std::move(*pattern), kind};
}

namespace exclusion {

std::optional<ExclusionKind> parse_kind(std::string_view text) {
    if (text == "app") return ExclusionKind::App;
    if (text == "site" || text == "domain") return ExclusionKind::Site;
    if (text == "folder") return ExclusionKind::Folder;
    if (text == "title") return ExclusionKind::Title;
    return std::nullopt;
}

std::string_view kind_name(ExclusionKind kind) {
    switch (kind) {
        case ExclusionKind::App:
            return "app";
        case ExclusionKind::Site:
            return "site";
        case ExclusionKind::Folder:
            return "folder";
        case ExclusionKind::Title:
            return "title";
    }
    return "app";
}

std::string host_part(std::string_view address) {
    std::string_view s = core::text::trim(address);
    if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    if (auto at = s.find('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    s = s.substr(0, s.find(':'));
    // Lower-cased before the "www." test so that "WWW." goes too.
    std::string host = core::ascii::to_lower(s);
    std::string_view h = host;
    while (h.starts_with("www."))
        h.remove_prefix(4);
    while (h.ends_with('.'))
        h.remove_suffix(1);
    return std::string(h);
}

std::optional<std::string> normalize_site(std::string_view pattern) {
    std::string host = host_part(pattern);
    std::string_view h = host;
    while (!h.empty() && h.front() == '.')
        h.remove_prefix(1);
    if (h.empty() || h.find('.') == std::string_view::npos) return std::nullopt;
    for (char c : h) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) return std::nullopt;
    }
    return std::string(h);
}

std::optional<std::string> normalize_folder(std::string_view pattern) {
    std::string_view s = core::text::trim(pattern);
    while (!s.empty() && s.front() == '"')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '"')
        s.remove_suffix(1);
    std::string path(s);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty()) return std::nullopt;
    return core::text::to_lower(path);
}

std::string_view exe_stem(std::string_view exe_name) {
    if (core::ascii::iends_with(exe_name, ".exe")) exe_name.remove_suffix(4);
    return exe_name;
}

std::string fold_alnum(std::string_view text) {
    std::string kept;
    std::size_t pos = 0;
    while (auto c = core::text::next_char(text, pos)) {
        if (core::text::is_alphanumeric(*c)) core::text::append_utf8(kept, *c);
    }
    return core::text::to_lower(kept);
}

bool is_never_read(std::string_view folded) {
    for (auto name : kNeverRead) {
        if (folded == name) return true;
    }
    return false;
}

bool is_excluded(std::span<const Exclusion> exclusions, const Sample& sample,
                 platform::Probes& probes) {
    if (exclusions.empty()) return false;

    std::optional<std::string> folder;
    bool wants_folder = false;
    for (const auto& e : exclusions)
        wants_folder = wants_folder || e.kind == ExclusionKind::Folder;
    if (wants_folder && is_file_manager(sample.app.exe_name)) {
        auto shown = probes.shell_address(static_cast<platform::WindowHandle>(sample.hwnd));
        if (shown && *shown) folder = normalize_folder(**shown);
    }

    for (const auto& e : exclusions) {
        switch (e.kind) {
            case ExclusionKind::App:
                if (core::ascii::iequals(exe_stem(sample.app.exe_name), exe_stem(e.pattern)) ||
                    core::ascii::iequals(core::text::trim(sample.app.display_name), e.pattern)) {
                    return true;
                }
                break;
            case ExclusionKind::Site: {
                if (!sample.url) break;
                const std::string host = host_part(*sample.url);
                if (host == e.pattern ||
                    (host.size() > e.pattern.size() && host.ends_with(e.pattern) &&
                     host[host.size() - e.pattern.size() - 1] == '.')) {
                    return true;
                }
                break;
            }
            case ExclusionKind::Folder:
                if (folder_matches(e.pattern, folder, sample)) return true;
                break;
            case ExclusionKind::Title:
                if (core::text::to_lower(sample.title).find(e.pattern) != std::string::npos) {
                    return true;
                }
                break;
        }
    }
    return false;
}

}  // namespace exclusion
}  // namespace quorvel::capture
