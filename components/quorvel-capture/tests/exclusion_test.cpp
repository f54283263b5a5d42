#include "quorvel/capture/exclusion.hpp"

#include <gtest/gtest.h>

using namespace quorvel::capture;
using namespace quorvel::capture::exclusion;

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
