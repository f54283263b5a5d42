#include "quorvel/core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace quorvel::core::log;

TEST(LogFilter, DirectivesMatchTargetsAndModules) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"quorvel_agent=info", Level::info, "quorvel_agent", true},
        {"quorvel_agent=info", Level::info, "quorvel_agent::transport", true},
        {"quorvel_agent=info", Level::debug, "quorvel_agent::transport", false},
        {"quorvel_agent=info", Level::error, "quorvel_db", false},
        {"quorvel_agent=info", Level::info, "quorvel_agentx", false},
        {"debug", Level::debug, "quorvel_db", true},
        {"warn,quorvel_db=trace", Level::trace, "quorvel_db", true},
        {"warn,quorvel_db=trace", Level::info, "quorvel_agent", false},
        {"quorvel_agent=debug,quorvel_agent::state=off", Level::error, "quorvel_agent::state",
         false},
        {"quorvel_agent=debug,quorvel_agent::state=off", Level::debug, "quorvel_agent::tray", true},
        {"quorvel_agent", Level::trace, "quorvel_agent::x", true},
        {"QUORVEL_AGENT=INFO", Level::info, "QUORVEL_AGENT", true},
        {"", Level::error, "quorvel_agent", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.directives);
        ASSERT_TRUE(f) << c.directives;
        EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.directives << " " << c.target;
    }
}

TEST(LogFilter, BadDirectivesAreRefused) {
    for (const char* bad : {"quorvel_agent=loud", "=info", "a b=info", "x=", "é"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    }
    auto d = Filter::default_filter();
    EXPECT_TRUE(d.allows(Level::info, "quorvel_agent::transport"));
    EXPECT_FALSE(d.allows(Level::debug, "quorvel_agent::transport"));
}

TEST(LogFormat, LineHasLevelTargetMessageAndFields) {
    EXPECT_EQ(format(Level::info, "quorvel_agent::state", "flushed",
                     {{"count", 3}, {"title", "a \"b\"\n"}, {"ok", true}}),
              "INFO quorvel_agent::state: flushed count=3 title=\"a \\\"b\\\"\\n\" ok=true");
}

TEST(LogSink, EmitsThroughTheInstalledSinkOnly) {
    emit(Level::error, "quorvel_agent", "before install");  // no sink: dropped
    auto sink = std::make_shared<MemorySink>();
    ASSERT_TRUE(install(sink, Filter::default_filter()));
    EXPECT_FALSE(install(std::make_shared<MemorySink>(), Filter::default_filter()));
    info("quorvel_agent::transport", "listening", {{"name", "x"}});
    debug("quorvel_agent::transport", "connection closed");
    shutdown();
    info("quorvel_agent", "after shutdown");
    EXPECT_THAT(sink->lines(),
                testing::ElementsAre("INFO quorvel_agent::transport: listening name=\"x\""));
}
