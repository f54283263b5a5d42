#pragma once
// Windows.Media.Ocr.OcrEngine: made from the user's profile languages through its statics.
#include "ocr_result.hpp"
#include "software_bitmap.hpp"

namespace quorvel::platform_windows::winrt {

// COM interfaces have no virtual destructor: Release frees the object, and a destructor
// would take a slot of the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

inline constexpr wchar_t kOcrEngineClass[] = L"Windows.Media.Ocr.OcrEngine";
inline constexpr IID kIOcrEngineStatics = {
    0x5bffa85a, 0x3384, 0x3540, {0x99, 0x40, 0x69, 0x91, 0x20, 0xd4, 0x28, 0xa8}};
inline constexpr IID kIOcrEngine = {
    0x5a14bc41, 0x5b76, 0x3140, {0xb6, 0x80, 0x88, 0x25, 0x56, 0x26, 0x83, 0xac}};

struct IOcrEngine : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RecognizeAsync(ISoftwareBitmap* bitmap,
                                                     IOcrResultOperation** operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RecognizerLanguage(IInspectable** language) = 0;
};

struct IOcrEngineStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_MaxImageDimension(UINT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused7() = 0;  // get_AvailableRecognizerLanguages
    virtual HRESULT STDMETHODCALLTYPE unused8() = 0;  // IsLanguageSupported
    virtual HRESULT STDMETHODCALLTYPE unused9() = 0;  // TryCreateFromLanguage
    // A null engine (and success) when no profile language has a recognizer.
    virtual HRESULT STDMETHODCALLTYPE TryCreateFromUserProfileLanguages(IOcrEngine** engine) = 0;
};

#pragma GCC diagnostic pop

}  // namespace quorvel::platform_windows::winrt
