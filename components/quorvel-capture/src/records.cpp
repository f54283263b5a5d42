/*
 * Converts the capture record enums to and from their text forms. TitleFrom's as_str and
 * parse_title_from are inverses, with None both written as "" and read back from absent or unknown
 * text. CloseReason has a capitalised name and a separate lower-case stored_name.
 */
#include "quorvel/capture/records.hpp"

namespace quorvel::capture {

std::string_view as_str(TitleFrom from) {
    switch (from) {
        case TitleFrom::None:
            return "";
        case TitleFrom::Page:
            return "page";
        case TitleFrom::Selection:
            return "selection";
        case TitleFrom::Screen:
            return "screen";
    }
    // Reached only for a value outside the listed enumerators, which then reads as empty like
    // None.
    return "";
}

TitleFrom parse_title_from(std::optional<std::string_view> stored) {
    if (!stored) return TitleFrom::None;
    if (*stored == "page") return TitleFrom::Page;
    if (*stored == "selection") return TitleFrom::Selection;
    if (*stored == "screen") return TitleFrom::Screen;
    // Any unrecognised text, including "", falls back to None rather than failing.
    return TitleFrom::None;
}

std::string_view name(CloseReason reason) {
    switch (reason) {
        case CloseReason::Focus:
            return "Focus";
        case CloseReason::Rollover:
            return "Rollover";
        case CloseReason::Idle:
            return "Idle";
        case CloseReason::Lock:
            return "Lock";
        case CloseReason::Sleep:
            return "Sleep";
        case CloseReason::Shutdown:
            return "Shutdown";
        case CloseReason::Paused:
            return "Paused";
    }
    // Out-of-range values display as Focus, matching stored_name's fallback below.
    return "Focus";
}

std::string_view stored_name(CloseReason reason) {
    switch (reason) {
        case CloseReason::Focus:
            return "focus";
        case CloseReason::Rollover:
            return "rollover";
        case CloseReason::Idle:
            return "idle";
        case CloseReason::Lock:
            return "lock";
        case CloseReason::Sleep:
            return "sleep";
        case CloseReason::Shutdown:
            return "shutdown";
        case CloseReason::Paused:
            return "paused";
    }
    return "focus";
}

std::optional<SessionEvent> session_event_from_code(std::uint8_t code) {
    // Codes 0 through 6 are cast straight to SessionEvent, so its enumerators must carry exactly
    // those values; 7 and above give nullopt.
    if (code > 6) return std::nullopt;
    return static_cast<SessionEvent>(code);
}

}  // namespace quorvel::capture
