#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <ctime>
#include <stdexcept>

#include "quorvel/agent/runtime/main.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/platform/private_files.hpp"

namespace quorvel::agent {

namespace {

constexpr std::size_t kQueuedLines = 128'000;

// The day's file in the log folder. Only the name carries the date: the folder's path is used as
// it is, whatever characters it holds.
struct DayFileName {
    static spdlog::filename_t calc_filename(const spdlog::filename_t& folder, const std::tm& now) {
        const auto name = log_file_name(now.tm_year + 1900, static_cast<unsigned>(now.tm_mon + 1),
                                        static_cast<unsigned>(now.tm_mday));
        return (std::filesystem::path(folder) / core::path_from_utf8(name)).native();
    }
};

// A day's file that must not be written, said in words.
class LogFileRefused final : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Lines are formatted by the caller and queued; one thread owns the file. Only lines waiting
// take memory, so an idle agent does not hold room for the whole queue.
class DailyLog final : public core::log::Sink {
  public:
    // Throws when the first file cannot be opened.
    explicit DailyLog(const std::filesystem::path& logs_dir) {
        // Each day's file is made the user's alone before it is opened: its lines name windows
        // and sites. A link or another user's file in its place is never opened; a day whose
        // file is refused loses its lines, and the next line tries again.
        spdlog::file_event_handlers events;
        events.before_open = [](const spdlog::filename_t& name) {
            const std::filesystem::path file(name);
            auto kept = platform::private_files::make_file_private(
                file, platform::private_files::Missing::Create);
            if (!kept) {
                throw LogFileRefused("log file " + core::path_to_utf8(file) + ": " +
                                     kept.error().display());
            }
        };
        // Only the writer thread touches the file.
        auto file = std::make_shared<
            spdlog::sinks::daily_file_sink<spdlog::details::null_mutex, DayFileName>>(
            logs_dir.native(), 0, 0, false, 0, events);
        auto logger = std::make_shared<spdlog::logger>("quorvel", std::move(file));
        // The same LF line ends on every system.
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%dT%H:%M:%S.%e%z %v", spdlog::pattern_time_type::local, "\n"));
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::trace);
        // Each line keeps the time it was written at, not the time it reached the file.
        queue_ = std::make_unique<core::log::QueuedSink>(
            [logger](const core::log::QueuedLine& line) {
                logger->log(line.at, spdlog::source_loc{}, spdlog::level::info, line.text);
            },
            kQueuedLines);
    }

    void write(core::log::Level level, std::string_view line) override {
        if (queue_) queue_->write(level, line);
    }

    void shutdown() override {
        if (queue_) queue_->shutdown();
    }

    ~DailyLog() override { shutdown(); }

  private:
    std::unique_ptr<core::log::QueuedSink> queue_;
};

// The targets this program logs under; a directive names one of them or one of their modules.
// Both platforms' are known on either, so one filter serves a person on both.
constexpr std::string_view kLogTargets[] = {
    "quorvel_agent",    "rules_online",           "quorvel_db",
    "quorvel_capture",  "quorvel_boot",           "quorvel_vorna",
    "quorvel_calendar", "quorvel_platform_posix", "quorvel_platform_windows"};
// Of those, the agent's own: their warnings and errors reach the log whatever the filter says.
constexpr std::string_view kOwnTargets[] = {"quorvel_agent", "rules_online"};

bool known_target(std::string_view target) {
    const std::string_view root = target.substr(0, target.find("::"));
    for (auto known : kLogTargets) {
        if (root == known) return true;
    }
    return false;
}

std::string known_targets_text() {
    std::string text;
    for (auto known : kLogTargets) {
        if (!text.empty()) text += ", ";
        text += known;
    }
    return text;
}

struct ReadFilter {
    std::optional<core::log::Filter> filter;
    std::string why;  // when there is no filter
};

// An empty or blank value counts as unset: "QUORVEL_LOG=" clears a setting, it does not ask
// for a log without even its errors.
std::optional<ReadFilter> read_log_filter(const EnvLookup& env) {
    auto v = env_nonempty(true, kLogFilterVar, env);
    if (!v) return std::nullopt;
    auto parsed = core::log::Filter::parse(*v);
    if (!parsed) {
        return ReadFilter{std::nullopt,
                          "a filter is target=level, with the levels trace, debug, info, warn, "
                          "error and off"};
    }
    // A misspelt target would quietly log nothing of what was asked for.
    for (auto target : parsed->targets()) {
        if (!known_target(target)) {
            return ReadFilter{
                std::nullopt,
                std::string(target) + " is no target of this program; its targets are " +
                    known_targets_text() + ", each with its modules, as quorvel_agent::transport"};
        }
    }
    return ReadFilter{std::move(parsed), {}};
}

}  // namespace

core::log::Filter log_filter(const EnvLookup& env) {
    auto read = read_log_filter(env);
    auto filter = read && read->filter ? *read->filter : core::log::Filter::default_filter();
    for (auto own : kOwnTargets)
        filter.keep(std::string(own), core::log::Level::warn);
    return filter;
}

std::optional<UnreadLogFilter> unread_log_filter(const EnvLookup& env) {
    auto read = read_log_filter(env);
    if (!read || read->filter) return std::nullopt;
    return UnreadLogFilter{*env_nonempty(true, kLogFilterVar, env), std::move(read->why)};
}

std::string log_file_name(int year, unsigned month, unsigned day) {
    return fmt::format("agent.log.{:04}-{:02}-{:02}", year, month, day);
}

core::Res<std::shared_ptr<core::log::Sink>> open_daily_log(const std::filesystem::path& data_dir) {
    auto logs = data_dir / "logs";
    if (auto created = create_data_dir(logs, "log folder"); !created) {
        return core::fail(created.error());
    }
    try {
        return std::shared_ptr<core::log::Sink>(std::make_shared<DailyLog>(logs));
    } catch (const LogFileRefused& e) {
        return core::fail(core::Error::internal(e.what()));
    } catch (const std::exception& e) {
        return core::fail(core::Error::internal("could not open the log in " +
                                                core::path_to_utf8(logs) + ": " + e.what()));
    }
}

}  // namespace quorvel::agent
