/*
 * Tests the helpers that pick a heading from text read off the screen, and the meeting detector.
 * keep_line judges one line against a LineContext holding the app's two names and the current
 * title. choose_screen_line applies the same filter to measured lines and picks one by height and
 * position. may_read_screen_text decides, from a switch and the focused window, whether to read
 * the screen at all.
 */
#include "quorvel/capture/screen_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/capture/meeting.hpp"

using namespace quorvel::capture;

namespace {

// Every other Sample field is fixed, so rows differ only by exe, display name and title.
Sample window(const std::string& exe, const std::string& display, const std::string& title) {
    return Sample{
        AppIdentity{exe, display, std::nullopt}, title, std::nullopt, 0, 42, TitleFrom::None};
}

}  // namespace

// A kept line has 3 to 80 characters, counted as characters rather than bytes. Letters must make
// up at least half of its visible characters. It must not be a stock label, one of the app's names
// or the current title, compared in any case after normalising. Lines are dropped for an email
// address, a phone number, a long digit run or a currency sign with a digit within two places. A
// bare @mention, six digits and a currency sign far from any digit are kept.
TEST(CaptureKeepLine, AcceptsHeadingsAndRejectsEverythingElse) {
    const screen_text::LineContext context{"Visual Studio Code", "Code",
                                           "Quarterly planning \u200B notes"};
    const struct {
        std::string line;
        bool kept;
    } cases[] = {
        {"Quarterly report 2024", true},
        {"Über die Brücke", true},
        {"Année fiscale", true},
        {"ab", false},
        {"abc", true},
        {std::string(80, 'a'), true},
        {std::string(81, 'a'), false},
        {"ééé", true},              // three characters, six bytes
        {"12/03/2024 - 5", false},  // digits and punctuation
        {"a1 b2 c3 44", false},     // letters under half of the visible characters
        {"CLOSE", false},
        {"New Tab", false},
        {"untitled", false},
        {"Close the books", true},
        {"visual studio code", false},
        {"CODE", false},
        {"quarterly planning notes", false},  // the current title, once normalised
        {"Mail ann.lee@example.com today", false},
        {"Reply to <ann@example.com>,", false},
        {"Ping @channel about v2.0", true},
        {"Call +44 (20) 7946-0958 now", false},
        {"Account 12345678 summary", false},
        {"Order 123456 shipped", true},  // six digits
        {"Invoice total €120 due", false},
        {"Invoice total 120€ due", false},
        {"Invoice total 1 € due", false},  // two places before
        {"Price $ 5 only", false},         // two places after
        {"Pounds £ are fine here", true},
        {"Rupees \u20B9 list", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen_text::keep_line(context, c.line), c.kept) << c.line;
    }
}

// Empty context texts are skipped rather than compared, so an ordinary heading still passes.
TEST(CaptureKeepLine, EmptyContextTextsAreSkipped) {
    const screen_text::LineContext context{"", "", ""};
    EXPECT_TRUE(screen_text::keep_line(context, "Weekly status"));
}

// Reading needs the switch on and a window that is not a browser, a shell window or one on the
// never-read list. The exe suffix matches in any case, and a display name folded to lower case
// also counts. A name that merely shares a word with a listed one is still read.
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
        EXPECT_EQ(screen_text::may_read_screen_text(c.on, window(c.exe, c.display, c.title)),
                  c.readable)
            << c.exe << " / " << c.display;
    }
}

// Each ScreenLine gives text, a top position and a height. Blank and zero-height lines go first,
// then keep_line filters the rest. The tallest line wins only if its height is at least 1.2 times
// the median: heights 10, 24 and 10 give a median of 10, so 24 wins, 11 loses and 12 just wins. A
// single kept line skips the test. Among equal heights, the line nearest the top wins, and among
// ties the later one.
TEST(CaptureChooseScreenLine, TheTallestKeptLineWinsWhenItStandsOut) {
    const screen_text::LineContext context{"Editor", "editor", "Editor"};
    using Lines = std::vector<quorvel::platform::ScreenLine>;
    const struct {
        const char* what;
        Lines lines;
        std::optional<std::string> chosen;
    } cases[] = {
        {"a heading well above the median",
         {{"File Edit View", 0, 10}, {"Quarterly planning notes", 20, 24}, {"body text", 60, 10}},
         "Quarterly planning notes"},
        {"a heading that does not stand out",
         {{"File Edit View", 0, 10}, {"Quarterly planning notes", 20, 11}, {"body text", 60, 10}},
         std::nullopt},
        {"exactly 1.2 times the median",
         {{"Body text one", 0, 10}, {"Heading line", 20, 12}, {"Body text two", 40, 10}},
         "Heading line"},
        {"the only lettered line needs no height test",
         {{"1234", 0, 30}, {"Budget draft", 20, 8}, {"56 78", 40, 30}},
         "Budget draft"},
        {"equal heights: nearest the top, the later of equals",
         {{"Lower heading", 50, 20},
          {"Upper heading", 10, 20},
          {"Same place", 10, 20},
          {"small print", 0, 10},
          {"more print", 60, 10},
          {"tiny print", 70, 10}},
         "Same place"},
        {"lines are normalised; empty and zero-height lines are dropped",
         {{"  Spaced \u200B  heading ", 0, 20},
          {"   ", 0, 90},
          {"Zero height", 0, 0},
          {"body text", 30, 10}},
         "Spaced heading"},
        {"the app's own name is never chosen",
         {{"EDITOR", 0, 40}, {"body text", 30, 10}, {"more body", 40, 10}},
         std::nullopt},
        {"no letters at all", {{"12 34", 0, 20}, {"--", 30, 10}}, std::nullopt},
        {"nothing on screen", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen_text::choose_screen_line(c.lines, context), c.chosen) << c.what;
    }
}

// Meeting programs match by exe name in any case. Sites match by host after trimming and case
// folding, either as a listed host or a subdomain of one. An empty host is never a meeting.
TEST(CaptureMeeting, ProgramsByExeNameAndSitesByHost) {
    const struct {
        const char* exe;
        std::optional<std::string_view> host;
        bool meeting;
    } cases[] = {
        {"ms-teams.exe", std::nullopt, true},    {"Teams.exe", std::nullopt, true},
        {"ZOOM.EXE", std::nullopt, true},        {"CiscoWebexStart.exe", std::nullopt, true},
        {"slack.exe", std::nullopt, false},      {"chrome.exe", " WWW.Meet.Google.com ", true},
        {"chrome.exe", "us02web.zoom.us", true}, {"msedge.exe", "teams.live.com", true},
        {"firefox.exe", "acme.webex.com", true}, {"firefox.exe", "meet.jit.si", true},
        {"firefox.exe", "whereby.com", true},    {"chrome.exe", "notzoom.us", false},
        {"chrome.exe", "google.com", false},     {"chrome.exe", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meeting::is_meeting(c.exe, c.host), c.meeting)
            << c.exe << " " << c.host.value_or("-");
    }
}

// A match needs an equal host or a suffix preceded by a dot. A longer label that ends in the name,
// a parent of the pattern, a trailing dot and an empty pattern all fail.
TEST(CaptureMeeting, HostMatchesEqualOrSubdomain) {
    EXPECT_TRUE(meeting::host_matches("zoom.us", "zoom.us"));
    EXPECT_TRUE(meeting::host_matches("a.b.zoom.us", "zoom.us"));
    EXPECT_FALSE(meeting::host_matches("xzoom.us", "zoom.us"));
    EXPECT_FALSE(meeting::host_matches("zoom.us", "a.zoom.us"));
    EXPECT_FALSE(meeting::host_matches("zoom.us.", "zoom.us"));
    EXPECT_FALSE(meeting::host_matches("x.", ""));
}
