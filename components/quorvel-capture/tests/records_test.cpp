/*
 * Checks the text forms of the record enums. Each CloseReason has a capitalised log name and a
 * lower-case stored name. TitleFrom round-trips through as_str and parse_title_from.
 * session_event_from_code maps known numeric codes to events and any other code to nullopt.
 */
#include "quorvel/capture/records.hpp"

#include <gtest/gtest.h>

using namespace quorvel::capture;

TEST(CaptureCloseReason, LogsCapitalisedAndStoresLowerCase) {
    const struct {
        CloseReason reason;
        const char* shown;
        const char* stored;
    } cases[] = {
        {CloseReason::Focus, "Focus", "focus"},    {CloseReason::Rollover, "Rollover", "rollover"},
        {CloseReason::Idle, "Idle", "idle"},       {CloseReason::Lock, "Lock", "lock"},
        {CloseReason::Sleep, "Sleep", "sleep"},    {CloseReason::Shutdown, "Shutdown", "shutdown"},
        {CloseReason::Paused, "Paused", "paused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name(c.reason), c.shown);
        EXPECT_EQ(stored_name(c.reason), c.stored);
    }
}

TEST(CaptureTitleFrom, RoundTripsThroughItsStoredText) {
    // None is stored as the empty string, so only the other three values need to round-trip.
    // Matching is exact, so a capitalised word is unknown.
    EXPECT_EQ(as_str(TitleFrom::None), "");
    EXPECT_EQ(as_str(TitleFrom::Page), "page");
    EXPECT_EQ(as_str(TitleFrom::Selection), "selection");
    EXPECT_EQ(as_str(TitleFrom::Screen), "screen");
    for (auto from : {TitleFrom::Page, TitleFrom::Selection, TitleFrom::Screen}) {
        EXPECT_EQ(parse_title_from(as_str(from)), from);
    }
    // A row with no value, or a text this build does not know, reads as the window's own title.
    EXPECT_EQ(parse_title_from(std::nullopt), TitleFrom::None);
    EXPECT_EQ(parse_title_from("Page"), TitleFrom::None);
}

TEST(CaptureSessionEvent, CodesMapToEventsAndUnknownCodesToNone) {
    EXPECT_EQ(session_event_from_code(0), SessionEvent::Lock);
    EXPECT_EQ(session_event_from_code(3), SessionEvent::Resume);
    EXPECT_EQ(session_event_from_code(4), SessionEvent::QuietOn);
    EXPECT_EQ(session_event_from_code(6), SessionEvent::SessionEnd);
    // Codes past the known ones, such as 7 and 255, give nullopt rather than a default event.
    EXPECT_EQ(session_event_from_code(7), std::nullopt);
    EXPECT_EQ(session_event_from_code(255), std::nullopt);
}
