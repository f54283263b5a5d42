#include <gtest/gtest.h>

#include "win.hpp"  // first: the system headers below need it

#include <shellapi.h>
#include <wincodec.h>
#include <wincred.h>
#include <wtsapi32.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app_icon.hpp"
#include "internal.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/platform/environment.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform_windows/windows.hpp"
#include "tray.hpp"

namespace quorvel::platform_windows {
namespace {

using namespace std::chrono_literals;
using platform::PlatformError;

// ---- command lines

TEST(CommandLineTest, ArgumentsComeBackWholeThroughTheSystemParser) {
    const std::vector<std::wstring> args = {L"plain",
                                            L"",
                                            L"two words",
                                            L"C:\\Temp\\crash rounds\\quorvel.db",
                                            L"ends in a slash\\",
                                            L"say \"hi\"",
                                            L"back\\\"slash",
                                            L"tab\there",
                                            L"\\\\server\\share\\"};
    std::wstring line = L"program.exe";
    for (const auto& a : args)
        line += L" " + command_line_argument(a);
    int count = 0;
    LPWSTR* parsed = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(count, static_cast<int>(args.size()) + 1) << from_wide(line);
    for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(std::wstring(parsed[i + 1]), args[i]) << from_wide(line);
    ::LocalFree(parsed);
}

// ---- credential store

TEST(CredentialStoreTest, RoundTripAndMissingKeys) {
    WinCredentialStore store;
    const std::string key = "test.roundTrip";
    ASSERT_TRUE(store.remove(key).ok());
    EXPECT_EQ(store.get(key).value(), std::nullopt);
    EXPECT_TRUE(store.remove(key).ok());
    ASSERT_TRUE(store.set(key, "first").ok());
    ASSERT_TRUE(store
                    .set(key,
                         "Gr\xc3\xbc\xc3\x9f"
                         "e \xe2\x82\xac")
                    .ok());
    EXPECT_EQ(store.get(key).value(),
              "Gr\xc3\xbc\xc3\x9f"
              "e \xe2\x82\xac");
    ASSERT_TRUE(store.remove(key).ok());
    EXPECT_EQ(store.get(key).value(), std::nullopt);
    EXPECT_EQ(credentials::target_name("online.deviceToken"), "Quorvel:online.deviceToken");
}

TEST(CredentialStoreTest, InvalidUtf8FromAnotherProgramReadsAsReplacement) {
    std::wstring target = L"Quorvel:test.foreign";
    unsigned char blob[] = {'a', 0xFF, 'b'};
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.CredentialBlobSize = sizeof blob;
    credential.CredentialBlob = blob;
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(::CredWriteW(&credential, 0));
    WinCredentialStore store;
    EXPECT_EQ(store.get("test.foreign").value(),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_TRUE(store.remove("test.foreign").ok());
}

// ---- start at logon

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool run_key_exists() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

TEST(AutostartTest, MissingKeyMeansOffAndOnWritesTheQuotedPath) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kRunKey);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kRunKey);
    ASSERT_FALSE(run_key_exists());
    RunKeyAutostart autostart;
    EXPECT_FALSE(autostart.is_enabled().value());
    EXPECT_TRUE(autostart.set_enabled(false).ok());
    EXPECT_FALSE(run_key_exists());

    ASSERT_TRUE(autostart.set_enabled(true).ok());
    EXPECT_TRUE(autostart.is_enabled().value());
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    ASSERT_EQ(
        ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Quorvel", RRF_RT_ANY, &type, data, &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    wchar_t exe[1024] = {};
    ::GetModuleFileNameW(nullptr, exe, 1024);
    EXPECT_EQ(std::wstring(data), L"\"" + std::wstring(exe) + L"\"");

    EXPECT_TRUE(autostart.set_enabled(false).ok());
    EXPECT_TRUE(autostart.set_enabled(false).ok());
    EXPECT_FALSE(autostart.is_enabled().value());

    // A value written by hand, of any type, counts as on.
    const DWORD one = 1;
    ASSERT_EQ(
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Quorvel", REG_DWORD, &one, sizeof one),
        ERROR_SUCCESS);
    EXPECT_TRUE(autostart.is_enabled().value());
    EXPECT_TRUE(autostart.set_enabled(false).ok());
}

// ---- time zone

TEST(ShellArgumentTest, APathGoesBetweenDoubleQuotesAsItIs) {
    EXPECT_EQ(platform::environment::shell_argument("C:\\Program Files\\Quorvel\\quorvel-mcp.exe"),
              "\"C:\\Program Files\\Quorvel\\quorvel-mcp.exe\"");
}

TEST(TimeZoneTest, AnIanaNameOrNoneAndTheSameOnEveryCall) {
    const auto first = time_zone::machine_time_zone();
    if (first) {
        EXPECT_EQ(first->find("Standard Time"), std::string::npos) << *first;
        EXPECT_TRUE(first->find('/') != std::string::npos || *first == "UTC") << *first;
    }
    EXPECT_EQ(time_zone::machine_time_zone(), first);
    EXPECT_EQ(platform::host::machine_time_zone(), first);
}

// ---- idle time

TEST(IdleTest, TickDifferenceSurvivesTheWrap) {
    EXPECT_EQ(idle_between(15000, 10000), 5000u);
    EXPECT_EQ(idle_between(1000, 0xFFFFFFFFu - 3999u), 5000u);
    EXPECT_EQ(idle_between(7, 7), 0u);
    WinIdleClock clock;
    EXPECT_LT(clock.idle_ms(), 0x80000000u);
}

// ---- the shell's notification state

TEST(NotificationStateTest, TheShellAnswersWithOneOfItsStates) {
    // Wine's shell always accepts notifications (5); Windows may give any of its seven.
    const auto state = WinNotificationState().current();
    ASSERT_TRUE(state.has_value());
    EXPECT_GE(*state, 1);
    EXPECT_LE(*state, 7);
}

// ---- session events, the hook callback and the end-of-session handshake

class WatcherTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        core::testing::LogCapture logs("quorvel_platform_windows=debug");
        auto started = platform::host::start_services();
        for (const auto& line : logs.lines()) {
            if (line.find(": thread started ") != std::string::npos)
                started_threads_.push_back(line);
        }
        ASSERT_TRUE(started.ok());
        services_ = started.value();
        message_window_at_start_ = window_watcher::message_window() != 0;
        tray_window_at_start_ = tray::window() != nullptr;
    }
    // What `take` gives until there are `count` items (or the patience ends).
    template <class F>
    static auto wait_for(F take, std::size_t count) {
        decltype(take()) all;
        core::testing::eventually([&] {
            auto more = take();
            all.insert(all.end(), more.begin(), more.end());
            return all.size() >= count;
        });
        return all;
    }
    static platform::host::Services services_;
    static inline std::vector<std::string> started_threads_;
    static inline bool message_window_at_start_ = false;
    static inline bool tray_window_at_start_ = false;
};
platform::host::Services WatcherTest::services_;

TEST_F(WatcherTest, ThePlatformThreadsStartInTheirOrder) {
    std::vector<std::string> want;
    for (const char* name :
         {"quorvel-winevent", "quorvel-winevent-drain", "quorvel-uia", "quorvel-outlook",
          "quorvel-screen", "quorvel-tray", "quorvel-notify", "quorvel-tray-drain"}) {
        want.push_back("DEBUG quorvel_platform_windows::host: thread started thread=\"" +
                       std::string(name) + "\"");
    }
    EXPECT_EQ(started_threads_, want);
}

// The start returns with the threads through their start-ups, their windows made: a process
// that ends right after it (the boot test program does) kills no thread half-way through one.
TEST_F(WatcherTest, TheStartReturnsOnceTheThreadsHaveMadeTheirWindows) {
    EXPECT_TRUE(message_window_at_start_);
    EXPECT_TRUE(tray_window_at_start_);
}

TEST_F(WatcherTest, SessionMessagesReachTheQueueInOrder) {
    const HWND window = to_hwnd(window_watcher::message_window());
    ASSERT_NE(window, nullptr) << "the message-only window was not created";
    services_.sessions->drain();
    ::SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0);
    ::SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON, 0);
    ::SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 0);
    ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
    ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    auto codes = wait_for([] { return services_.sessions->drain(); }, 4);
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(services_.sessions->drain().empty());
}

TEST_F(WatcherTest, HookCallbackFiltersAndRecordsTheForegroundWindow) {
    HWND window = ::CreateWindowExW(0, L"STATIC", L"probe title", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    services_.watcher->drain();
    const auto hwnd = from_hwnd(window);
    window_watcher::on_win_event(0, EVENT_SYSTEM_FOREGROUND, hwnd, OBJID_CLIENT, 0, 0, 0);
    window_watcher::on_win_event(0, EVENT_SYSTEM_FOREGROUND, hwnd, 0, 3, 0, 0);
    window_watcher::on_win_event(0, EVENT_SYSTEM_FOREGROUND, 0, 0, 0, 0, 0);
    // Not the foreground window: a title change there is ignored.
    window_watcher::on_win_event(0, EVENT_OBJECT_NAMECHANGE, hwnd, 0, 0, 0, 0);
    window_watcher::on_win_event(0, EVENT_SYSTEM_FOREGROUND, hwnd, 0, 0, 0, 0);
    auto changes = wait_for([] { return services_.watcher->drain(); }, 1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].title, "probe title");
    EXPECT_EQ(changes[0].exe_name, "quorvel-platform-windows-tests.exe");
    EXPECT_EQ(changes[0].display_name, "Quorvel-platform-windows-tests");
    EXPECT_EQ(changes[0].hwnd, hwnd);
    EXPECT_GT(changes[0].at, 1'600'000'000'000);
    EXPECT_EQ(services_.watcher->current()->title, "probe title");
    EXPECT_TRUE(services_.watcher->drain().empty());
    // The same record for the window found in front at the start.
    const auto front = window_watcher::describe(hwnd);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->title, "probe title");
    EXPECT_EQ(front->exe_name, changes[0].exe_name);
    EXPECT_EQ(front->hwnd, hwnd);
    EXPECT_FALSE(window_watcher::describe(0));

    // Titles are read into 512 units: 511 characters and the terminator.
    ::SetWindowTextW(window, std::wstring(600, L'a').c_str());
    window_watcher::on_win_event(0, EVENT_SYSTEM_FOREGROUND, hwnd, 0, 0, 0, 0);
    auto long_title = wait_for([] { return services_.watcher->drain(); }, 1);
    ASSERT_EQ(long_title.size(), 1u);
    EXPECT_EQ(long_title[0].title, std::string(511, 'a'));
    ::DestroyWindow(window);
}

TEST_F(WatcherTest, EndOfSessionWaitsForTheConfirmationAndACancelResetsIt) {
    window_watcher::end_session_cancelled();
    services_.sessions->drain();
    std::chrono::steady_clock::time_point confirmed{};
    std::thread capture([&confirmed] {
        auto codes = wait_for([] { return services_.sessions->drain(); }, 1);
        EXPECT_EQ(codes, (std::vector<std::uint8_t>{6}));
        std::this_thread::sleep_for(300ms);
        services_.sessions->confirm_end_session();
        confirmed = std::chrono::steady_clock::now();
    });
    const auto start = std::chrono::steady_clock::now();
    const bool in_time = window_watcher::wait_for_session_end();
    const auto waited = std::chrono::steady_clock::now() - start;
    capture.join();
    if (confirmed - start < platform::kEndSessionWait) {
        EXPECT_TRUE(in_time) << "confirmed within the limit, and still the wait ran out";
    } else if (!in_time) {
        // The capture thread ran too late: the wait ran out, as for an agent that never
        // confirms.
        EXPECT_GE(waited, 2900ms);
    }
    // Confirmed once: a second query returns at once.
    EXPECT_TRUE(window_watcher::wait_for_session_end());
    // The user cancelled the shutdown: the next end of session waits again, here in vain.
    window_watcher::end_session_cancelled();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(window_watcher::wait_for_session_end());
    EXPECT_GE(std::chrono::steady_clock::now() - again, 2900ms);
    services_.sessions->drain();
}

// ---- process names

TEST(AppInfoTest, DescribeOwnProcessAndRefuseAMissingOne) {
    WinAppInfo info;
    auto own = info.describe(::GetCurrentProcessId());
    ASSERT_TRUE(own.ok()) << own.error().display();
    EXPECT_EQ(own->exe_name, "quorvel-platform-windows-tests.exe");
    EXPECT_EQ(own->display_name, "Quorvel-platform-windows-tests");
    auto missing = info.describe(0xFFFFFFF0u);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), PlatformError::Kind::Refused);
    EXPECT_EQ(missing.error().detail().rfind("OpenProcess(4294967280): ", 0), 0u)
        << missing.error().detail();
    EXPECT_NE(missing.error().detail().find("(0x8007"), std::string::npos);
}

// ---- icons

// Decodes a PNG with the Imaging Component into B, G, R, A pixels.
std::optional<app_icon::Pixels> decode_png(const std::vector<std::uint8_t>& png) {
    ComScope com(COINIT_APARTMENTTHREADED);
    ComPtr<IWICImagingFactory> factory;
    if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory, factory.out_void()))) {
        return std::nullopt;
    }
    ComPtr<IWICStream> stream;
    if (FAILED(factory->CreateStream(stream.out())) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()),
                                            static_cast<DWORD>(png.size())))) {
        return std::nullopt;
    }
    ComPtr<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr,
                                                WICDecodeMetadataCacheOnDemand, decoder.out()))) {
        return std::nullopt;
    }
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(decoder->GetFrame(0, frame.out())) ||
        FAILED(factory->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA,
                                     WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom))) {
        return std::nullopt;
    }
    app_icon::Pixels out;
    if (FAILED(converter->GetSize(&out.width, &out.height))) return std::nullopt;
    out.bgra.resize(std::size_t{out.width} * out.height * 4);
    if (FAILED(converter->CopyPixels(nullptr, out.width * 4, static_cast<UINT>(out.bgra.size()),
                                     out.bgra.data()))) {
        return std::nullopt;
    }
    return out;
}

TEST(AppIconTest, EncodingIsAValidRgbaPngAndAlphaRulesHold) {
    app_icon::Pixels pixels{2, 1, {10, 20, 30, 0, 40, 50, 60, 0}};
    auto png = app_icon::encode_png(pixels);
    ASSERT_TRUE(png.has_value());
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_GE(png->size(), 33u);
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin()));
    EXPECT_EQ((*png)[24], 8);  // bit depth
    EXPECT_EQ((*png)[25], 6);  // RGBA
    auto back = decode_png(*png);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 2u);
    // All alpha 0: drawn without an alpha channel, so it comes out opaque.
    EXPECT_EQ(back->bgra, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));

    app_icon::Pixels kept{1, 1, {10, 20, 30, 7}};
    auto kept_back = decode_png(*app_icon::encode_png(kept));
    EXPECT_EQ(kept_back->bgra[3], 7);

    app_icon::Pixels premultiplied{1, 1, {64, 0, 255, 128}};
    app_icon::unpremultiply(premultiplied);
    EXPECT_EQ(premultiplied.bgra, (std::vector<std::uint8_t>{128, 0, 255, 128}));
}

TEST(AppIconTest, WindowIconOfATestWindowBecomesAPng) {
    // A 32 × 32 icon with a colour and alpha of its own.
    std::vector<std::uint32_t> bits(32 * 32, 0xC0336699u);
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = 32;
    header.bV5Height = -32;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_RGB;
    void* dib_bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                       DIB_RGB_COLORS, &dib_bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    ASSERT_NE(color, nullptr);
    std::memcpy(dib_bits, bits.data(), bits.size() * 4);
    HBITMAP mask = ::CreateBitmap(32, 32, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = ::CreateIconIndirect(&info);
    ASSERT_NE(icon, nullptr);

    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuorvelIconTestWindow";
    wc.hIcon = icon;
    ::RegisterClassW(&wc);
    HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"icon", WS_OVERLAPPED, 0, 0, 10, 10,
                                    nullptr, nullptr, wc.hInstance, nullptr);
    if (window == nullptr) GTEST_SKIP() << "no top-level windows here (no display)";

    WinAppInfo app;
    auto png = app.icon_png(from_hwnd(window));
    ASSERT_TRUE(png.has_value());
    auto pixels = decode_png(*png);
    ASSERT_TRUE(pixels.has_value());
    EXPECT_EQ(pixels->width, 32u);
    EXPECT_EQ(pixels->height, 32u);
    // The program file has no icon of its own, so the window's class icon was used.
    EXPECT_EQ(pixels->bgra[0], 0x99);
    EXPECT_EQ(pixels->bgra[3], 0xC0);

    ::DestroyWindow(window);
    ::DestroyIcon(icon);
    ::DeleteObject(color);
    ::DeleteObject(mask);
}

TEST(AppIconTest, StandardApplicationIconIsRefused) {
    auto pixels = app_icon::icon_pixels(::LoadIconW(nullptr, IDI_APPLICATION));
    if (!pixels) GTEST_SKIP() << "the system gives no standard icon bitmap here";
    EXPECT_TRUE(app_icon::is_stock(*pixels));
    app_icon::Pixels other{1, 1, {1, 2, 3, 4}};
    EXPECT_FALSE(app_icon::is_stock(other));
}

}  // namespace
}  // namespace quorvel::platform_windows
