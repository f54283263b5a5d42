#pragma once
// The tray on Linux: headless. It keeps the last tooltip and state it was given, writes each
// notification to the log, and is never clicked.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/platform/services.hpp"

namespace quorvel::platform_posix {

class HeadlessTray final : public platform::Tray {
  public:
    std::vector<platform::TrayCommand> drain() override { return {}; }
    bool clickable() const override { return false; }
    void set_tooltip(std::string_view text) override;
    void set_state(platform::TrayStatus status) override;
    // Logged at info level as "notification" with the title and the body.
    void notify(std::string_view title, std::string_view body) override;

    std::string tooltip();
    platform::TrayStatus state();

  private:
    std::mutex lock_;
    std::string tooltip_ = "Quorvel";
    platform::TrayStatus state_ = 0;
};

}  // namespace quorvel::platform_posix
