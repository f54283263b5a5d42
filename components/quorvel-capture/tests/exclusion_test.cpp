#include "quorvel/capture/exclusion.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "quorvel/platform/testing/fakes.hpp"

using namespace quorvel::capture;
using namespace quorvel::capture::exclusion;
using quorvel::platform::ProbeKind;
using quorvel::platform::testing::FakeProbes;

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

// With probes that know no folder.
bool excluded(std::span<const Exclusion> list, const Sample& sample) {
    FakeProbes probes;
    return is_excluded(list, sample, probes);
}

}  // namespace

TEST(CaptureExclusionKind, ParsesExactStoredTexts) {
    EXPECT_EQ(parse_kind("app"), ExclusionKind::App);
    EXPECT_EQ(parse_kind("site"), ExclusionKind::Site);
    EXPECT_EQ(parse_kind("domain"), ExclusionKind::Site);
    EXPECT_EQ(parse_kind("folder"), ExclusionKind::Folder);
    EXPECT_EQ(parse_kind("title"), ExclusionKind::Title);
    EXPECT_EQ(parse_kind("App"), std::nullopt);
    EXPECT_EQ(parse_kind(" app"), std::nullopt);
    EXPECT_EQ(parse_kind(""), std::nullopt);
    for (auto kind :
         {ExclusionKind::App, ExclusionKind::Site, ExclusionKind::Folder, ExclusionKind::Title}) {
        EXPECT_EQ(parse_kind(kind_name(kind)), kind);
    }
}

TEST(CaptureNormalizeSite, ReducesAnAddressToItsBareHost) {
    const struct {
        const char* raw;
        std::optional<std::string> host;
    } cases[] = {
        {"https://user:pw@WWW.Example.COM:8443/a/b?q=1#top", "example.com"},
        {"  example.com.  ", "example.com"},
        {"www.www.sub.example.co.uk", "sub.example.co.uk"},
        {"Example.com/path", "example.com"},
        {"example.com?x", "example.com"},
        {"example.com#x", "example.com"},
        {"ftp://files.example.org", "files.example.org"},
        {".example.com", "example.com"},
        {"localhost", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"exämple.com", std::nullopt},
        {"under_score.com", std::nullopt},
        {"www.", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_site(c.raw), c.host) << c.raw;
}

TEST(CaptureNormalizeFolder, LowerCasesWithForwardSlashesAndNoTrailingSlash) {
    EXPECT_EQ(normalize_folder(R"( "C:\Users\Ann\Projects\" )"), "c:/users/ann/projects");
    EXPECT_EQ(normalize_folder(R"(D:\ÜBERSICHT\\)"), "d:/übersicht");
    EXPECT_EQ(normalize_folder("/home/ann/"), "/home/ann");
    EXPECT_EQ(normalize_folder(R"(  "" )"), std::nullopt);
    EXPECT_EQ(normalize_folder("///"), std::nullopt);
    EXPECT_EQ(normalize_folder(""), std::nullopt);
}

TEST(CaptureExclusionCompile, NormalisesEachKindAndRefusesEmptyPatterns) {
    EXPECT_EQ(Exclusion::compile(ExclusionKind::App, "  Spotify.EXE "),
              (Exclusion{"Spotify.EXE", ExclusionKind::App}));
    EXPECT_EQ(Exclusion::compile(ExclusionKind::Site, "http://www.Bank.com/login"),
              (Exclusion{"bank.com", ExclusionKind::Site}));
    EXPECT_EQ(Exclusion::compile(ExclusionKind::Folder, R"(C:\Private\)"),
              (Exclusion{"c:/private", ExclusionKind::Folder}));
    EXPECT_EQ(Exclusion::compile(ExclusionKind::Title, " Job\u00A0 Offer  ÄRGER "),
              (Exclusion{"job offer ärger", ExclusionKind::Title}));
    EXPECT_EQ(Exclusion::compile(ExclusionKind::App, " \t"), std::nullopt);
    EXPECT_EQ(Exclusion::compile(ExclusionKind::Site, "intranet"), std::nullopt);
    EXPECT_EQ(Exclusion::compile(ExclusionKind::Folder, "\"\""), std::nullopt);
    EXPECT_EQ(Exclusion::compile(ExclusionKind::Title, "\u2003"), std::nullopt);
}

TEST(CaptureExclusionText, ExeStemAndFoldAlnum) {
    EXPECT_EQ(exe_stem("KeePass.ExE"), "KeePass");
    EXPECT_EQ(exe_stem("finder"), "finder");
    EXPECT_EQ(exe_stem("a.exe.exe"), "a.exe");
    EXPECT_EQ(fold_alnum("Keeper Password-Manager 2"), "keeperpasswordmanager2");
    EXPECT_EQ(fold_alnum("Proton Pass™"), "protonpass");
    EXPECT_EQ(fold_alnum("ÆSIR Ünïcode ٣"), "æsirünïcode٣");
    EXPECT_TRUE(is_never_read(fold_alnum("Authy Desktop")));
    EXPECT_TRUE(is_never_read("quorvelagent"));
    EXPECT_FALSE(is_never_read("KeePass"));  // the list holds folded names only
    EXPECT_FALSE(is_never_read("notepad"));
}

TEST(CaptureIsExcluded, AppMatchesByExeStemOrTrimmedDisplayName) {
    const auto list = compiled({{ExclusionKind::App, " SPOTIFY.EXE "}});
    EXPECT_TRUE(excluded(list, window("spotify.exe", "Spotify", "Song")));
    EXPECT_TRUE(excluded(list, window("Spotify", "Spotify", "Song")));
    EXPECT_FALSE(excluded(list, window("spotifyx.exe", "Spotify", "Song")));

    const auto by_name = compiled({{ExclusionKind::App, "Slack"}});
    EXPECT_TRUE(excluded(by_name, window("app.exe", "  slack ", "general")));
    EXPECT_TRUE(excluded(by_name, window("slack.exe", "Slack Technologies", "x")));
    EXPECT_FALSE(excluded(by_name, window("teams.exe", "Slack Helper", "x")));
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
        EXPECT_EQ(excluded(list, window("chrome.exe", "Google Chrome", "Page", c.url)), c.excluded)
            << c.url.value_or("(none)");
    }
}

TEST(CaptureIsExcluded, FolderMatchesTheShownFolderAndItsSubfolders) {
    const auto list = compiled({{ExclusionKind::Folder, R"(  "C:\Users\Ann\Secret\"  )"}});
    ASSERT_EQ(list[0].pattern, "c:/users/ann/secret");

    FakeProbes probes;
    auto shown = [&](const char* folder) -> FakeProbes& {
        probes.set_answer(ProbeKind::ShellWindow, std::string(folder));
        return probes;
    };
    const auto explorer = window("explorer.exe", "Windows Explorer", "Plans - File Explorer");
    EXPECT_TRUE(is_excluded(list, explorer, shown(R"(C:\Users\Ann\Secret)")));
    EXPECT_TRUE(is_excluded(list, explorer, shown(R"(C:\Users\Ann\Secret\Plans)")));
    EXPECT_FALSE(is_excluded(list, explorer, shown(R"(C:\Users\Ann\Secrets)")));
    EXPECT_FALSE(is_excluded(list, explorer, shown(R"(C:\Users\Ann)")));
    ASSERT_EQ(probes.asked().size(), 4u);
    for (const auto& q : probes.asked()) {
        EXPECT_EQ(q.kind, ProbeKind::ShellWindow);
        EXPECT_EQ(q.hwnd, 42u);
    }

    // Without an answer, the title tests apply: a path in the title, or the folder's own name.
    EXPECT_TRUE(excluded(list, window("explorer.exe", "", R"(C:\USERS\Ann\Secret\x)")));
    EXPECT_TRUE(excluded(list, window("explorer.exe", "", " secret - File Explorer")));
    EXPECT_TRUE(excluded(list, window("Finder", "", "Secret")));
    EXPECT_FALSE(excluded(list, window("notepad.exe", "", "Secret - Notepad")));
    EXPECT_TRUE(excluded(list, window("notepad.exe", "", "c:/users/ann/secret/a.txt - Notepad")));

    // Other programs are never asked for their folder, nor is anyone without a folder entry.
    FakeProbes quiet;
    quiet.set_answer(ProbeKind::ShellWindow, std::string("C:/"));
    (void)is_excluded(list, window("code.exe", "", "x"), quiet);
    (void)is_excluded(compiled({{ExclusionKind::Title, "x"}}), explorer, quiet);
    EXPECT_TRUE(quiet.asked().empty());
}

TEST(CaptureIsExcluded, TitleMatchesCollapsedWordsInAnyCase) {
    const auto list = compiled({{ExclusionKind::Title, "  Salary   Review "}});
    EXPECT_TRUE(excluded(list, window("excel.exe", "", "2025 SALARY REVIEW.xlsx")));
    EXPECT_FALSE(excluded(list, window("excel.exe", "", "salary  review.xlsx")));
    EXPECT_FALSE(excluded({}, window("excel.exe", "", "salary review")));
}

TEST(CaptureIsExcluded, FirstMatchingEntryDecidesInListOrder) {
    const auto list = compiled({{ExclusionKind::Site, "bank.com"},
                                {ExclusionKind::Title, "payroll"},
                                {ExclusionKind::App, "keepass"}});
    EXPECT_TRUE(excluded(list, window("keepass.exe", "KeePass", "db")));
    EXPECT_TRUE(excluded(list, window("chrome.exe", "", "x", "online.bank.com")));
    EXPECT_TRUE(excluded(list, window("code.exe", "", "Payroll.cs")));
    EXPECT_FALSE(excluded(list, window("code.exe", "", "main.cs")));
}
