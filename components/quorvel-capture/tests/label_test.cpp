/*
 * Tests how label::label_for turns an exe name, an optional display name, a window title and an
 * optional host into a Label made of an app name, an optional title and an optional host. It also
 * tests the helpers and the normaliser that the labels depend on. Each test builds a table of Case
 * rows and passes every row to check. check compares the result with Label's equality. desktop and
 * web build the expected Label without or with a host.
 */
#include "quorvel/capture/label.hpp"

#include <gtest/gtest.h>

#include "quorvel/capture/normalize.hpp"

using namespace quorvel::capture;

namespace quorvel::capture {
// gtest finds this PrintTo by argument-dependent lookup because it sits in Label's namespace. A
// missing title or host prints as "(none)", so an absent value can be told apart from an empty
// string.
void PrintTo(const Label& l, std::ostream* os) {
    *os << "{app " << l.app << ", title " << l.title.value_or("(none)") << ", host "
        << l.host.value_or("(none)") << "}";
}
}  // namespace quorvel::capture

namespace {

// One input row. A host written as {} means no host at all. A host of only blanks is a separate
// case, which the tables expect to fall back to a desktop label.
struct Case {
    const char* exe;
    std::optional<std::string_view> display;
    const char* title;
    std::optional<std::string_view> host;
    Label expected;
};

// The failure message names the exe, the title and the host ("-" when absent), so the failing row
// can be found in its table.
void check(const Case& c) {
    EXPECT_EQ(label::label_for(c.exe, c.display, c.title, c.host), c.expected)
        << c.exe << " / " << c.title << " / " << c.host.value_or("-");
}

// A desktop label never has a host. The title defaults to absent for windows whose title was only
// the program's name.
Label desktop(std::string app, std::optional<std::string> title = std::nullopt) {
    return Label{std::move(app), std::move(title), std::nullopt};
}

// The title stays optional because a page titled with the bare service name yields no title.
Label web(std::string app, std::optional<std::string> title, std::string host) {
    return Label{std::move(app), std::move(title), std::move(host)};
}

}  // namespace

// The program's name is cut from the end of the title at a separator, and extra blanks around the
// dash are allowed. A title that is only the name leaves no title. With no usable display name,
// which includes one of just blanks and zero-width characters, the app comes from the exe with its
// suffix dropped and its case kept, as the two notepad rows show. A few rows expect an app name
// taken from the title instead of the display name.
TEST(CaptureLabelFor, DesktopProgramsLoseTheirOwnNames) {
    const Case cases[] = {
        {"WINWORD.EXE",
         "Microsoft Word",
         "Report.docx - Word",
         {},
         desktop("Microsoft Word", "Report.docx")},
        {"excel.exe",
         "Microsoft Excel",
         "Budget.xlsx  -  Excel",
         {},
         desktop("Microsoft Excel", "Budget.xlsx")},
        {"code.exe", "Visual Studio Code", "Visual Studio Code", {}, desktop("Visual Studio Code")},
        {"code.exe",
         "Visual Studio Code",
         "main.cpp - project - Visual Studio Code",
         {},
         desktop("Visual Studio Code", "main.cpp - project")},
        // A name followed by another separator and a text naming the program again.
        {"code.exe",
         "Visual Studio Code",
         "main.cpp - Code - Insiders - Visual Studio Code",
         {},
         desktop("Visual Studio Code", "main.cpp")},
        {"Acrobat.exe",
         "Adobe Acrobat",
         "contract.pdf - Adobe Acrobat Reader (64-bit)",
         {},
         desktop("Adobe Acrobat", "contract.pdf")},
        {"ms-teams.exe",
         "Microsoft Teams",
         "Chat | Ann Lee | Microsoft Teams",
         {},
         desktop("Microsoft Teams", "Chat | Ann Lee")},
        {"explorer.exe",
         "Windows Explorer",
         "Downloads - File Explorer",
         {},
         desktop("File Explorer", "Downloads")},
        {"claude.exe", "Claude", "Claude", {}, desktop("Claude")},
        {"chatgpt.exe", std::nullopt, "Trip ideas - ChatGPT", {}, desktop("ChatGPT", "Trip ideas")},
        {"notepad.exe", std::nullopt, "todo.txt - Notepad", {}, desktop("notepad", "todo.txt")},
        {"NOTEPAD.EXE", " \u200B", "todo.txt - NOTEPAD", {}, desktop("NOTEPAD", "todo.txt")},
        {"vlc.exe", "VLC media player", "vlc media player", {}, desktop("VLC media player")},
        // The name only counts at a separator.
        {"winword.exe",
         "Microsoft Word",
         "Wordle notes",
         {},
         desktop("Microsoft Word", "Wordle notes")},
    };
    for (const auto& c : cases)
        check(c);
}

// Mail-client titles keep only the folder or the item. The account part and a bracketed unread
// count are dropped, and item suffixes are cut as strip_outlook_item_suffix does. A folder whose
// own name contains the app name is kept whole. The last row shows that a zero-width character
// inside the browser's name still lets that name be removed from the title.
TEST(CaptureLabelFor, OutlookKeepsTheFolderOrTheItem) {
    const Case cases[] = {
        {"OUTLOOK.EXE",
         "Microsoft Outlook",
         "Inbox - ann@example.com - Outlook",
         {},
         desktop("Outlook", "Inbox")},
        {"outlook.exe",
         "Microsoft Outlook",
         "Inbox - Ann Lee - Outlook",
         {},
         desktop("Outlook", "Inbox")},
        {"outlook.exe",
         "Microsoft Outlook",
         "Sent Items (3) - Microsoft Outlook",
         {},
         desktop("Outlook", "Sent Items")},
        {"outlook.exe",
         "Microsoft Outlook",
         "Re: plan - Message (HTML)",
         {},
         desktop("Outlook", "Re: plan")},
        {"olk.exe", "Outlook", "Standup - Meeting", {}, desktop("Outlook", "Standup")},
        {"outlook.exe", "Microsoft Outlook", "Outlook", {}, desktop("Outlook")},
        {"outlook.exe",
         "Microsoft Outlook",
         "Outlook Today - Outlook",
         {},
         desktop("Outlook", "Outlook Today")},
        {"msedge.exe", "Microsoft Edge", "Mail - Ann Lee - Outlook - Microsoft\u200B Edge",
         "outlook.office.com", web("Outlook", "Mail", "outlook.office.com")},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(CaptureLabelFor, WebMailDropsAddressesAndUnreadCounts) {
    const Case cases[] = {
        {"chrome.exe", "Google Chrome", "Inbox (12) - ann@example.com - Gmail - Google Chrome",
         "mail.google.com", web("Gmail", "Inbox", "mail.google.com")},
        {"chrome.exe", "Google Chrome", "Offer letter - bob@corp.io - Gmail",
         " WWW.Mail.Google.COM ", web("Gmail", "Offer letter", "mail.google.com")},
        {"firefox.exe", "Firefox", "Inbox (1,024+) - Gmail — Mozilla Firefox", "mail.google.com",
         web("Gmail", "Inbox", "mail.google.com")},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(CaptureLabelFor, KnownServicesBySiteTableAndSpecialHosts) {
    const Case cases[] = {
        {"chrome.exe", "Google Chrome", "(3) Lecture 1 - YouTube - Google Chrome",
         "www.youtube.com", web("YouTube", "Lecture 1", "youtube.com")},
        {"chrome.exe", "Google Chrome", "Profile - Twitter", "mobile.twitter.com",
         web("X", "Profile", "mobile.twitter.com")},
        {"chrome.exe", "Google Chrome", "Home - Notion", "www.notion.so",
         web("Notion", "Home", "notion.so")},
        {"chrome.exe", "Google Chrome", "monday.com", "acme.monday.com",
         web("monday.com", std::nullopt, "acme.monday.com")},
        {"chrome.exe", "Google Chrome", "Budget 2025 - Google Sheets - Google Chrome",
         "docs.google.com", web("Google Sheets", "Budget 2025", "docs.google.com")},
        {"chrome.exe", "Google Chrome", "Untitled - Google Chrome", "docs.google.com",
         web("Google Docs", "Untitled", "docs.google.com")},
        {"chrome.exe", std::nullopt, "[ABC-12] Fix login - Jira - Google Chrome",
         "acme.atlassian.net", web("Jira", "[ABC-12] Fix login", "acme.atlassian.net")},
        {"chrome.exe", std::nullopt, "Runbook - Ops - Confluence", "acme.atlassian.net",
         web("Confluence", "Runbook - Ops", "acme.atlassian.net")},
        {"chrome.exe", std::nullopt, "Settings", "acme.atlassian.net",
         web("Atlassian", "Settings", "acme.atlassian.net")},
        {"chrome.exe", "Google Chrome", "Refactor plan - Claude - Google Chrome", "claude.ai",
         web("Claude", "Refactor plan", "claude.ai")},
        {"chrome.exe", "Google Chrome", "ChatGPT - Trip ideas", "chatgpt.com",
         web("ChatGPT", "Trip ideas", "chatgpt.com")},
        {"chrome.exe", "Google Chrome", "Trip ideas | ChatGPT", "chat.openai.com",
         web("ChatGPT", "Trip ideas", "chat.openai.com")},
        {"chrome.exe", "Google Chrome", "ChatGPT", "chatgpt.com",
         web("ChatGPT", std::nullopt, "chatgpt.com")},
        // A browser-engine desktop app with a host gets the site's label too.
        {"slack.exe", "Slack", "general - Acme - Slack", "app.slack.com",
         web("Slack", "general - Acme", "app.slack.com")},
    };
    for (const auto& c : cases)
        check(c);
}

// For other sites, the last part of a browser title becomes the app name in some rows, and the
// host does in others. When the host is used, the whole title stays.
TEST(CaptureLabelFor, OtherSitesUseTheirOwnNameOrTheHost) {
    const Case cases[] = {
        {"chrome.exe", "Google Chrome", "Rust book - Google Chrome", "doc.rust-lang.org",
         web("doc.rust-lang.org", "Rust book", "doc.rust-lang.org")},
        {"firefox.exe", "Firefox", "Why tabs win – The Verge — Mozilla Firefox", "www.theverge.com",
         web("The Verge", "Why tabs win", "theverge.com")},
        {"chrome.exe", "Google Chrome", "Weather | BBC Weather", "www.bbc.co.uk",
         web("BBC Weather", "Weather", "bbc.co.uk")},
        {"chrome.exe", "Google Chrome", "Front page - Rust-Lang", "rust-lang.org",
         web("Rust-Lang", "Front page", "rust-lang.org")},
        {"chrome.exe", "Google Chrome", "Dashboard - Grafana", "metrics.example.co.uk",
         web("metrics.example.co.uk", "Dashboard - Grafana", "metrics.example.co.uk")},
        {"chrome.exe", "Google Chrome", "Home - X1", "x1.io", web("x1.io", "Home - X1", "x1.io")},
        // Not a browser: no site name is guessed.
        {"foo.exe", "Foo", "Page - Foo", "foo.example.org", web("Foo", "Page", "foo.example.org")},
        // An empty host counts as none.
        {"chrome.exe", "Google Chrome", "New Tab - Google Chrome", "  ",
         desktop("Google Chrome", "New Tab")},
    };
    for (const auto& c : cases)
        check(c);
}

// display joins the app and the title with ": ", or shows just the app when there is no title. The
// host is never shown.
TEST(CaptureLabel, DisplayText) {
    EXPECT_EQ((Label{"Outlook", "Inbox", std::nullopt}).display(), "Outlook: Inbox");
    EXPECT_EQ((Label{"Zoom", std::nullopt, "zoom.us"}).display(), "Zoom");
}

// A suffixed exe in any case and a full application name both count as browsers. A bare browser
// name without its suffix, an unlisted exe and an empty string do not.
TEST(CaptureLabelHelpers, BrowsersExeNamesAndOutlookItems) {
    for (auto exe : {"chrome.exe", "MSEDGE.EXE", "opera_gx.exe", "zen.exe", "Google Chrome",
                     "safari", "Brave Browser", "ARC"}) {
        EXPECT_TRUE(label::is_browser(exe)) << exe;
    }
    for (auto exe : {"chrome", "edge.exe", "Brave", "iexplore.exe", ""}) {
        EXPECT_FALSE(label::is_browser(exe)) << exe;
    }
    // A trailing .exe is removed in any case, and the rest keeps the case it was written in.
    EXPECT_EQ(label::app_from_exe("Notepad.EXE"), "Notepad");
    EXPECT_EQ(label::app_from_exe("Finder"), "Finder");
    // This returns the text before a known item suffix, or nullopt when the tail is not one. A
    // lower-case "message" with no bracketed type is not recognised.
    EXPECT_EQ(label::strip_outlook_item_suffix("Re: plan - Message (Plain Text)"), "Re: plan");
    EXPECT_EQ(label::strip_outlook_item_suffix("Standup - Meeting Response"), "Standup");
    EXPECT_EQ(label::strip_outlook_item_suffix("Ann Lee - Contact"), "Ann Lee");
    EXPECT_EQ(label::strip_outlook_item_suffix("Inbox - Outlook"), std::nullopt);
    EXPECT_EQ(label::strip_outlook_item_suffix("Re: plan - message"), std::nullopt);
}

// Zero-width, soft-hyphen, byte-order-mark and direction-control characters are removed, so the
// letters around them join up. Other white space, including line separators and no-break spaces,
// becomes one space, and the ends are trimmed. Accented letters pass through unchanged.
TEST(CaptureNormalize, DropsInvisibleCharactersAndCollapsesWhiteSpace) {
    EXPECT_EQ(normalize("  a\u200B\u00ADb \t\n c\u2028d\u00A0 "), "ab c d");
    EXPECT_EQ(normalize("\uFEFF\u202Aright\u202C\u2066x\u2069\u2060"), "rightx");
    EXPECT_EQ(normalize("\u2003"), "");
    EXPECT_EQ(normalize("Ünïcode  stays"), "Ünïcode stays");
}
