#pragma once
// The plain records that carry one observation of the foreground window from the platform layer
// through the capture loop and the segmenter to the store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/platform/records.hpp"

namespace quorvel::capture {

// What a segment is about: the platform's record, so a foreground change needs no copying.
using AppIdentity = platform::AppIdentity;

// Where a segment's title text came from. Stored as text; None is stored as no value.
enum class TitleFrom : std::uint8_t { None = 0, Page = 1, Selection = 2, Screen = 3 };

// "", "page", "selection" or "screen".
std::string_view as_str(TitleFrom from);
// The stored text read back; no value, or a text this build does not know, is None.
TitleFrom parse_title_from(std::optional<std::string_view> stored);

// Why a segment ended. Logs show the capitalised name; the store keeps it lower-cased.
enum class CloseReason : std::uint8_t {
    Focus = 0,
    Rollover = 1,
    Idle = 2,
    Lock = 3,
    Sleep = 4,
    Shutdown = 5,
    Paused = 6,
};

// "Focus", "Rollover", ... for log fields.
std::string_view name(CloseReason reason);
// "focus", "rollover", ... for the close_reason column.
std::string_view stored_name(CloseReason reason);

// A moment on both of the capture loop's clocks: wall time (Unix ms) and its monotonic clock,
// read together, so nothing measured from it depends on where the wall clock moves later.
struct Mark {
    std::int64_t at = 0;
    std::uint64_t clock = 0;

    friend bool operator==(const Mark&, const Mark&) = default;
};

// The codes the platform layer queues for the capture loop.
enum class SessionEvent : std::uint8_t {
    Lock = 0,
    Unlock = 1,
    Suspend = 2,
    Resume = 3,
    QuietOn = 4,
    QuietOff = 5,
    SessionEnd = 6,
};

// The event of a queued code, or none for a code outside the table.
std::optional<SessionEvent> session_event_from_code(std::uint8_t code);

// One observation of the foreground window; the platform's foreground-change record has these
// fields in this order.
struct Sample {
    AppIdentity app;
    std::string title;
    std::optional<std::string> url;  // empty until resolved
    std::int64_t at = 0;             // Unix ms
    std::uint64_t hwnd = 0;
    TitleFrom title_from = TitleFrom::None;

    friend bool operator==(const Sample&, const Sample&) = default;
};

// A finished segment waiting for the next flush. `duration_ms` is active time on the capture
// loop's monotonic clock and never more than `ended_at - started_at`.
struct ClosedSegment {
    AppIdentity app;
    std::string title;
    std::optional<std::string> url;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::uint64_t duration_ms = 0;
    TitleFrom title_from = TitleFrom::None;
    CloseReason close_reason = CloseReason::Focus;
    // The segmenter's number for the segment, the same from its opening until it is settled (a
    // rollover starts a new one): its row in the store is found by it. 0: none.
    std::uint64_t key = 0;

    friend bool operator==(const ClosedSegment&, const ClosedSegment&) = default;
};

}  // namespace quorvel::capture
