// Prints what each probe reads for the window in front, for checking the probes by hand on a real
// Windows machine:  probe-foreground [seconds to wait before reading, default 5]
// The probe threads' own log lines (debug level) go to standard error.
#include "win.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace {

using namespace quorvel;

class StderrSink final : public core::log::Sink {
  public:
    void write(core::log::Level, std::string_view line) override {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
};

void print(const char* what, const platform::PResult<std::optional<std::string>>& answer) {
    if (!answer) {
        std::printf("%-18s error: %s\n", what, answer.error().display().c_str());
    } else if (!answer.value()) {
        std::printf("%-18s nothing\n", what);
    } else {
        std::printf("%-18s %s\n", what, answer.value()->c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::SetConsoleOutputCP(CP_UTF8);
    // One optional whole number of seconds, up to a day; anything else ("--help", "-1", "x")
    // is a usage error.
    const std::string_view given = argc == 2 ? argv[1] : "";
    const bool whole = !given.empty() && given.size() <= 5 &&
                       given.find_first_not_of("0123456789") == std::string_view::npos &&
                       std::atoi(argv[1]) <= 86400;
    if (argc > 2 || (argc == 2 && !whole)) {
        std::fprintf(stderr, "usage: probe-foreground [seconds to wait before reading]\n");
        return 2;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    core::log::install(std::make_shared<StderrSink>(),
                       *core::log::Filter::parse("quorvel_platform_windows=debug"));
    auto services = platform::host::start_services();
    if (!services) {
        std::fprintf(stderr, "%s\n", services.error().display().c_str());
        return 1;
    }
    std::printf("Bring the window to check to the front; reading it in %d s.\n", seconds);
    ::Sleep(static_cast<DWORD>(seconds) * 1000);

    const HWND window = ::GetForegroundWindow();
    const auto hwnd = platform_windows::from_hwnd(window);
    wchar_t title[512] = {};
    const int title_length = ::GetWindowTextW(window, title, 512);
    wchar_t class_name[256] = {};
    const int class_length = ::GetClassNameW(window, class_name, 256);
    std::printf("%-18s %s\n", "title",
                platform_windows::from_wide(title, static_cast<std::size_t>(title_length)).c_str());
    std::printf(
        "%-18s %s\n", "class",
        platform_windows::from_wide(class_name, static_cast<std::size_t>(class_length)).c_str());

    auto& probes = *services.value().probes;
    std::printf("%-18s %s\n", "is_chromium", probes.is_chromium(hwnd) ? "yes" : "no");
    print("address_bar", probes.address_bar(hwnd));
    print("document_address", probes.document_address(hwnd));
    print("shell_address", probes.shell_address(hwnd));
    print("outlook_subject", probes.outlook_subject(hwnd));
    const auto screen = probes.screen_text(hwnd);
    if (!screen) {
        std::printf("%-18s error: %s\n", "screen_text", screen.error().display().c_str());
    } else if (!screen.value()) {
        std::printf("%-18s nothing\n", "screen_text");
    } else {
        std::printf("%-18s %zu lines\n", "screen_text", screen.value()->size());
        for (const auto& line : *screen.value()) {
            std::printf("  top %u height %u  %s\n", line.top, line.height, line.text.c_str());
        }
    }
    std::fflush(stdout);
    // The platform threads are detached and live to the end of the process.
    std::_Exit(0);
}
