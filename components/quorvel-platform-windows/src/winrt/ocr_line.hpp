#pragma once
// Windows.Media.Ocr.OcrLine and the read-only list of them.
#include "ocr_word.hpp"

namespace quorvel::platform_windows::winrt {

// COM interfaces have no virtual destructor: Release frees the object, and a destructor
// would take a slot of the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

inline constexpr IID kIOcrLine = {
    0x0043a16f, 0xe31f, 0x3a24, {0x89, 0x9c, 0xd4, 0x44, 0xbd, 0x08, 0x81, 0x24}};

// Words come before Text in this interface.
struct IOcrLine : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Words(IOcrWordList** words) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* text) = 0;
};

// IVectorView<OcrLine>
inline constexpr IID kIVectorViewOcrLine = {
    0x60c76eac, 0x8875, 0x5ddb, {0xa1, 0x9b, 0x65, 0xa3, 0x93, 0x62, 0x79, 0xea}};

struct IOcrLineList : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, IOcrLine** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE IndexOf(IOcrLine* item, UINT32* index, boolean* found) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, IOcrLine** items,
                                              UINT32* actual) = 0;
};

#pragma GCC diagnostic pop

}  // namespace quorvel::platform_windows::winrt
