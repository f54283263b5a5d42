#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorvel/platform/probe_text.hpp"

namespace quorvel::platform {
namespace {

using Opt = std::optional<std::string>;

TEST(BrowserTextTest, AddressFieldReducesToTheBareHost) {
    const struct {
        const char* raw;
        Opt host;
    } cases[] = {
        {"https://www.example.org/path/page?q=1#top", "example.org"},
        {"HTTP://Shop.Example.COM:8443/cart", "shop.example.com"},
        {"example.net/some/path", "example.net"},
        {"https://user:secret@login.example.com/reset?code=1", "login.example.com"},
        {"https://a@b@mail.example.com", "mail.example.com"},
        {"WWW.Example.org", "www.example.org"},
        {"  example.org  ", "example.org"},
        {"example.org?next=/x", "example.org"},
        {"sub-domain.example.org#frag", "sub-domain.example.org"},
        {"chrome://settings/passwords", std::nullopt},
        {"ftp://files.example.org", std::nullopt},
        {"file:///C:/x.html", std::nullopt},
        {"how to cook rice", std::nullopt},
        {"localhost:3000", std::nullopt},
        {"https://www./", std::nullopt},
        {"https://b\xc3\xbc"
         "cher.example/",
         std::nullopt},
        {"exa_mple.org", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(browser::host_from_address(c.raw), c.host) << c.raw;
    }
}

TEST(BrowserTextTest, DocumentNamesAreTrimmedAndAtMost200Characters) {
    EXPECT_EQ(browser::document_name("  Inbox - Team  "), "Inbox - Team");
    EXPECT_EQ(browser::document_name("   "), std::nullopt);
    EXPECT_EQ(browser::document_name(""), std::nullopt);
    std::string two_hundred;
    for (int i = 0; i < 200; ++i)
        two_hundred += "\xc3\xa9";  // counted as characters, not bytes
    EXPECT_EQ(browser::document_name(two_hundred), two_hundred);
    EXPECT_EQ(browser::document_name(two_hundred + "x"), std::nullopt);
}

TEST(BrowserTextTest, FileAddressesBecomeDriveAndNetworkPaths) {
    const struct {
        const char* url;
        Opt path;
    } cases[] = {
        {"file:///C:/Work/My%20Files", "C:\\Work\\My Files"},
        {"file://server/share/docs", "\\\\server\\share\\docs"},
        {"file:///C:/Users/Jo/Docs%2Fx", "C:\\Users\\Jo\\Docs\\x"},
        {"file:///D:/Caf%C3%A9", "D:\\Caf\xc3\xa9"},
        {"file:///C:/100%", "C:\\100%"},  // too short to be an escape: kept
        {"file:///C:/a%4", "C:\\a%4"},
        {"file:///C:/bad%zz", std::nullopt},
        {"file:///C:/half%FF", std::nullopt},  // not UTF-8
        {"file:///", std::nullopt},
        {"file://", std::nullopt},
        {"file:/C:/x", std::nullopt},
        {"http://example.org/", std::nullopt},
        {"FILE:///C:/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(browser::path_from_file_url(c.url), c.path) << c.url;
    }
}

TEST(BrowserTextTest, TheTitleChoosesAmongTheTabsOfOneExplorerWindow) {
    EXPECT_EQ(browser::folder_label("Documents - File Explorer"), "Documents");
    EXPECT_EQ(browser::folder_label("A - B - File Explorer"), "A - B");
    EXPECT_EQ(browser::folder_label("  Downloads  "), "Downloads");

    const std::vector<browser::ShellCandidate> tabs = {
        {"Downloads", "C:\\Users\\Jo\\Downloads"},
        {"Documents", "C:\\Users\\Jo\\Documents"},
    };
    EXPECT_EQ(browser::choose_shell_path(tabs, "Documents"), "C:\\Users\\Jo\\Documents");
    EXPECT_EQ(browser::choose_shell_path(tabs, "downloads"), "C:\\Users\\Jo\\Downloads");
    EXPECT_EQ(browser::choose_shell_path(tabs, "c:\\users\\jo\\documents"),
              "C:\\Users\\Jo\\Documents");
    EXPECT_EQ(browser::choose_shell_path(tabs, "Music"), std::nullopt);
    // One tab is the answer whatever the title says.
    EXPECT_EQ(browser::choose_shell_path({tabs[0]}, "Music"), "C:\\Users\\Jo\\Downloads");
    EXPECT_EQ(browser::choose_shell_path({}, "Music"), std::nullopt);
}

TEST(BrowserTextTest, ChromiumClassNamesAreCaseSensitive) {
    EXPECT_TRUE(browser::is_chromium_class("Chrome_WidgetWin_1"));
    EXPECT_TRUE(browser::is_chromium_class("Chrome_WidgetWin"));
    EXPECT_FALSE(browser::is_chromium_class("chrome_widgetwin_1"));
    EXPECT_FALSE(browser::is_chromium_class("Chrome_Widget"));
    EXPECT_FALSE(browser::is_chromium_class(""));
}

TEST(OutlookTextTest, CaptionSuffixesAreStrippedOnce) {
    const struct {
        const char* text;
        const char* stripped;
    } cases[] = {
        {"Inbox - Work - Microsoft Outlook", "Inbox - Work"},
        {"  Inbox - Work - Outlook ", "Inbox - Work"},
        {"Inbox - MICROSOFT OUTLOOK", "Inbox"},
        {"Inbox - Outlook - Outlook", "Inbox - Outlook"},
        {"Inbox -  - Outlook", "Inbox -"},
        {"Outlook", "Outlook"},
        {" - Outlook", "- Outlook"},  // the blank before the dash is trimmed first
        {"Inbox", "Inbox"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outlook::strip_caption_suffix(c.text), c.stripped) << c.text;
    }
}

TEST(OutlookTextTest, SameFolderNeedsTheWholeNameFollowedByNothingOrADash) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Inbox - Work", "Inbox", true},
        {"inbox", "INBOX", true},
        {"Inbox", "Inbox - Work", false},
        {"Inboxes", "Inbox", false},
        {"Inbox -Work", "Inbox", false},
        {"Caf\xc3\xa9 - x", "Caf\xc3\xa9", true},
        {"Caf\xc3\xa9", "Caf\xc3", false},  // would end inside a character
        {"Inbox", "", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outlook::same_folder(c.a, c.b), c.same) << c.a << " / " << c.b;
    }
}

TEST(OutlookTextTest, ExplorerCaptionAndWindowTitleMatchEitherWay) {
    EXPECT_TRUE(
        outlook::is_explorer_title("Inbox - Work - Microsoft Outlook", "Inbox - Work - Outlook"));
    EXPECT_TRUE(outlook::is_explorer_title("Inbox", "Inbox - Work"));
    EXPECT_TRUE(outlook::is_explorer_title("Inbox - Work", "Inbox"));
    EXPECT_FALSE(outlook::is_explorer_title("Inbox", "Inboxes"));
    EXPECT_FALSE(outlook::is_explorer_title("", "Inbox"));
    EXPECT_FALSE(outlook::is_explorer_title("Inbox - Outlook", "Calendar - Outlook"));
}

TEST(OutlookTextTest, SubjectClassesAndTrimmedSubjects) {
    for (int c : {43, 26, 53, 54, 55, 56, 57, 45, 48})
        EXPECT_TRUE(outlook::is_subject_class(c)) << c;
    for (int c : {40, 44, 69, 0, -1, 58})
        EXPECT_FALSE(outlook::is_subject_class(c)) << c;
    EXPECT_EQ(outlook::subject_text("  Quarterly plan \t"), "Quarterly plan");
    EXPECT_EQ(outlook::subject_text(" \t "), std::nullopt);
}

TEST(ScreenTextTest, StripHeightAndScale) {
    using S = screen_text::StripSize;
    const struct {
        int w, h;
        unsigned max;
        std::optional<S> size;
    } cases[] = {
        {1000, 800, 2600, S{1000, 240, 1000, 240}},
        {3000, 150, 2600, S{3000, 150, 2600, 130}},
        {800, 600, 2600, S{800, 200, 800, 200}},  // 0.3 of 600 is below 200
        {800, 120, 2600, S{800, 120, 800, 120}},  // lower than 200: the whole window
        {64, 64, 2600, S{64, 64, 64, 64}},
        {2000, 4000, 1000, S{2000, 1200, 1000, 600}},  // scaled by the longer side
        {5000, 100, 10, S{5000, 100, 10, 1}},          // never below one pixel
        {800, 63, 2600, std::nullopt},
        {63, 800, 2600, std::nullopt},
        {0, 0, 2600, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen_text::strip_size(c.w, c.h, c.max), c.size) << c.w << "x" << c.h;
    }
}

TEST(ScreenTextTest, LineTopAndHeightFromItsWords) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto line = screen_text::line_from_words("Budget 2027", {{10.6F, 14.4F}, {12.2F, 15.5F}});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, (ScreenLine{"Budget 2027", 10, 16}));

    line = screen_text::line_from_words("x", {{nan, nan}, {-3.0F, 2.49F}, {7.0F, nan}});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->top, 0u);
    EXPECT_EQ(line->height, 2u);

    line = screen_text::line_from_words("big", {{5e10F, 5e10F}});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->top, 4294967295u);
    EXPECT_EQ(line->height, 4294967295u);

    EXPECT_EQ(screen_text::line_from_words("no words", {}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::platform
