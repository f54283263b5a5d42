#pragma once
// The one error of the platform layer, with fixed display texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/core/result.hpp"

namespace quorvel::platform {

class PlatformError {
  public:
    // In this order: the order is the case number.
    enum class Kind : std::uint8_t { Refused = 0, TimedOut = 1, Unsupported = 2, Failed = 3 };

    static PlatformError refused(std::string text) {
        return PlatformError(Kind::Refused, std::move(text), 0);
    }
    static PlatformError timed_out(std::uint64_t ms) {
        return PlatformError(Kind::TimedOut, {}, ms);
    }
    static PlatformError unsupported() { return PlatformError(Kind::Unsupported, {}, 0); }
    static PlatformError failed(std::string text) {
        return PlatformError(Kind::Failed, std::move(text), 0);
    }

    Kind kind() const noexcept { return kind_; }
    // The carried text of Refused and Failed; empty otherwise.
    const std::string& detail() const noexcept { return text_; }
    // The carried milliseconds of TimedOut; 0 otherwise.
    std::uint64_t timeout_ms() const noexcept { return ms_; }

    // "the platform refused access: {}", "the query timed out after {}ms",
    // "not supported on this platform", or the failure's own text.
    std::string display() const;
    // Denied, Timeout, Unsupported or Other, with the payload.
    std::string debug() const;

    friend bool operator==(const PlatformError&, const PlatformError&) = default;

  private:
    PlatformError(Kind kind, std::string text, std::uint64_t ms)
        : kind_(kind), text_(std::move(text)), ms_(ms) {}
    Kind kind_;
    std::string text_;
    std::uint64_t ms_;
};

template <class T = void>
using PResult = core::Result<T, PlatformError>;

// The component's one conversion to the general error: the display text, Refused as Denied,
// TimedOut and Unsupported as Unavailable, Failed as Internal.
core::Error to_core(const PlatformError& e);

}  // namespace quorvel::platform
