#pragma once
// Windows.Graphics.Imaging.SoftwareBitmap: only its statics are called; the bitmap itself is
// handed to the OCR engine as it comes.
#include "../win.hpp"  // first: the system headers below need it

#include <inspectable.h>

namespace quorvel::platform_windows::winrt {

// COM interfaces have no virtual destructor: Release frees the object, and a destructor
// would take a slot of the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

inline constexpr wchar_t kSoftwareBitmapClass[] = L"Windows.Graphics.Imaging.SoftwareBitmap";
inline constexpr IID kISoftwareBitmapStatics = {
    0xdf0385db, 0x672f, 0x4a9d, {0x80, 0x6e, 0xc2, 0x44, 0x2f, 0x34, 0x3e, 0x86}};

// BitmapPixelFormat.Bgra8
inline constexpr int kBitmapPixelFormatBgra8 = 87;

// The default interface ISoftwareBitmap; its methods are not called.
struct ISoftwareBitmap : IInspectable {};

struct ISoftwareBitmapStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Copy(ISoftwareBitmap* source, ISoftwareBitmap** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE Convert(ISoftwareBitmap* source, int format,
                                              ISoftwareBitmap** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConvertWithAlpha(ISoftwareBitmap* source, int format,
                                                       int alpha, ISoftwareBitmap** out) = 0;
    // `source` is an IBuffer.
    virtual HRESULT STDMETHODCALLTYPE CreateCopyFromBuffer(IInspectable* source, int format,
                                                           INT32 width, INT32 height,
                                                           ISoftwareBitmap** out) = 0;
    // CreateCopyWithAlphaFromBuffer and the two surface methods follow; not used.
};

#pragma GCC diagnostic pop

}  // namespace quorvel::platform_windows::winrt
