#include <gtest/gtest.h>

#include "quorvel/platform/error.hpp"

namespace quorvel::platform {
namespace {

TEST(PlatformErrorTest, DisplayAndDebugTexts) {
    struct Case {
        PlatformError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {PlatformError::refused("OpenProcessToken: Access denied. (0x80070005)"),
         "the platform refused access: OpenProcessToken: Access denied. (0x80070005)",
         "Denied(\"OpenProcessToken: Access denied. (0x80070005)\")"},
        {PlatformError::timed_out(1500), "the query timed out after 1500ms", "Timeout(1500)"},
        {PlatformError::unsupported(), "not supported on this platform", "Unsupported"},
        {PlatformError::failed("no pending pipe instance"), "no pending pipe instance",
         "Other(\"no pending pipe instance\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    EXPECT_EQ(static_cast<int>(PlatformError::timed_out(1).kind()), 1);
    EXPECT_EQ(static_cast<int>(PlatformError::failed("x").kind()), 3);
}

}  // namespace
}  // namespace quorvel::platform
