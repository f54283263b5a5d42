/*
 * Captures log lines for a test by replacing the global log sink with an in-memory one for the
 * object's life.
 */
#include "quorvel/core/testing/log_capture.hpp"

#include <gtest/gtest.h>

namespace quorvel::core::testing {

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<log::MemorySink>()) {
    auto parsed = log::Filter::parse(filter);
    if (!parsed) {
        // A bad filter fails the test, but capture still goes ahead with every level enabled.
        ADD_FAILURE() << "not a log filter: " << filter;
        parsed = log::Filter::parse("trace");
    }
    log::shutdown();
    log::install(sink_, *parsed);
}

LogCapture::~LogCapture() {
    log::shutdown();
}

std::vector<std::string> LogCapture::lines() const {
    return sink_->lines();
}

std::size_t LogCapture::count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : sink_->lines()) {
        // Counts lines that contain text, not occurrences within a line.
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace quorvel::core::testing
