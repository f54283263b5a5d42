// App icons: the tile of a packaged app, else the program file's icon, else the window's own,
// refusing the system's placeholder icons; encoded as PNG with the Imaging Component.
#include "win.hpp"  // first: the system headers below need it

#include <shellapi.h>
#include <shobjidl.h>
#include <wincodec.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "app_icon.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform_windows::app_icon {

namespace {

using GetApplicationUserModelIdFn = LONG(WINAPI*)(HANDLE, UINT32*, PWSTR);

// Win8+ and missing under Wine: looked up at run time so the program still loads there.
GetApplicationUserModelIdFn user_model_id_fn() {
    static const GetApplicationUserModelIdFn fn = [] {
        for (const wchar_t* dll : {L"kernelbase.dll", L"kernel32.dll"}) {
            if (HMODULE m = ::GetModuleHandleW(dll)) {
                if (auto* p = ::GetProcAddress(m, "GetApplicationUserModelId")) {
                    return reinterpret_cast<GetApplicationUserModelIdFn>(
                        reinterpret_cast<void*>(p));
                }
            }
        }
        return GetApplicationUserModelIdFn{nullptr};
    }();
    return fn;
}

std::optional<Pixels> reference_file_icon() {
    auto icon = file_icon(L"app.exe", FILE_ATTRIBUTE_NORMAL, SHGFI_USEFILEATTRIBUTES);
    if (!icon) return std::nullopt;
    auto pixels = icon_pixels(*icon);
    ::DestroyIcon(*icon);
    return pixels;
}

std::optional<Pixels> reference_app_icon() {
    HICON icon = ::LoadIconW(nullptr, IDI_APPLICATION);
    if (icon == nullptr) return std::nullopt;
    return icon_pixels(icon);  // a shared icon: not destroyed
}

std::wstring user_model_id(DWORD pid) {
    auto fn = user_model_id_fn();
    if (fn == nullptr) return {};
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    UINT32 length = 0;
    fn(process.get(), &length, nullptr);
    if (length < 1 || length > 1024) return {};
    std::wstring id(length, L'\0');
    if (fn(process.get(), &length, id.data()) != ERROR_SUCCESS) return {};
    id.resize(std::wcslen(id.c_str()));
    return id;
}

std::optional<Pixels> packaged_tile(const std::wstring& id) {
    ComScope com(COINIT_APARTMENTTHREADED);
    const std::wstring path = L"shell:AppsFolder\\" + id;
    ComPtr<IShellItemImageFactory> factory;
    if (FAILED(::SHCreateItemFromParsingName(path.c_str(), nullptr, IID_IShellItemImageFactory,
                                             factory.out_void()))) {
        return std::nullopt;
    }
    HBITMAP bitmap = nullptr;
    if (FAILED(factory->GetImage(SIZE{32, 32}, SIIGBF_ICONONLY, &bitmap)) || bitmap == nullptr) {
        return std::nullopt;
    }
    auto pixels = bitmap_pixels(bitmap);
    ::DeleteObject(bitmap);
    if (pixels) unpremultiply(*pixels);
    return pixels;
}

HICON window_icon(HWND hwnd) {
    for (WPARAM kind : {WPARAM{ICON_BIG}, WPARAM{ICON_SMALL2}, WPARAM{ICON_SMALL}}) {
        DWORD_PTR result = 0;
        if (::SendMessageTimeoutW(hwnd, WM_GETICON, kind, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, 100,
                                  &result) != 0 &&
            result != 0) {
            return reinterpret_cast<HICON>(result);
        }
    }
    if (auto icon = ::GetClassLongPtrW(hwnd, GCLP_HICON)) return reinterpret_cast<HICON>(icon);
    if (auto icon = ::GetClassLongPtrW(hwnd, GCLP_HICONSM)) return reinterpret_cast<HICON>(icon);
    return nullptr;
}

}  // namespace

std::optional<HICON> file_icon(const wchar_t* path, DWORD attributes, UINT flags) {
    ComScope com(COINIT_APARTMENTTHREADED);
    SHFILEINFOW info{};
    if (::SHGetFileInfoW(path, attributes, &info, sizeof info, flags | SHGFI_ICON) == 0 ||
        info.hIcon == nullptr) {
        return std::nullopt;
    }
    return info.hIcon;
}

std::optional<Pixels> bitmap_pixels(HBITMAP bitmap) {
    BITMAP bm{};
    if (::GetObjectW(bitmap, sizeof bm, &bm) == 0) return std::nullopt;
    if (bm.bmWidth < 1 || bm.bmHeight < 1 || bm.bmWidth > 256 || bm.bmHeight > 256) {
        return std::nullopt;
    }
    Pixels out;
    out.width = static_cast<std::uint32_t>(bm.bmWidth);
    out.height = static_cast<std::uint32_t>(bm.bmHeight);
    out.bgra.resize(std::size_t{out.width} * out.height * 4);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = bm.bmWidth;
    bi.bmiHeader.biHeight = -bm.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC screen = ::GetDC(nullptr);
    const int rows =
        ::GetDIBits(screen, bitmap, 0, out.height, out.bgra.data(), &bi, DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, screen);
    if (rows == 0) return std::nullopt;
    return out;
}

std::optional<Pixels> icon_pixels(HICON icon) {
    ICONINFO info{};
    if (!::GetIconInfo(icon, &info)) return std::nullopt;
    std::optional<Pixels> pixels;
    if (info.hbmColor != nullptr) pixels = bitmap_pixels(info.hbmColor);
    if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
    return pixels;
}

bool is_stock(const Pixels& pixels) {
    static const std::optional<Pixels> file = reference_file_icon();
    static const std::optional<Pixels> app = reference_app_icon();
    return (file && file->bgra == pixels.bgra) || (app && app->bgra == pixels.bgra);
}

void unpremultiply(Pixels& pixels) {
    for (std::size_t i = 0; i + 3 < pixels.bgra.size(); i += 4) {
        const unsigned a = pixels.bgra[i + 3];
        if (a == 0 || a == 255) continue;
        for (std::size_t c = 0; c < 3; ++c) {
            const unsigned v = (a / 2 + pixels.bgra[i + c] * 255u) / a;
            pixels.bgra[i + c] = static_cast<std::uint8_t>(std::min(v, 255u));
        }
    }
}

std::optional<std::vector<std::uint8_t>> encode_png(Pixels pixels) {
    // An icon drawn without alpha would come out invisible.
    bool any_alpha = false;
    for (std::size_t i = 3; i < pixels.bgra.size(); i += 4)
        any_alpha |= pixels.bgra[i] != 0;
    if (!any_alpha) {
        for (std::size_t i = 3; i < pixels.bgra.size(); i += 4)
            pixels.bgra[i] = 255;
    }
    ComScope com(COINIT_APARTMENTTHREADED);
    ComPtr<IWICImagingFactory> factory;
    if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory, factory.out_void()))) {
        return std::nullopt;
    }
    ComPtr<IStream> stream;
    if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.out()))) return std::nullopt;
    ComPtr<IWICBitmapEncoder> encoder;
    if (FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out())) ||
        FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache))) {
        return std::nullopt;
    }
    ComPtr<IWICBitmapFrameEncode> frame;
    if (FAILED(encoder->CreateNewFrame(frame.out(), nullptr)) ||
        FAILED(frame->Initialize(nullptr)) || FAILED(frame->SetSize(pixels.width, pixels.height))) {
        return std::nullopt;
    }
    // The encoder takes the pixels in their own B, G, R, A order and writes an RGBA image.
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    if (FAILED(frame->SetPixelFormat(&format)) ||
        !IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
        return std::nullopt;
    }
    if (FAILED(frame->WritePixels(pixels.height, pixels.width * 4,
                                  static_cast<UINT>(pixels.bgra.size()), pixels.bgra.data())) ||
        FAILED(frame->Commit()) || FAILED(encoder->Commit())) {
        return std::nullopt;
    }
    HGLOBAL memory = nullptr;
    if (FAILED(::GetHGlobalFromStream(stream.get(), &memory))) return std::nullopt;
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(::GlobalLock(memory));
    if (bytes == nullptr) return std::nullopt;
    std::vector<std::uint8_t> png(bytes, bytes + stat.cbSize.QuadPart);
    ::GlobalUnlock(memory);
    return png;
}

}  // namespace quorvel::platform_windows::app_icon

namespace quorvel::platform_windows {

std::optional<std::vector<std::uint8_t>> WinAppInfo::icon_png(platform::WindowHandle handle) {
    const HWND hwnd = to_hwnd(handle);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    if (pid == 0) return std::nullopt;
    pid = process::frame_host_app(handle, pid);
    auto path = process::image_path(pid);

    const std::wstring id = app_icon::user_model_id(pid);
    if (!id.empty()) {
        if (auto tile = app_icon::packaged_tile(id)) {
            if (auto png = app_icon::encode_png(std::move(*tile))) return png;
        }
    }
    if (path) {
        const std::wstring wide = to_wide(path.value());
        if (auto icon = app_icon::file_icon(wide.c_str(), 0, 0)) {
            auto pixels = app_icon::icon_pixels(*icon);
            ::DestroyIcon(*icon);
            if (pixels && !app_icon::is_stock(*pixels))
                return app_icon::encode_png(std::move(*pixels));
        }
    }
    HICON icon = app_icon::window_icon(hwnd);
    if (icon == nullptr) return std::nullopt;
    auto pixels = app_icon::icon_pixels(icon);
    if (!pixels || app_icon::is_stock(*pixels)) return std::nullopt;
    return app_icon::encode_png(std::move(*pixels));
}

}  // namespace quorvel::platform_windows
