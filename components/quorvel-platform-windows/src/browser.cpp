// The thread "quorvel-uia": a browser's address field reduced to its host, the page name of apps
// built on a browser engine, and the folder an Explorer window shows.
#include "win.hpp"  // first: the system headers below need it

#include <exdisp.h>

#include <vector>

#include "internal.hpp"
#include "probe_util.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/probe_text.hpp"
#include "quorvel/platform_windows/windows.hpp"
#include "uia/ui_automation.hpp"

namespace quorvel::platform_windows {

namespace {

namespace text = platform::browser;
using platform::ProbeKind;
using platform::ProbeRequest;

constexpr std::string_view kTarget = "quorvel_platform_windows::browser";

void debug(std::string_view message, HRESULT hr) {
    core::log::debug(kTarget, message, {{"e", call_error(hr)}});
}

std::optional<std::string> address_bar(uia::Automation& automation, HWND hwnd) {
    ComPtr<uia::Element> window;
    HRESULT hr = automation.ElementFromHandle(hwnd, window.out());
    if (FAILED(hr) || !window) {
        debug("ElementFromHandle", hr);
        return std::nullopt;
    }
    Variant edit = Variant::int32(uia::kEditControlType);
    ComPtr<uia::Condition> is_edit;
    hr = automation.CreatePropertyCondition(uia::kControlTypeProperty, edit.get(), is_edit.out());
    if (FAILED(hr) || !is_edit) {
        debug("CreatePropertyCondition", hr);
        return std::nullopt;
    }
    ComPtr<uia::Element> field;
    hr = window->FindFirst(uia::kTreeScopeDescendants, is_edit.get(), field.out());
    if (FAILED(hr) || !field) {
        debug("FindFirst edit", hr);
        return std::nullopt;
    }
    ComPtr<IUnknown> pattern;
    hr = field->GetCurrentPattern(uia::kValuePattern, pattern.out());
    if (FAILED(hr) || !pattern) {
        debug("GetCurrentPattern", hr);
        return std::nullopt;
    }
    ComPtr<uia::ValuePattern> value;
    hr = pattern->QueryInterface(uia::kIUIAutomationValuePattern, value.out_void());
    if (FAILED(hr) || !value) {
        debug("cast to ValuePattern", hr);
        return std::nullopt;
    }
    Bstr raw;
    hr = value->get_CurrentValue(raw.out());
    if (FAILED(hr)) {
        debug("CurrentValue", hr);
        return std::nullopt;
    }
    // The raw address may carry sign-in codes, reset links and passwords: only the host is
    // ever logged.
    auto host = text::host_from_address(raw.text());
    core::log::debug(kTarget, "read an address", {{"host", host.value_or("")}});
    return host;
}

std::optional<std::string> document_address(uia::Automation& automation, HWND hwnd) {
    ComPtr<uia::Element> window;
    if (FAILED(automation.ElementFromHandle(hwnd, window.out())) || !window) return std::nullopt;
    Variant document = Variant::int32(uia::kDocumentControlType);
    Variant no_name;
    no_name.get().vt = VT_BSTR;
    no_name.get().bstrVal = nullptr;
    ComPtr<uia::Condition> is_document, unnamed, named, wanted;
    if (FAILED(automation.CreatePropertyCondition(uia::kControlTypeProperty, document.get(),
                                                  is_document.out())) ||
        !is_document ||
        FAILED(
            automation.CreatePropertyCondition(uia::kNameProperty, no_name.get(), unnamed.out())) ||
        !unnamed || FAILED(automation.CreateNotCondition(unnamed.get(), named.out())) || !named ||
        FAILED(automation.CreateAndCondition(is_document.get(), named.get(), wanted.out())) ||
        !wanted)
        return std::nullopt;
    ComPtr<uia::Element> found;
    const HRESULT hr = window->FindFirst(uia::kTreeScopeDescendants, wanted.get(), found.out());
    if (FAILED(hr) || !found) {
        debug("no named document in the window yet", hr);
        return std::nullopt;
    }
    Bstr name;
    if (FAILED(found->get_CurrentName(name.out()))) return std::nullopt;
    return text::document_name(name.text());
}

std::optional<std::string> shell_address(HWND hwnd) {
    ComPtr<IShellWindows> windows;
    const HRESULT hr = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL,
                                          IID_IShellWindows, windows.out_void());
    if (FAILED(hr) || !windows) {
        debug("no ShellWindows", hr);
        return std::nullopt;
    }
    const std::string label = text::folder_label(window_title(hwnd));
    LONG count = 0;
    if (FAILED(windows->get_Count(&count))) count = 0;
    std::vector<text::ShellCandidate> candidates;
    for (LONG i = 0; i < count; ++i) {
        Variant index = Variant::int32(i);
        ComPtr<IDispatch> item;
        if (FAILED(windows->Item(index.get(), item.out())) || !item) continue;
        ComPtr<IWebBrowser2> browser;
        if (FAILED(item->QueryInterface(IID_IWebBrowser2, browser.out_void())) || !browser)
            continue;
        SHANDLE_PTR handle = 0;
        if (FAILED(browser->get_HWND(&handle)) ||
            handle != static_cast<SHANDLE_PTR>(from_hwnd(hwnd)))
            continue;
        Bstr url, name;
        browser->get_LocationURL(url.out());
        browser->get_LocationName(name.out());
        if (auto path = text::path_from_file_url(url.text()))
            candidates.push_back({name.text(), std::move(*path)});
    }
    return text::choose_shell_path(candidates, label);
}

std::optional<std::string> answer(uia::Automation& automation, const ProbeRequest& request) {
    const HWND hwnd = to_hwnd(request.hwnd);
    switch (request.kind) {
        case ProbeKind::AddressBar:
            return address_bar(automation, hwnd);
        case ProbeKind::Document:
            return document_address(automation, hwnd);
        case ProbeKind::ShellWindow:
            return shell_address(hwnd);
        default:
            return std::nullopt;
    }
}

}  // namespace

bool browser::is_chromium(platform::WindowHandle hwnd) {
    wchar_t buffer[64] = {};
    const int n = ::GetClassNameW(to_hwnd(hwnd), buffer, 64);
    if (n <= 0) return false;
    return text::is_chromium_class(from_wide(buffer, static_cast<std::size_t>(n)));
}

void browser::uia_thread(platform::Receiver<ProbeRequest> queue) {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        core::log::error(kTarget, "could not initialise COM; browser addresses are unavailable");
        return;
    }
    uia::Automation* automation = nullptr;
    // CUIAutomation8 from Windows 8 on; the older class where it is missing.
    HRESULT hr = ::CoCreateInstance(uia::kCUIAutomation8, nullptr, CLSCTX_INPROC_SERVER,
                                    uia::kIUIAutomation, reinterpret_cast<void**>(&automation));
    if (FAILED(hr) || automation == nullptr) {
        hr = ::CoCreateInstance(uia::kCUIAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                uia::kIUIAutomation, reinterpret_cast<void**>(&automation));
    }
    if (FAILED(hr) || automation == nullptr) {
        core::log::error(kTarget, "no UI Automation; browser addresses are unavailable",
                         {{"e", call_error(hr)}});
        ::CoUninitialize();
        return;
    }
    thread_ready();
    platform::serve_requests(
        queue, [&](const ProbeRequest& request) { return answer(*automation, request); });
    automation->Release();
    ::CoUninitialize();
}

}  // namespace quorvel::platform_windows
