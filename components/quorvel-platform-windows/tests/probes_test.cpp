// The probe threads under Wine: what Wine can run is run for real (windows, GDI, the running
// object table); UI Automation and OCR, which Wine lacks or only partly has, must answer nothing
// and never block the questions behind them.
#include <gtest/gtest.h>

#include "win.hpp"  // first: the system headers below need it

#include <oleauto.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "internal.hpp"
#include "outlook.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/platform/probes.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform_windows {
namespace {

using platform::ProbeKind;
using platform::ProbeRequest;
using platform::ScreenRequest;

HWND make_window(const wchar_t* class_name, const wchar_t* title, DWORD style, int width,
                 int height, HWND parent = nullptr) {
    return ::CreateWindowExW(0, class_name, title, style, 10, 10, width, height, parent, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
}

// Waits for a worker's answer while serving this thread's windows: the workers read titles,
// render windows and ask for their automation objects, which the thread owning a window
// answers from its message loop. Gives up after a minute.
template <class T>
std::optional<T> wait_serving_windows(platform::ReplyReceiver<T>& answer,
                                      const std::function<bool()>& give_up = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until && !(give_up && give_up())) {
        if (auto got =
                answer.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10)))
            return got;
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    return std::nullopt;
}

// Asks a worker thread directly, without the probes' deadline (Wine under load may be slower).
// None when the worker is gone.
std::optional<std::optional<std::string>> ask_worker(
    platform::Sender<ProbeRequest>& queue, ProbeKind kind, HWND window,
    const std::function<bool()>& give_up = nullptr) {
    auto [reply, answer] = platform::make_reply<std::optional<std::string>>();
    if (!queue.try_send({std::move(reply), from_hwnd(window), kind})) return std::nullopt;
    return wait_serving_windows(answer, give_up);
}

// A window class with a solid red background, registered once.
const wchar_t* red_class() {
    static const wchar_t* name = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ::DefWindowProcW;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hbrBackground = ::CreateSolidBrush(RGB(255, 0, 0));
        wc.lpszClassName = L"QuorvelRedTestWindow";
        ::RegisterClassExW(&wc);
        return L"QuorvelRedTestWindow";
    }();
    return name;
}

// ---- is_chromium

TEST(ChromiumTest, TheWindowClassDecides) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Chrome_WidgetWin_1";
    ASSERT_NE(::RegisterClassExW(&wc), 0);
    HWND chromium = make_window(L"Chrome_WidgetWin_1", L"page", 0, 0, 0, HWND_MESSAGE);
    HWND other = make_window(L"STATIC", L"page", 0, 0, 0, HWND_MESSAGE);
    ASSERT_TRUE(chromium && other);
    EXPECT_TRUE(browser::is_chromium(from_hwnd(chromium)));
    EXPECT_FALSE(browser::is_chromium(from_hwnd(other)));
    EXPECT_FALSE(browser::is_chromium(0));
    ::DestroyWindow(chromium);
    ::DestroyWindow(other);
    ::UnregisterClassW(L"Chrome_WidgetWin_1", ::GetModuleHandleW(nullptr));
}

// ---- Outlook, played by a stand-in automation object in the running object table

// An automation object whose members are functions of their arguments; freed by its last Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class StandIn final : public IDispatch {
  public:
    using Member = std::function<HRESULT(const DISPPARAMS&, VARIANT*)>;

    static StandIn* make() { return new StandIn(); }
    void add(const wchar_t* name, Member member) { members_.emplace_back(name, std::move(member)); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        if (count != 1) return E_INVALIDARG;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (members_[i].first == names[0]) {
                ids[0] = static_cast<DISPID>(i + 1);
                return S_OK;
            }
        }
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO*, UINT*) override {
        if (id < 1 || static_cast<std::size_t>(id) > members_.size()) return DISP_E_MEMBERNOTFOUND;
        if (flags != (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) return E_INVALIDARG;
        return members_[static_cast<std::size_t>(id - 1)].second(*params, result);
    }

  private:
    StandIn() = default;
    ~StandIn() = default;
    std::atomic<ULONG> refs_{1};
    std::vector<std::pair<std::wstring, Member>> members_;
};
#pragma GCC diagnostic pop

StandIn::Member text(std::function<std::wstring()> value) {
    return [value](const DISPPARAMS&, VARIANT* out) {
        out->vt = VT_BSTR;
        out->bstrVal = ::SysAllocString(value().c_str());
        return S_OK;
    };
}
StandIn::Member integer(std::function<LONG()> value) {
    return [value](const DISPPARAMS&, VARIANT* out) {
        out->vt = VT_I4;
        out->lVal = value();
        return S_OK;
    };
}
// The member holds its own reference to the object it gives out.
StandIn::Member object(StandIn* value) {
    value->AddRef();
    std::shared_ptr<StandIn> held(value, [](StandIn* p) { p->Release(); });
    return [held](const DISPPARAMS&, VARIANT* out) {
        held->AddRef();
        out->vt = VT_DISPATCH;
        out->pdispVal = held.get();
        return S_OK;
    };
}

constexpr wchar_t kProgIdKey[] = L"Outlook.Application\\CLSID";

class OutlookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A class of its own for every run: the running object table outlives a test program
        // that was killed.
        ASSERT_EQ(::CoCreateGuid(&class_), S_OK);
        wchar_t clsid[64] = {};
        ASSERT_GT(::StringFromGUID2(class_, clsid, 64), 0);
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CLASSES_ROOT, kProgIdKey, nullptr, REG_SZ, clsid,
                                    static_cast<DWORD>((std::wcslen(clsid) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        auto* application = StandIn::make();
        auto* explorer = StandIn::make();
        auto* selection = StandIn::make();
        auto* item = StandIn::make();
        application->add(L"ActiveExplorer", object(explorer));
        explorer->add(L"Caption", text([this] { return caption; }));
        explorer->add(L"Selection", object(selection));
        selection->add(L"Count", integer([this] { return count; }));
        selection->add(L"Item", [first = object(item)](const DISPPARAMS& params, VARIANT* out) {
            if (params.cArgs != 1 || params.rgvarg[0].vt != VT_I4 || params.rgvarg[0].lVal != 1)
                return DISP_E_BADINDEX;
            return first(params, out);
        });
        item->add(L"Class", integer([this] { return object_class; }));
        item->add(L"Subject", text([this] { return subject; }));
        explorer->Release();
        selection->Release();
        item->Release();
        ASSERT_EQ(::RegisterActiveObject(application, class_, ACTIVEOBJECT_STRONG, &cookie_), S_OK);
        application_ = application;
        window_ = make_window(L"STATIC", L"Inbox - Work - Outlook", 0, 0, 0, HWND_MESSAGE);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        if (cookie_ != 0) ::RevokeActiveObject(cookie_, nullptr);
        if (application_) application_->Release();
        if (window_) ::DestroyWindow(window_);
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Outlook.Application");
    }
    std::optional<std::string> ask() { return outlook::selection_subject(from_hwnd(window_)); }

    ComScope com_{COINIT_MULTITHREADED};
    CLSID class_{};
    DWORD cookie_ = 0;
    StandIn* application_ = nullptr;
    HWND window_ = nullptr;
    std::wstring caption = L"Inbox - Work - Microsoft Outlook";
    LONG count = 1;
    LONG object_class = 43;
    std::wstring subject = L"  Quarterly plan  ";
};

TEST_F(OutlookTest, OneSelectedItemOfASubjectClassGivesItsTrimmedSubject) {
    EXPECT_EQ(ask(), "Quarterly plan");
    object_class = 26;  // an appointment
    EXPECT_EQ(ask(), "Quarterly plan");
    caption = L"Inbox";  // the title goes on with " - Work"
    EXPECT_EQ(ask(), "Quarterly plan");
}

TEST_F(OutlookTest, AnythingButOneItemOfAKnownClassWithASubjectGivesNothing) {
    for (LONG n : {0, 2}) {
        count = n;
        EXPECT_EQ(ask(), std::nullopt) << n << " selected";
    }
    count = 1;
    object_class = 40;  // a contact
    EXPECT_EQ(ask(), std::nullopt);
    object_class = 43;
    subject = L" \t ";
    EXPECT_EQ(ask(), std::nullopt);
}

TEST_F(OutlookTest, AnotherWindowInFrontIsLoggedAndGivesNothing) {
    core::testing::LogCapture logs("quorvel_platform_windows=debug");
    ::SetWindowTextW(window_, L"Inboxes");
    caption = L"Inbox";
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_TRUE(
        logs.has("DEBUG quorvel_platform_windows::outlook: the window in front is not "
                 "Outlook's explorer caption=\"Inbox\" title=\"Inboxes\""))
        << ::testing::PrintToString(logs.lines());
}

TEST_F(OutlookTest, AnUnknownMemberIsLoggedByName) {
    core::testing::LogCapture logs("quorvel_platform_windows=debug");
    std::vector<Variant> none;
    EXPECT_FALSE(outlook::call_member(application_, L"Quit", none));
    EXPECT_EQ(logs.count("Outlook did not answer"), 1u);
    EXPECT_TRUE(logs.has("name=\"Quit\""));
}

TEST_F(OutlookTest, TheThreadAnswersOnlyOutlookQuestionsAndNothingOnceOutlookIsGone) {
    auto [tx, rx] = platform::make_channel<ProbeRequest>(platform::kProbeQueueCapacity);
    std::thread worker(outlook::outlook_thread, std::move(rx));
    using Answer = std::optional<std::optional<std::string>>;
    EXPECT_EQ(ask_worker(tx, ProbeKind::OutlookSelection, window_), Answer("Quarterly plan"));
    EXPECT_EQ(ask_worker(tx, ProbeKind::AddressBar, window_), Answer(std::optional<std::string>()));
    ::RevokeActiveObject(cookie_, nullptr);
    cookie_ = 0;
    EXPECT_EQ(ask_worker(tx, ProbeKind::OutlookSelection, window_),
              Answer(std::optional<std::string>()));
    tx = {};
    worker.join();
}

// ---- screen text

TEST(CaptureStripTest, AWindowIsRenderedOffScreenAtTheStripSize) {
    HWND window = make_window(red_class(), L"strip", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 400, 300);
    ASSERT_NE(window, nullptr);
    RECT rect{};
    ::GetWindowRect(window, &rect);
    ASSERT_EQ(rect.right - rect.left, 400);
    ASSERT_EQ(rect.bottom - rect.top, 300);

    auto pixels = screen_text::capture_strip(from_hwnd(window), 2600);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width, 400);
    EXPECT_EQ(pixels->height, 200);  // 0.3 of 300 is below 200 rows
    ASSERT_EQ(pixels->bytes.size(), 400u * 200u * 4u);
    for (std::size_t i = 3; i < pixels->bytes.size(); i += 4)
        ASSERT_EQ(pixels->bytes[i], 255);
    // Low in the strip, in the middle: the client area's red background (B, G, R).
    const std::size_t at = (190u * 400u + 200u) * 4u;
    EXPECT_EQ(pixels->bytes[at], 0);
    EXPECT_EQ(pixels->bytes[at + 1], 0);
    EXPECT_EQ(pixels->bytes[at + 2], 255);

    auto scaled = screen_text::capture_strip(from_hwnd(window), 100);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width, 100);
    EXPECT_EQ(scaled->height, 50);
    EXPECT_EQ(scaled->bytes.size(), 100u * 50u * 4u);

    ::ShowWindow(window, SW_MINIMIZE);
    EXPECT_FALSE(screen_text::capture_strip(from_hwnd(window), 2600));
    ::DestroyWindow(window);

    HWND small = make_window(red_class(), L"small", WS_POPUP | WS_VISIBLE, 800, 63);
    ASSERT_NE(small, nullptr);
    EXPECT_FALSE(screen_text::capture_strip(from_hwnd(small), 2600));
    ::DestroyWindow(small);
    EXPECT_FALSE(screen_text::capture_strip(0, 2600));
}

TEST(ScreenThreadTest, WithoutARecognizerEveryQuestionIsAnsweredWithNothing) {
    core::testing::LogCapture logs("quorvel_platform_windows=debug");
    HWND window = make_window(red_class(), L"text", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 400, 300);
    ASSERT_NE(window, nullptr);
    auto [tx, rx] = platform::make_channel<ScreenRequest>(platform::kScreenQueueCapacity);
    std::thread worker(screen_text::screen_thread, std::move(rx));
    std::vector<std::optional<platform::ScreenText>> answers;
    for (int i = 0; i < 2; ++i) {
        auto [reply, answer] = platform::make_reply<std::optional<platform::ScreenText>>();
        ASSERT_TRUE(tx.try_send({std::move(reply), from_hwnd(window), false}));
        auto got = wait_serving_windows(answer);
        ASSERT_TRUE(got);
        answers.push_back(std::move(*got));
    }
    tx = {};
    worker.join();
    ::DestroyWindow(window);
    const auto warnings = logs.count(
        "WARN quorvel_platform_windows::screen_text: no text recognition here; screen text is "
        "unavailable");
    if (warnings == 0) GTEST_SKIP() << "this system has a text recognizer";
    EXPECT_EQ(warnings, 1u);  // settled at the first question only
    EXPECT_EQ(answers[0], std::nullopt);
    EXPECT_EQ(answers[1], std::nullopt);
}

// ---- UI Automation and the shell's windows

TEST(UiaThreadTest, QuestionsGetNothingOrTheHostAndTheRawAddressIsNeverLogged) {
    core::testing::LogCapture logs("quorvel_platform_windows=debug");
    HWND window = make_window(red_class(), L"Downloads - File Explorer",
                              WS_OVERLAPPEDWINDOW | WS_VISIBLE, 500, 300);
    ASSERT_NE(window, nullptr);
    HWND field = make_window(L"EDIT", L"https://jo:secret@www.example.org/reset?code=4711",
                             WS_CHILD | WS_VISIBLE, 400, 24, window);
    ASSERT_NE(field, nullptr);

    auto [tx, rx] = platform::make_channel<ProbeRequest>(platform::kProbeQueueCapacity);
    std::thread worker(browser::uia_thread, std::move(rx));
    const auto gone = [&] { return logs.has("no UI Automation"); };
    using Answer = std::optional<std::optional<std::string>>;
    const Answer nothing{std::optional<std::string>()};
    const auto address = ask_worker(tx, ProbeKind::AddressBar, window, gone);
    if (gone()) {
        // Set-up failed and the thread ended: its queue takes no more questions.
        EXPECT_EQ(ask_worker(tx, ProbeKind::Document, window), std::nullopt);
    } else {
        ASSERT_TRUE(address) << "no answer";
        if (*address) {
            EXPECT_EQ(**address, "example.org");
        }
        EXPECT_EQ(ask_worker(tx, ProbeKind::Document, window), nothing);
        // Not an Explorer window, whatever its title says.
        EXPECT_EQ(ask_worker(tx, ProbeKind::ShellWindow, window), nothing);
        EXPECT_EQ(ask_worker(tx, ProbeKind::OutlookSelection, window), nothing);
    }
    tx = {};
    worker.join();
    ::DestroyWindow(window);
    for (const auto& line : logs.lines())
        std::printf("LOG %s\n", line.c_str());
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("4711"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quorvel::platform_windows
