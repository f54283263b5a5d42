/*
 * Pins the log module. Filter::parse reads comma-separated directives, each a bare level or
 * target=level, and the longest matching target decides. format builds one line of level, target,
 * message and key=value fields. emit and the level helpers reach only a sink installed by install
 * and before shutdown. QueuedSink passes lines to a writer callback on its own thread within a
 * capacity, drops the oldest line when full, and drains the rest on shutdown.
 */
#include "quorvel/core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quorvel::core::log;

TEST(LogFilter, DirectivesMatchTargetsAndModules) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool allowed;
    };
    // A target matches its own name and anything below it after ::, but not a longer name sharing
    // the prefix, as quorvel_agentx shows. Levels may be upper case, and blanks and empty items
    // between commas are ignored.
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
        {"QUORVEL_AGENT=INFO", Level::info, "QUORVEL_AGENT", true},
        {" warn , ,quorvel_db = debug ", Level::debug, "quorvel_db", true},
        {"off", Level::error, "quorvel_agent", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.directives);
        ASSERT_TRUE(f) << c.directives;
        EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.directives << " " << c.target;
    }
}

TEST(LogFilter, BadDirectivesAreRefused) {
    // A bare word that is no level, and a text without a directive, would each log nothing at
    // all, errors included.
    for (const char* bad : {"quorvel_agent=loud", "=info", "a b=info", "x=", "é", "loud",
                            "quorvel_agent", "info,loud", "", " ", "\t", ",", " , "}) {
        EXPECT_FALSE(Filter::parse(bad)) << '[' << bad << ']';
    }
    // The default admits info and above for quorvel_agent targets, but not debug.
    auto d = Filter::default_filter();
    EXPECT_TRUE(d.allows(Level::info, "quorvel_agent::transport"));
    EXPECT_FALSE(d.allows(Level::debug, "quorvel_agent::transport"));
}

TEST(LogFormat, LineHasLevelTargetMessageAndFields) {
    // Strings are quoted with quotes and newlines escaped; numbers and booleans appear bare, in
    // the order given.
    EXPECT_EQ(format(Level::info, "quorvel_agent::state", "flushed",
                     {{"count", 3}, {"title", "a \"b\"\n"}, {"ok", true}}),
              "INFO quorvel_agent::state: flushed count=3 title=\"a \\\"b\\\"\\n\" ok=true");
}

TEST(LogSink, EmitsThroughTheInstalledSinkOnly) {
    emit(Level::error, "quorvel_agent", "before install");  // no sink: dropped
    auto sink = std::make_shared<MemorySink>();
    ASSERT_TRUE(install(sink, Filter::default_filter()));
    // Only the first install succeeds; the later one returns false and the first sink keeps
    // receiving lines.
    EXPECT_FALSE(install(std::make_shared<MemorySink>(), Filter::default_filter()));
    info("quorvel_agent::transport", "listening", {{"name", "x"}});
    // debug is below the default filter's info, so only the listening line reaches the sink.
    debug("quorvel_agent::transport", "connection closed");
    shutdown();
    // After shutdown, emitting reaches no sink.
    info("quorvel_agent", "after shutdown");
    EXPECT_THAT(sink->lines(),
                testing::ElementsAre("INFO quorvel_agent::transport: listening name=\"x\""));
}

// Lines the writer thread was given, in order.
struct Written {
    // The writer callback runs on the sink's thread while the test reads lines, so both sides take
    // this mutex.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const QueuedLine& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line.text);
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        // Returns a copy taken under the lock, so the caller may read it while the writer keeps
        // adding.
        return lines;
    }
};

TEST(QueuedSink, WritesInOrderWithTheTimeOfWritingAndDrainsOnShutdown) {
    Written written;
    std::vector<std::chrono::system_clock::time_point> stamps;
    const auto before = std::chrono::system_clock::now();
    // The second argument is the queue capacity; 128000 is far above 1000 lines, so none should be
    // dropped.
    QueuedSink sink(
        [&](const QueuedLine& line) {
            stamps.push_back(line.at);
            written.add(line);
        },
        128'000);
    for (int i = 0; i < 1000; ++i)
        sink.write(Level::info, "line " + std::to_string(i));
    sink.shutdown();
    sink.write(Level::info, "after shutdown");
    sink.shutdown();  // twice is harmless

    auto lines = written.get();
    ASSERT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));
    // line.at is when the line was written, so every stamp falls after before and the stamps never
    // decrease.
    EXPECT_GE(stamps.front(), before);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_EQ(sink.dropped(), 0u);
}

TEST(QueuedSink, AFullQueueDropsItsOldestLineAndNeverBlocksTheCaller) {
    Written written;
    std::promise<void> took_first;
    std::promise<void> go_on;
    auto resume = go_on.get_future().share();
    QueuedSink sink(
        [&](const QueuedLine& line) {
            if (line.text == "first") {
                took_first.set_value();
                resume.wait();
            }
            written.add(line);
        },
        3);
    sink.write(Level::info, "first");
    took_first.get_future().wait();  // the writer holds "first"; three lines may wait
    for (const char* text : {"a", "b", "c", "d", "e"})
        sink.write(Level::warn, text);
    // With capacity 3, a, b and c fill the queue; d pushes out a and e pushes out b, so two are
    // dropped and c, d and e remain.
    EXPECT_EQ(sink.dropped(), 2u);
    // Releasing the writer lets it finish first and then drain the three queued lines before
    // shutdown returns.
    go_on.set_value();
    sink.shutdown();
    EXPECT_THAT(written.get(), testing::ElementsAre("first", "c", "d", "e"));
}

TEST(QueuedSink, ALineTheWriterThrowsOnIsLostAlone) {
    Written written;
    QueuedSink sink(
        [&](const QueuedLine& line) {
            // A throw from the writer callback loses only that line; the thread goes on to write
            // the next one.
            if (line.text == "bad") throw std::runtime_error("disk full");
            written.add(line);
        },
        16);
    for (const char* text : {"one", "bad", "two"})
        sink.write(Level::error, text);
    sink.shutdown();
    EXPECT_THAT(written.get(), testing::ElementsAre("one", "two"));
}
