#include "quorvel/capture/capture_loop.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace quorvel::capture;
using namespace quorvel::capture::capture_loop;

namespace {

Sample window(const std::string& exe, const std::string& display, const std::string& title,
              std::optional<std::string> url = std::nullopt) {
    return Sample{
        AppIdentity{exe, display, std::nullopt}, title, std::move(url), 0, 42, TitleFrom::None};
}

std::vector<Exclusion> compiled(std::initializer_list<std::pair<ExclusionKind, const char*>> raw) {
    std::vector<Exclusion> out;
    for (const auto& [kind, pattern] : raw) {
        auto e = Exclusion::compile(kind, pattern);
        EXPECT_TRUE(e) << pattern;
        if (e) out.push_back(*e);
    }
    return out;
}

const ShellAddress no_folder = [](std::uint64_t) { return std::optional<std::string>{}; };

}  // namespace

TEST(CaptureExeWithoutSuffix, CutsOnlyTheTwoUsualSpellings) {
    EXPECT_EQ(exe_without_suffix("notepad.exe"), "notepad");
    EXPECT_EQ(exe_without_suffix("NOTEPAD.EXE"), "NOTEPAD");
    EXPECT_EQ(exe_without_suffix("Notepad.Exe"), "Notepad.Exe");
    EXPECT_EQ(exe_without_suffix("finder"), "finder");
    EXPECT_EQ(exe_without_suffix(".exe"), "");
}

TEST(CaptureTitleNamesApp, BareTitlesSayNothingMoreThanTheProgram) {
    const struct {
        const char* exe;
        const char* display;
        const char* title;
        bool bare;
    } cases[] = {
        {"code.exe", "Visual Studio Code", "", true},
        {"code.exe", "Visual Studio Code", " \u200B ", true},
        {"code.exe", " Visual Studio Code ", "visual  studio\tcode", true},
        {"code.exe", "Visual Studio Code", "Welcome - Visual Studio Code", false},
        {"code.exe", " Visual Studio Code ", "VISUAL STUDIO CODE", true},
        {"claude.exe", "Claude", "Claude", true},
        {"notepad.exe", "", "notepad", true},
        {"notepad.exe", "", "Notepad", false},
        {"winword.exe", "Microsoft Word", "Report.docx - Word", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(title_names_app(window(c.exe, c.display, c.title)), c.bare) << c.title;
    }
}

TEST(CaptureMayReadScreenText, ChecksTheSwitchBrowsersShellWindowsAndTheNeverReadList) {
    const struct {
        const char* exe;
        const char* display;
        const char* title;
        bool on;
        bool readable;
    } cases[] = {
        {"code.exe", "Visual Studio Code", "Code", true, true},
        {"code.exe", "Visual Studio Code", "Code", false, false},
        {"chrome.exe", "Google Chrome", "New Tab", true, false},
        {"searchhost.exe", "Search", "Search", true, false},
        {"explorer.exe", "Windows Explorer", "Program Manager", true, false},
        {"KeePassXC.exe", "KeePassXC", "Vault", true, false},
        {"pm.exe", "Keeper Password Manager", "Vault", true, false},  // by its folded name
        {"1Password.exe", "", "Sign in", true, false},
        {"Bitwarden.Exe", "", "Vault", true, false},  // any spelling of the suffix
        {"quorvel-shell.exe", "", "Quorvel", true, false},
        {"Quorvel.exe", "Quorvel", "Today", true, false},
        {"signal.exe", "Signal", "Chats", true, false},
        {"sessionmanager.exe", "Session Manager", "x", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(may_read_screen_text(c.on, window(c.exe, c.display, c.title)), c.readable)
            << c.exe << " / " << c.display;
    }
}

TEST(CaptureIsExcluded, AppMatchesByExeStemOrTrimmedDisplayName) {
    const auto list = compiled({{ExclusionKind::App, " SPOTIFY.EXE "}});
    EXPECT_TRUE(is_excluded(list, window("spotify.exe", "Spotify", "Song"), no_folder));
    EXPECT_TRUE(is_excluded(list, window("Spotify", "Spotify", "Song"), no_folder));
    EXPECT_FALSE(is_excluded(list, window("spotifyx.exe", "Spotify", "Song"), no_folder));

    const auto by_name = compiled({{ExclusionKind::App, "Slack"}});
    EXPECT_TRUE(is_excluded(by_name, window("app.exe", "  slack ", "general"), no_folder));
    EXPECT_TRUE(is_excluded(by_name, window("slack.exe", "Slack Technologies", "x"), no_folder));
    EXPECT_FALSE(is_excluded(by_name, window("teams.exe", "Slack Helper", "x"), no_folder));
}

TEST(CaptureIsExcluded, SiteMatchesTheHostAndItsSubdomains) {
    const auto list = compiled({{ExclusionKind::Site, "https://WWW.Example.com/path"}});
    const struct {
        std::optional<std::string> url;
        bool excluded;
    } cases[] = {
        {"example.com", true},
        {"www.example.com", true},
        {"MAIL.EXAMPLE.COM", true},
        {"https://mail.example.com/inbox?x=1", true},
        {"http://user@example.com:8080/", true},
        {"notexample.com", false},
        {"example.com.evil.net", false},
        {"https://evil.net/example.com", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            is_excluded(list, window("chrome.exe", "Google Chrome", "Page", c.url), no_folder),
            c.excluded)
            << c.url.value_or("(none)");
    }
}

TEST(CaptureIsExcluded, FolderMatchesTheShownFolderAndItsSubfolders) {
    const auto list = compiled({{ExclusionKind::Folder, R"(  "C:\Users\Ann\Secret\"  )"}});
    ASSERT_EQ(list[0].pattern, "c:/users/ann/secret");

    std::vector<std::uint64_t> asked;
    auto shell = [&](std::string folder) -> ShellAddress {
        return [&asked, folder](std::uint64_t hwnd) {
            asked.push_back(hwnd);
            return std::optional<std::string>(folder);
        };
    };
    const auto explorer = window("explorer.exe", "Windows Explorer", "Plans - File Explorer");
    EXPECT_TRUE(is_excluded(list, explorer, shell(R"(C:\Users\Ann\Secret)")));
    EXPECT_TRUE(is_excluded(list, explorer, shell(R"(C:\Users\Ann\Secret\Plans)")));
    EXPECT_FALSE(is_excluded(list, explorer, shell(R"(C:\Users\Ann\Secrets)")));
    EXPECT_FALSE(is_excluded(list, explorer, shell(R"(C:\Users\Ann)")));
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{42, 42, 42, 42}));

    // Without an answer, the title tests apply: a path in the title, or the folder's own name.
    EXPECT_TRUE(
        is_excluded(list, window("explorer.exe", "", R"(C:\USERS\Ann\Secret\x)"), no_folder));
    EXPECT_TRUE(
        is_excluded(list, window("explorer.exe", "", " secret - File Explorer"), no_folder));
    EXPECT_TRUE(is_excluded(list, window("Finder", "", "Secret"), no_folder));
    EXPECT_FALSE(is_excluded(list, window("notepad.exe", "", "Secret - Notepad"), no_folder));
    EXPECT_TRUE(is_excluded(list, window("notepad.exe", "", "c:/users/ann/secret/a.txt - Notepad"),
                            no_folder));

    // Other programs are never asked for their folder, nor is anyone without a folder entry.
    asked.clear();
    (void)is_excluded(list, window("code.exe", "", "x"), shell("C:/"));
    (void)is_excluded(compiled({{ExclusionKind::Title, "x"}}), explorer, shell("C:/"));
    EXPECT_TRUE(asked.empty());
}

TEST(CaptureIsExcluded, TitleMatchesCollapsedWordsInAnyCase) {
    const auto list = compiled({{ExclusionKind::Title, "  Salary   Review "}});
    EXPECT_TRUE(is_excluded(list, window("excel.exe", "", "2025 SALARY REVIEW.xlsx"), no_folder));
    EXPECT_FALSE(is_excluded(list, window("excel.exe", "", "salary  review.xlsx"), no_folder));
    EXPECT_FALSE(is_excluded({}, window("excel.exe", "", "salary review"), no_folder));
}

TEST(CaptureIsExcluded, FirstMatchingEntryDecidesInListOrder) {
    const auto list = compiled({{ExclusionKind::Site, "bank.com"},
                                {ExclusionKind::Title, "payroll"},
                                {ExclusionKind::App, "keepass"}});
    EXPECT_TRUE(is_excluded(list, window("keepass.exe", "KeePass", "db"), no_folder));
    EXPECT_TRUE(is_excluded(list, window("chrome.exe", "", "x", "online.bank.com"), no_folder));
    EXPECT_TRUE(is_excluded(list, window("code.exe", "", "Payroll.cs"), no_folder));
    EXPECT_FALSE(is_excluded(list, window("code.exe", "", "main.cs"), no_folder));
}
