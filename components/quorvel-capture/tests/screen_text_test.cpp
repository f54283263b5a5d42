#include "quorvel/capture/screen_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/capture/meeting.hpp"

using namespace quorvel::capture;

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

TEST(CaptureKeepLine, EmptyContextTextsAreSkipped) {
    const screen_text::LineContext context{"", "", ""};
    EXPECT_TRUE(screen_text::keep_line(context, "Weekly status"));
}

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

TEST(CaptureMeeting, HostMatchesEqualOrSubdomain) {
    EXPECT_TRUE(meeting::host_matches("zoom.us", "zoom.us"));
    EXPECT_TRUE(meeting::host_matches("a.b.zoom.us", "zoom.us"));
    EXPECT_FALSE(meeting::host_matches("xzoom.us", "zoom.us"));
    EXPECT_FALSE(meeting::host_matches("zoom.us", "a.zoom.us"));
    EXPECT_FALSE(meeting::host_matches("zoom.us.", "zoom.us"));
    EXPECT_FALSE(meeting::host_matches("x.", ""));
}
