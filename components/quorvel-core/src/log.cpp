/*
 * Process-wide logging. A filter decides by level and target which lines pass, format builds the
 * text, and the installed sink receives it. install sets the sink and filter once as one immutable
 * shared Config. emit and enabled copy that pointer under the mutex and work without the lock, so
 * a concurrent shutdown cannot free a config in use. QueuedSink hands lines to a background thread
 * through a bounded queue, and MemorySink keeps them in memory.
 */
#include "quorvel/core/log.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "quorvel/core/ascii.hpp"

namespace quorvel::core::log {

namespace {

struct Config {
    std::shared_ptr<Sink> sink;
    Filter filter;
};

std::mutex g_mutex;
// Null before install and after shutdown; while it is null, emit does nothing and enabled answers
// false.
std::shared_ptr<const Config> g_config;  // guarded by g_mutex

std::shared_ptr<const Config> current() {
    std::lock_guard lock(g_mutex);
    return g_config;
}

// Names match regardless of ASCII case, so "WARN" and "warn" both give Level::warn. An unknown
// name gives nullopt, which rejects the whole filter text.
std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
    };
    for (auto [name, level] : names) {
        if (ascii::iequals(s, name)) return level;
    }
    return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Only letters, digits, underscore, colon and hyphen are accepted, so a path such as
// quorvel_agent::net passes.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A directive covers its own target and those below it at a "::" boundary: "a" matches "a" and
// "a::b" but not "ab".
bool target_matches(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
        return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

const char* level_name(Level level) {
    switch (level) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::warn:
            return "WARN";
        case Level::error:
            return "ERROR";
        case Level::off:
            break;
    }
    return "OFF";
}

void append_quoted(std::string& out, std::string_view v) {
    out += '"';
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

Field::Field(std::string_view k, double v) : key(k) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    value.assign(buf, ec == std::errc() ? end : buf);
}

// Directives are comma-separated, such as "info,quorvel_agent::net=debug". Empty parts between
// commas are skipped, and any invalid part rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view part = trim_ascii(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is a level or nothing: taken as a target, "loud" would log only a
            // target of that name, and so nothing at all, errors included.
            auto level = parse_level(part);
            if (!level) return std::nullopt;
            f.directives_.push_back({"", *level});
            continue;
        }
        auto target = trim_ascii(part.substr(0, eq));
        auto level = parse_level(trim_ascii(part.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
    }
    // Without a directive nothing would be logged; "off" says that where it is meant.
    if (f.directives_.empty()) return std::nullopt;
    return f;
}

Filter Filter::default_filter() {
    Filter f;
    f.directives_.push_back({"quorvel_agent", Level::info});
    return f;
}

std::vector<std::string_view> Filter::targets() const {
    std::vector<std::string_view> out;
    for (const auto& d : directives_) {
        if (!d.target.empty()) out.emplace_back(d.target);
    }
    return out;
}

// A kept entry lets its target through at or above its level whatever the directives say, even
// past an "off" directive.
Filter& Filter::keep(std::string target, Level level) {
    kept_.push_back({std::move(target), level});
    return *this;
}

// kept_ is checked first. Otherwise the longest matching directive wins (a later one of equal
// length replaces an earlier), and the empty target matches everything. With
// "info,quorvel_agent=warn", an info line from quorvel_agent::net is refused, because the warn
// directive is longer.
bool Filter::allows(Level level, std::string_view target) const {
    for (const auto& k : kept_) {
        if (level >= k.level && level != Level::off && target_matches(k.target, target))
            return true;
    }
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (d.target.empty() || target_matches(d.target, target)) {
            if (!best || d.target.size() >= best->target.size()) best = &d;
        }
    }
    return best && best->level != Level::off && level >= best->level;
}

// Only the first install takes effect; later calls return false until shutdown clears the config.
bool install(std::shared_ptr<Sink> sink, Filter filter) {
    std::lock_guard lock(g_mutex);
    if (g_config) return false;
    g_config = std::make_shared<const Config>(Config{std::move(sink), std::move(filter)});
    return true;
}

// The config is taken out under the lock, but the sink is shut down after releasing it, so a sink
// that blocks while stopping does not hold g_mutex.
void shutdown() {
    std::shared_ptr<const Config> config;
    {
        std::lock_guard lock(g_mutex);
        config = std::move(g_config);
        g_config.reset();
    }
    if (config && config->sink) config->sink->shutdown();
}

bool enabled(Level level, std::string_view target) {
    auto config = current();
    return config && config->filter.allows(level, target);
}

// For example: INFO quorvel_agent: started port=80, where quoted field values are escaped by
// append_quoted.
std::string format(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(64 + message.size());
    line += level_name(level);
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        if (f.quoted) {
            append_quoted(line, f.value);
        } else {
            line += f.value;
        }
    }
    return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    auto config = current();
    if (!config || !config->filter.allows(level, target)) return;
    config->sink->write(level, format(level, target, message, fields));
}

// The writer thread holds its own shared_ptr to this state, so it outlives the QueuedSink if the
// thread is detached.
struct QueuedSink::Impl {
    Writer writer;
    std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<QueuedLine> lines;  // guarded by mutex
    std::uint64_t dropped = 0;     // guarded by mutex
    bool stopping = false;         // guarded by mutex
    std::mutex joining;            // one caller joins the writer
    std::thread thread;

    // Lines are written outside the lock so that write never waits on slow output. After stopping,
    // the loop still empties the queue before returning.
    void drain() {
        for (;;) {
            QueuedLine line;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !lines.empty(); });
                if (lines.empty()) return;  // stopping, and nothing left
                line = std::move(lines.front());
                lines.pop_front();
            }
            try {
                writer(line);
            } catch (...) {
                // The line is lost; the ones after it still get their turn.
            }
        }
    }
};

// A capacity of zero becomes one, so the newest line always has room.
QueuedSink::QueuedSink(Writer writer, std::size_t capacity) : impl_(std::make_shared<Impl>()) {
    impl_->writer = std::move(writer);
    impl_->capacity = capacity == 0 ? 1 : capacity;
    impl_->thread = std::thread([impl = impl_] { impl->drain(); });
}

QueuedSink::~QueuedSink() {
    shutdown();
    // A thread still joinable here is the current one, since shutdown joins every other. Detaching
    // avoids std::terminate.
    if (impl_->thread.joinable()) impl_->thread.detach();  // dropped on the writer itself
}

void QueuedSink::write(Level level, std::string_view line) {
    QueuedLine queued{level, std::chrono::system_clock::now(), std::string(line)};
    {
        std::lock_guard lock(impl_->mutex);
        // Lines written after shutdown are discarded.
        if (impl_->stopping) return;
        // When the queue is full, the oldest line is dropped and counted so the newest gets in.
        if (impl_->lines.size() >= impl_->capacity) {
            impl_->lines.pop_front();
            ++impl_->dropped;
        }
        impl_->lines.push_back(std::move(queued));
    }
    impl_->wake.notify_one();
}

void QueuedSink::shutdown() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_one();
    // A shutdown from the writer itself (a panic while writing) cannot wait for its own end.
    std::lock_guard join(impl_->joining);
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
}

std::uint64_t QueuedSink::dropped() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dropped;
}

struct MemorySink::Impl {
    std::mutex mutex;
    std::vector<std::string> lines;
};

std::shared_ptr<MemorySink::Impl> MemorySink::make_impl() {
    return std::make_shared<Impl>();
}

// The level is ignored; only the formatted text is kept.
void MemorySink::write(Level, std::string_view line) {
    std::lock_guard lock(impl_->mutex);
    impl_->lines.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

}  // namespace quorvel::core::log
