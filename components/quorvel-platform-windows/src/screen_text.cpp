// The thread "quorvel-screen": a strip along the top of the window in front, rendered off screen,
// scaled and read by the Windows OCR engine.
#include "screen_text.hpp"

#include <atomic>

#include "internal.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/probe_text.hpp"
#include "winrt/data_writer.hpp"
#include "winrt/runtime.hpp"

namespace quorvel::platform_windows {

namespace {

namespace sizes = platform::screen_text;
using platform::ScreenRequest;
using platform::ScreenText;

constexpr std::string_view kTarget = "quorvel_platform_windows::screen_text";
// IAgileObject: the handler may be called on any thread.
constexpr IID kIAgileObject = {
    0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

// Per-monitor DPI awareness for this thread while it lives (Windows 10 1607 and later; left
// alone where the call is missing).
class DpiAwareScope {
  public:
    DpiAwareScope() {
        using Fn = void*(WINAPI*)(void*);
        static const Fn set = [] {
            HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
            return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(
                                ::GetProcAddress(user32, "SetThreadDpiAwarenessContext")))
                          : nullptr;
        }();
        set_ = set;
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
        if (set_) previous_ = set_(reinterpret_cast<void*>(static_cast<std::intptr_t>(-4)));
    }
    DpiAwareScope(const DpiAwareScope&) = delete;
    DpiAwareScope& operator=(const DpiAwareScope&) = delete;
    ~DpiAwareScope() {
        if (set_ && previous_) set_(previous_);
    }

  private:
    void*(WINAPI* set_)(void*) = nullptr;
    void* previous_ = nullptr;
};

// The completion handler of the recognition: signals an event the thread waits on. Freed by its
// last Release, like every COM object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Completion final : public winrt::IOcrResultCompletedHandler {
  public:
    Completion() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    ~Completion() {
        if (event_) ::CloseHandle(event_);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, winrt::kOcrResultCompletedHandler) ||
            IsEqualIID(riid, kIAgileObject)) {
            *out = static_cast<winrt::IOcrResultCompletedHandler*>(this);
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
    HRESULT STDMETHODCALLTYPE Invoke(winrt::IOcrResultOperation*, int status) override {
        status_ = status;
        ::SetEvent(event_);
        return S_OK;
    }

    bool ready() const { return event_ != nullptr; }
    // Blocks this thread until the operation ends; true when it completed.
    bool wait() {
        ::WaitForSingleObject(event_, INFINITE);
        return status_.load() == winrt::kAsyncCompleted;
    }

  private:
    std::atomic<ULONG> refs_{1};
    std::atomic<int> status_{0};
    HANDLE event_;
};
#pragma GCC diagnostic pop

struct EngineState {
    ComPtr<winrt::IOcrEngine> engine;
    std::uint32_t max_dimension = sizes::kFallbackMaxDimension;
};

// Made once, at the first request, and never retried.
void settle(EngineState& state) {
    ComPtr<winrt::IOcrEngineStatics> statics;
    HRESULT hr = winrt::activation_factory(winrt::kOcrEngineClass, winrt::kIOcrEngineStatics,
                                           statics.out_void());
    if (SUCCEEDED(hr) && statics)
        hr = statics->TryCreateFromUserProfileLanguages(state.engine.out());
    if (FAILED(hr) || !state.engine) {
        core::log::warn(
            kTarget, "no text recognition here; screen text is unavailable",
            {{"e", FAILED(hr) ? hresult_text(hr)
                              : std::string("no recognizer for the user's languages")}});
    }
    UINT32 max = 0;
    if (statics && SUCCEEDED(statics->get_MaxImageDimension(&max))) state.max_dimension = max;
}

}  // namespace

std::optional<screen_text::Pixels> screen_text::capture_strip(platform::WindowHandle window,
                                                              std::uint32_t max_dimension) {
    DpiAwareScope dpi;
    const HWND hwnd = to_hwnd(window);
    if (::IsIconic(hwnd)) return std::nullopt;
    RECT rect{};
    if (!::GetWindowRect(hwnd, &rect)) return std::nullopt;
    const auto size =
        sizes::strip_size(rect.right - rect.left, rect.bottom - rect.top, max_dimension);
    if (!size) return std::nullopt;
    const int width = size->width;
    const int height = rect.bottom - rect.top;

    HDC screen = ::GetDC(nullptr);
    if (screen == nullptr) return std::nullopt;
    HDC full_dc = ::CreateCompatibleDC(screen);
    HBITMAP full = ::CreateCompatibleBitmap(screen, width, height);
    HDC small_dc = ::CreateCompatibleDC(screen);
    HBITMAP small = ::CreateCompatibleBitmap(screen, size->scaled_width, size->scaled_height);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size->scaled_width) *
                                    static_cast<std::size_t>(size->scaled_height) * 4);
    int lines = 0;
    if (full_dc && full && small_dc && small) {
        HGDIOBJ old_full = ::SelectObject(full_dc, full);
        HGDIOBJ old_small = ::SelectObject(small_dc, small);
        bool ok = ::PrintWindow(hwnd, full_dc, 2 /* PW_RENDERFULLCONTENT */) != FALSE;
        ::SetStretchBltMode(small_dc, HALFTONE);
        if (ok) {
            ok = ::StretchBlt(small_dc, 0, 0, size->scaled_width, size->scaled_height, full_dc, 0,
                              0, width, size->strip, SRCCOPY) != FALSE;
        }
        ::SelectObject(full_dc, old_full);
        // The bitmap is read once it is no longer selected, as GetDIBits asks.
        ::SelectObject(small_dc, old_small);
        if (ok) {
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            info.bmiHeader.biWidth = size->scaled_width;
            info.bmiHeader.biHeight = -size->scaled_height;  // top-down
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            lines = ::GetDIBits(small_dc, small, 0, static_cast<UINT>(size->scaled_height),
                                bytes.data(), &info, DIB_RGB_COLORS);
        }
    }
    if (small) ::DeleteObject(small);
    if (small_dc) ::DeleteDC(small_dc);
    if (full) ::DeleteObject(full);
    if (full_dc) ::DeleteDC(full_dc);
    ::ReleaseDC(nullptr, screen);

    if (lines != size->scaled_height) return std::nullopt;
    for (std::size_t i = 3; i < bytes.size(); i += 4)
        bytes[i] = 255;
    return Pixels{size->scaled_width, size->scaled_height, std::move(bytes)};
}

std::optional<ScreenText> screen_text::recognize(winrt::IOcrEngine& engine, const Pixels& pixels) {
    ComPtr<IInspectable> writer_object;
    if (FAILED(winrt::activate_instance(winrt::kDataWriterClass, writer_object.out())) ||
        !writer_object)
        return std::nullopt;
    ComPtr<winrt::IDataWriter> writer;
    if (FAILED(writer_object->QueryInterface(winrt::kIDataWriter, writer.out_void())) || !writer)
        return std::nullopt;
    if (FAILED(writer->WriteBytes(static_cast<UINT32>(pixels.bytes.size()),
                                  const_cast<BYTE*>(pixels.bytes.data()))))
        return std::nullopt;
    ComPtr<IInspectable> buffer;
    if (FAILED(writer->DetachBuffer(buffer.out())) || !buffer) return std::nullopt;

    ComPtr<winrt::ISoftwareBitmapStatics> bitmaps;
    if (FAILED(winrt::activation_factory(winrt::kSoftwareBitmapClass,
                                         winrt::kISoftwareBitmapStatics, bitmaps.out_void())) ||
        !bitmaps)
        return std::nullopt;
    ComPtr<winrt::ISoftwareBitmap> bitmap;
    if (FAILED(bitmaps->CreateCopyFromBuffer(buffer.get(), winrt::kBitmapPixelFormatBgra8,
                                             pixels.width, pixels.height, bitmap.out())) ||
        !bitmap)
        return std::nullopt;

    ComPtr<winrt::IOcrResultOperation> operation;
    if (FAILED(engine.RecognizeAsync(bitmap.get(), operation.out())) || !operation)
        return std::nullopt;
    auto* completion = new Completion();
    bool completed = false;
    if (completion->ready() && SUCCEEDED(operation->put_Completed(completion)))
        completed = completion->wait();
    completion->Release();
    if (!completed) return std::nullopt;
    ComPtr<winrt::IOcrResult> result;
    if (FAILED(operation->GetResults(result.out())) || !result) return std::nullopt;
    ComPtr<winrt::IOcrLineList> lines;
    if (FAILED(result->get_Lines(lines.out())) || !lines) return std::nullopt;

    ScreenText text;
    for (UINT32 i = 0;; ++i) {
        ComPtr<winrt::IOcrLine> line;
        if (FAILED(lines->GetAt(i, line.out())) || !line) break;
        winrt::HString line_text;
        ComPtr<winrt::IOcrWordList> words;
        if (FAILED(line->get_Text(line_text.out())) || FAILED(line->get_Words(words.out())) ||
            !words)
            continue;
        std::vector<sizes::WordBox> boxes;
        for (UINT32 j = 0;; ++j) {
            ComPtr<winrt::IOcrWord> word;
            if (FAILED(words->GetAt(j, word.out())) || !word) break;
            winrt::Rect box{};
            if (SUCCEEDED(word->get_BoundingRect(&box))) boxes.push_back({box.Y, box.Height});
        }
        if (auto screen_line = sizes::line_from_words(line_text.text(), boxes))
            text.push_back(std::move(*screen_line));
    }
    return text;
}

void screen_text::screen_thread(platform::Receiver<ScreenRequest> queue) {
    ComScope com(COINIT_MULTITHREADED);
    EngineState state;
    bool settled = false;
    thread_ready();
    platform::serve_requests(queue, [&](const ScreenRequest& request) -> std::optional<ScreenText> {
        if (!settled) {
            settle(state);
            settled = true;
        }
        if (!state.engine) return std::nullopt;
        if (request.require_foreground && ::GetForegroundWindow() != to_hwnd(request.hwnd))
            return std::nullopt;
        auto pixels = capture_strip(request.hwnd, state.max_dimension);
        if (!pixels) return std::nullopt;
        return recognize(*state.engine.get(), *pixels);
    });
}

}  // namespace quorvel::platform_windows
