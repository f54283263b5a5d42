#pragma once
// Windows.Media.Ocr.OcrWord and the read-only list of them.
#include "../win.hpp"  // first: the system headers below need it

#include <inspectable.h>

namespace quorvel::platform_windows::winrt {

// COM interfaces have no virtual destructor: Release frees the object, and a destructor
// would take a slot of the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Windows.Foundation.Rect
struct Rect {
    float X;
    float Y;
    float Width;
    float Height;
};

inline constexpr IID kIOcrWord = {
    0x3c2a477a, 0x5cd9, 0x3525, {0xba, 0x2a, 0x23, 0xd1, 0xe0, 0xa6, 0x8a, 0x1d}};

struct IOcrWord : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_BoundingRect(Rect* rect) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* text) = 0;
};

// IVectorView<OcrWord>
inline constexpr IID kIVectorViewOcrWord = {
    0x805a60c7, 0xdf4f, 0x527c, {0x86, 0xb2, 0xe2, 0x9e, 0x43, 0x9a, 0x83, 0xd2}};

struct IOcrWordList : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, IOcrWord** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE IndexOf(IOcrWord* item, UINT32* index, boolean* found) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, IOcrWord** items,
                                              UINT32* actual) = 0;
};

#pragma GCC diagnostic pop

}  // namespace quorvel::platform_windows::winrt
