#pragma once
// Structured logging: a level, a target naming the component and module
// ("quorvel_agent::state", "quorvel_db"), a short lower-case message and named fields.
// Lines go to whatever sink the program installed; with none installed, nothing is written.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Field {
    std::string_view key;
    std::string value;
    bool quoted = false;  // text values are written quoted when they need it

    Field(std::string_view k, std::string_view v) : key(k), value(v), quoted(true) {}
    Field(std::string_view k, const char* v) : key(k), value(v), quoted(true) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v), quoted(true) {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <std::integral I>
    Field(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
    Field(std::string_view k, double v);
};

// Directives "target=level" or "level", separated by commas, like "quorvel_agent=info".
// A target matches itself and its modules ("quorvel_agent" matches "quorvel_agent::state");
// the longest matching target wins; a bare level applies to every target. Without a matching
// directive nothing is logged. A text without any directive, or with a bare word that is no
// level, is not a filter.
class Filter {
  public:
    static std::optional<Filter> parse(std::string_view directives);
    static Filter default_filter();  // "quorvel_agent=info"
    bool allows(Level level, std::string_view target) const;

    // The targets the directives name, in their order; bare levels name none.
    std::vector<std::string_view> targets() const;
    // `level` and above of `target` and its modules pass whatever the directives say.
    Filter& keep(std::string target, Level level);

  private:
    struct Directive {
        std::string target;  // empty for a bare level
        Level level;
    };
    std::vector<Directive> directives_;
    std::vector<Directive> kept_;
};

// Where formatted lines go. `line` has no line end.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view line) = 0;
    // Writes out everything queued so far and stops; called before the process exits.
    virtual void shutdown() {}
};

// Installs the process-wide sink and filter; returns false when one is already installed.
bool install(std::shared_ptr<Sink> sink, Filter filter);
// Removes the sink after shutting it down (tests and deliberate exits).
void shutdown();

bool enabled(Level level, std::string_view target);
// "LEVEL target: message key=value key=\"text value\"" (the sink adds the time).
std::string format(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields);
// Formats and writes the line when the filter lets it through.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::error, target, message, fields);
}

// One line waiting for the writer, stamped when it was written.
struct QueuedLine {
    Level level = Level::info;
    std::chrono::system_clock::time_point at;
    std::string text;
};

// Hands lines to a writer thread of its own, so a caller never waits for the disk. At most
// `capacity` lines wait; when that many do, the oldest waiting line is dropped for the new one.
// Memory is taken only for the lines actually waiting.
class QueuedSink final : public Sink {
  public:
    // Called on the writer thread, one line at a time, in the order written. A line it cannot
    // write is lost; what it throws is dropped with the line.
    using Writer = std::function<void(const QueuedLine&)>;

    QueuedSink(Writer writer, std::size_t capacity);
    ~QueuedSink() override;
    QueuedSink(const QueuedSink&) = delete;
    QueuedSink& operator=(const QueuedSink&) = delete;

    void write(Level level, std::string_view line) override;
    // Writes out the waiting lines and joins the writer; later lines are dropped.
    void shutdown() override;

    // Lines dropped because the queue was full.
    std::uint64_t dropped() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with the writer thread
};

// A sink that keeps lines in memory, for tests.
class MemorySink final : public Sink {
  public:
    void write(Level level, std::string_view line) override;
    std::vector<std::string> lines() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_ = make_impl();
    static std::shared_ptr<Impl> make_impl();
};

}  // namespace quorvel::core::log
