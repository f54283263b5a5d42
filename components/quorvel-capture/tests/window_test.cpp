#include "quorvel/capture/window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "quorvel/platform/testing/fakes.hpp"

using namespace quorvel::capture;
using namespace quorvel::capture::window;
using quorvel::platform::ProbeKind;
using quorvel::platform::ScreenText;
using quorvel::platform::testing::FakeProbes;

namespace {

Sample sample_of(const std::string& exe, const std::string& display, const std::string& title,
                 std::optional<std::string> url = std::nullopt) {
    return Sample{
        AppIdentity{exe, display, std::nullopt}, title, std::move(url), 0, 42, TitleFrom::None};
}

std::vector<Exclusion> compiled(const std::vector<std::pair<ExclusionKind, const char*>>& raw) {
    std::vector<Exclusion> out;
    for (const auto& [kind, pattern] : raw) {
        auto e = Exclusion::compile(kind, pattern);
        EXPECT_TRUE(e) << pattern;
        if (e) out.push_back(*e);
    }
    return out;
}

// The kinds of the questions asked, screen text as 255.
std::vector<int> asked_kinds(const FakeProbes& probes) {
    std::vector<int> out;
    for (const auto& q : probes.asked()) {
        EXPECT_EQ(q.hwnd, 42u);
        out.push_back(static_cast<int>(q.kind));
    }
    return out;
}

constexpr int kAddress = static_cast<int>(ProbeKind::AddressBar);
constexpr int kDocument = static_cast<int>(ProbeKind::Document);
constexpr int kOutlook = static_cast<int>(ProbeKind::OutlookSelection);
constexpr int kScreen = 255;

const ScreenText kHeading = {{"Trip planning", 0, 30}, {"Ask anything", 40, 10}};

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
        EXPECT_EQ(title_names_app(sample_of(c.exe, c.display, c.title)), c.bare) << c.title;
    }
}

TEST(CaptureToSample, KeepsTheChangeAndReadsTheTitleSource) {
    quorvel::platform::ForegroundChange change;
    change.exe_name = "code.exe";
    change.display_name = "Code";
    change.title = "a.cpp";
    change.url = "x";
    change.at = 5;
    change.hwnd = 9;
    change.title_from = 3;
    EXPECT_EQ(to_sample(change), (Sample{AppIdentity{"code.exe", "Code", std::nullopt}, "a.cpp",
                                         "x", 5, 9, TitleFrom::Screen}));
    change.title_from = 4;
    EXPECT_EQ(to_sample(change).title_from, TitleFrom::None);
}

TEST(CaptureResolveForeground, PlansTitlesAndExclusionsByWindow) {
    struct Case {
        const char* what;
        Sample sample;
        bool screen_on = true;
        bool chromium = false;
        std::vector<std::pair<ProbeKind, std::string>> answers = {};
        std::optional<ScreenText> screen = std::nullopt;
        std::vector<std::pair<ExclusionKind, const char*>> exclusions = {};
        // Expected.
        TextPlan plan = TextPlan::None;
        bool found = false;
        bool excluded = false;
        std::string title = {};
        TitleFrom from = TitleFrom::None;
        std::optional<std::string> url = std::nullopt;
        std::vector<int> asked = {};
    };
    const Case cases[] = {
        {.what = "a browser page keeps its title and gets its address",
         .sample = sample_of("chrome.exe", "Google Chrome", "Design doc - Google Chrome"),
         .answers = {{ProbeKind::AddressBar, "docs.example.com"}},
         .screen = kHeading,
         .title = "Design doc - Google Chrome",
         .url = "docs.example.com",
         .asked = {kAddress}},
        {.what = "a browser with a bare title never has its screen read",
         .sample = sample_of("chrome.exe", "Google Chrome", "Google Chrome"),
         .screen = kHeading,
         .title = "Google Chrome",
         .asked = {kAddress}},
        {.what = "a browser that already has its address is not asked again",
         .sample = sample_of("msedge.exe", "Microsoft Edge", "Inbox", "mail.example.com"),
         .title = "Inbox",
         .url = "mail.example.com"},
        {.what = "Outlook's main window takes the selected item",
         .sample = sample_of("OUTLOOK.EXE", "Outlook", "Inbox - ann@example.com - Outlook"),
         .answers = {{ProbeKind::OutlookSelection, "Re: Budget"}},
         .screen = kHeading,
         .plan = TextPlan::Selection,
         .found = true,
         .title = "Re: Budget",
         .from = TitleFrom::Selection,
         .asked = {kOutlook}},
        {.what = "an Outlook item window is an ordinary window",
         .sample = sample_of("outlook.exe", "Outlook", "Re: Budget - Message (HTML)"),
         .answers = {{ProbeKind::OutlookSelection, "Other"}},
         .title = "Re: Budget - Message (HTML)"},
        {.what = "a desktop assistant takes its page address",
         .sample = sample_of("claude.exe", "Claude", "Claude"),
         .answers = {{ProbeKind::Document, "claude.ai/chat/42"}},
         .screen = kHeading,
         .plan = TextPlan::Page,
         .found = true,
         .title = "claude.ai/chat/42",
         .from = TitleFrom::Page,
         .asked = {kDocument}},
        {.what = "a page address that only names the app leaves the screen to say more",
         .sample = sample_of("claude.exe", "Claude", "Claude"),
         .answers = {{ProbeKind::Document, "  claude "}},
         .screen = kHeading,
         .plan = TextPlan::Page,
         .found = true,
         .title = "Trip planning",
         .from = TitleFrom::Screen,
         .asked = {kDocument, kScreen}},
        {.what = "a browser-engine app with a bare title asks for its page",
         .sample = sample_of("slack.exe", "Slack", "Slack"),
         .chromium = true,
         .answers = {{ProbeKind::Document, "app.slack.com/client/T1"}},
         .plan = TextPlan::Page,
         .found = true,
         .title = "app.slack.com/client/T1",
         .from = TitleFrom::Page,
         .asked = {kDocument}},
        {.what = "an editor with a bare title reads its screen",
         .sample = sample_of("editor.exe", "Editor", "editor"),
         .screen = kHeading,
         .plan = TextPlan::Screen,
         .found = true,
         .title = "Trip planning",
         .from = TitleFrom::Screen,
         .asked = {kScreen}},
        {.what = "an unreadable screen keeps the bare title, and the window keeps its plan",
         .sample = sample_of("editor.exe", "Editor", "Editor"),
         .screen = ScreenText{},
         .plan = TextPlan::Screen,
         .found = true,
         .title = "Editor",
         .asked = {kScreen}},
        {.what = "with the screen-text switch off nothing is read",
         .sample = sample_of("editor.exe", "Editor", "Editor"),
         .screen_on = false,
         .screen = kHeading,
         .title = "Editor"},
        {.what = "a password manager's screen is never read",
         .sample = sample_of("KeePassXC.exe", "KeePassXC", "KeePassXC"),
         .screen = kHeading,
         .title = "KeePassXC"},
        {.what = "an informative title needs nothing",
         .sample = sample_of("editor.exe", "Editor", "notes.txt - Editor"),
         .chromium = true,
         .screen = kHeading,
         .title = "notes.txt - Editor"},
        {.what = "an excluded window with a plan is reported before any text is read",
         .sample = sample_of("claude.exe", "Claude", "Claude"),
         .answers = {{ProbeKind::Document, "claude.ai/chat/42"}},
         .exclusions = {{ExclusionKind::App, "CLAUDE.EXE"}},
         .plan = TextPlan::Page,
         .excluded = true,
         .title = "Claude"},
        {.what = "an excluded site is known after the address read",
         .sample = sample_of("chrome.exe", "Google Chrome", "Statement"),
         .answers = {{ProbeKind::AddressBar, "online.bank.com"}},
         .exclusions = {{ExclusionKind::Site, "bank.com"}},
         .excluded = true,
         .title = "Statement",
         .url = "online.bank.com",
         .asked = {kAddress}},
        {.what = "a title read from the page can make the window excluded",
         .sample = sample_of("claude.exe", "Claude", "Claude"),
         .answers = {{ProbeKind::Document, "Payroll questions"}},
         .exclusions = {{ExclusionKind::Title, "payroll"}},
         .plan = TextPlan::Page,
         .found = true,
         .excluded = true,
         .title = "Payroll questions",
         .from = TitleFrom::Page,
         .asked = {kDocument}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProbes probes;
        probes.set_chromium(c.chromium);
        for (const auto& [kind, text] : c.answers)
            probes.set_answer(kind, text);
        probes.set_screen(c.screen);
        const auto exclusions = compiled(c.exclusions);

        EXPECT_EQ(screen_text_plan(c.sample, c.screen_on, probes), c.plan);
        Sample sample = c.sample;
        const Resolution r = resolve_foreground(sample, {exclusions, c.screen_on}, probes);
        EXPECT_EQ(r.found, c.found);
        EXPECT_EQ(r.excluded, c.excluded);
        EXPECT_EQ(sample.title, c.title);
        EXPECT_EQ(sample.title_from, c.from);
        EXPECT_EQ(sample.url, c.url);
        EXPECT_EQ(r.address_read, c.url.has_value() && !c.sample.url);
        EXPECT_EQ(r.address_error, std::nullopt);
        EXPECT_EQ(asked_kinds(probes), c.asked);
    }
}

TEST(CaptureResolveForeground, AFailedAddressReadLeavesTheUrlEmptyAndSaysWhy) {
    FakeProbes probes;
    probes.set_answer(ProbeKind::AddressBar, std::string("late.example.com"),
                      std::chrono::milliseconds(450));
    Sample sample = sample_of("firefox.exe", "Firefox", "Page");
    const Resolution r = resolve_foreground(sample, {}, probes);
    EXPECT_FALSE(r.address_read);
    ASSERT_TRUE(r.address_error);
    EXPECT_THAT(*r.address_error, ::testing::HasSubstr("400"));
    EXPECT_EQ(sample.url, std::nullopt);
    EXPECT_EQ(sample.title, "Page");
}

TEST(CaptureRereadPlan, BacksOffToAMinute) {
    const struct {
        TextPlan plan;
        std::int64_t first;
        std::vector<std::int64_t> by_retries;  // from 0 retries on
    } cases[] = {
        {TextPlan::None, 4'000, {4'000, 4'000, 20'000, 60'000, 60'000}},
        {TextPlan::Page, 4'000, {4'000, 4'000, 20'000, 60'000, 60'000}},
        {TextPlan::Selection, 20'000, {20'000, 20'000, 20'000, 60'000, 60'000}},
        {TextPlan::Screen, 20'000, {20'000, 20'000, 60'000, 60'000, 60'000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_reread_delay(c.plan), c.first);
        for (std::uint32_t retries = 0; retries < c.by_retries.size(); ++retries) {
            EXPECT_EQ(reread_delay(c.plan, retries), c.by_retries[retries])
                << static_cast<int>(c.plan) << " after " << retries;
        }
        EXPECT_EQ(reread_delay(c.plan, UINT32_MAX), 60'000);
    }
}
