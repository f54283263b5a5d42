#include "quorvel/platform/process_names.hpp"

#include <array>
#include <utility>

#include "quorvel/core/ascii.hpp"
#include "quorvel/core/text.hpp"

namespace quorvel::platform::process {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kDisplayNames{{
    {"winstore.app.exe", "Microsoft Store"},
    {"microsoft.photos.exe", "Photos"},
    {"systemsettings.exe", "Settings"},
    {"hxoutlook.exe", "Outlook"},
    {"hxaccounts.exe", "Outlook"},
    {"mspaint.exe", "Paint"},
    {"taskmgr.exe", "Task Manager"},
    {"explorer.exe", "File Explorer"},
    {"wt.exe", "Terminal"},
    {"windowsterminal.exe", "Terminal"},
    {"notepad.exe", "Notepad"},
    {"cmd.exe", "Command Prompt"},
    {"winword.exe", "Word"},
    {"excel.exe", "Excel"},
    {"powerpnt.exe", "PowerPoint"},
    {"outlook.exe", "Outlook"},
    {"olk.exe", "Outlook"},
    {"onenote.exe", "OneNote"},
    {"msaccess.exe", "Access"},
    {"ms-teams.exe", "Microsoft Teams"},
    {"teams.exe", "Microsoft Teams"},
    {"msedge.exe", "Microsoft Edge"},
    {"code.exe", "Visual Studio Code"},
    {"devenv.exe", "Visual Studio"},
    {"idea64.exe", "IntelliJ IDEA"},
    {"acrord32.exe", "Adobe Acrobat"},
    {"acrobat.exe", "Adobe Acrobat"},
    {"acad.exe", "AutoCAD"},
    {"chatgpt.exe", "ChatGPT"},
    {"whatsapp.exe", "WhatsApp"},
    {"quorvel-shell.exe", "Quorvel"},
    {"quorvel-agent.exe", "Quorvel"},
}};

}  // namespace

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return core::ascii::iequals(a, b);
}

std::string file_name(std::string_view path) {
    const auto cut = path.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string display_name(std::string_view exe_name) {
    for (const auto& [exe, name] : kDisplayNames) {
        if (equals_ascii_nocase(exe, exe_name)) return std::string(name);
    }
    std::string_view stem = exe_name;
    if (stem.size() >= 4 && stem.ends_with(".exe")) stem.remove_suffix(4);
    return core::text::capitalize_first(stem);
}

}  // namespace quorvel::platform::process
