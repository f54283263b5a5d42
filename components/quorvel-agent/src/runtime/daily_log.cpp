#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "quorvel/agent/main.hpp"
#include "quorvel/core/panic.hpp"

namespace quorvel::agent {

namespace {

// Lines are formatted by the caller and queued; one thread owns the file.
class DailyLog final : public core::log::Sink {
  public:
    explicit DailyLog(const std::filesystem::path& logs_dir) {
        try {
            pool_ = std::make_shared<spdlog::details::thread_pool>(128'000, 1);
            auto pattern = (logs_dir / "agent.log.%Y-%m-%d").native();
            auto file = std::make_shared<spdlog::sinks::daily_file_format_sink_mt>(pattern, 0, 0);
            logger_ = std::make_shared<spdlog::async_logger>(
                "quorvel", std::move(file), pool_, spdlog::async_overflow_policy::overrun_oldest);
            // The same LF line ends on every system.
            logger_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
                "%Y-%m-%dT%H:%M:%S.%e%z %v", spdlog::pattern_time_type::local, "\n"));
            logger_->set_level(spdlog::level::trace);
            logger_->flush_on(spdlog::level::trace);
        } catch (const std::exception& e) {
            core::fatal(std::string("could not set up the log writer: ") + e.what());
        }
    }

    void write(core::log::Level, std::string_view line) override {
        if (logger_) logger_->log(spdlog::level::info, line);
    }

    void shutdown() override {
        if (!logger_) return;
        // Dropping the pool queues a stop behind the pending lines and joins the writer.
        pool_.reset();
        logger_.reset();
    }

    ~DailyLog() override { shutdown(); }

  private:
    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<spdlog::async_logger> logger_;
};

}  // namespace

std::string log_file_name(int year, unsigned month, unsigned day) {
    return fmt::format("agent.log.{:04}-{:02}-{:02}", year, month, day);
}

std::shared_ptr<core::log::Sink> open_daily_log(const std::filesystem::path& data_dir) {
    auto logs = data_dir / "logs";
    if (auto created = create_data_dir(logs); !created) core::fatal(created.error().text());
    return std::make_shared<DailyLog>(logs);
}

}  // namespace quorvel::agent
