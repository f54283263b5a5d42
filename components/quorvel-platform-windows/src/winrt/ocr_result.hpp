#pragma once
// Windows.Media.Ocr.OcrResult, with the asynchronous operation that yields it and that
// operation's completion handler.
#include "ocr_line.hpp"

namespace quorvel::platform_windows::winrt {

// COM interfaces have no virtual destructor: Release frees the object, and a destructor
// would take a slot of the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

inline constexpr IID kIOcrResult = {
    0x9bd235b2, 0x175b, 0x3d6a, {0x92, 0xe2, 0x38, 0x8c, 0x20, 0x6e, 0x2f, 0x63}};

struct IOcrResult : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Lines(IOcrLineList** lines) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    get_TextAngle(IInspectable** angle) = 0;  // IReference<double>
    virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* text) = 0;
};

// IAsyncOperation<OcrResult> and AsyncOperationCompletedHandler<OcrResult>
inline constexpr IID kIAsyncOperationOcrResult = {
    0xc7d7118e, 0xae36, 0x59c0, {0xac, 0x76, 0x7b, 0xad, 0xee, 0x71, 0x1c, 0x8b}};
inline constexpr IID kOcrResultCompletedHandler = {
    0x989c1371, 0x444a, 0x5e7e, {0xb1, 0x97, 0x9e, 0xaa, 0xf9, 0xd2, 0x82, 0x9a}};

// AsyncStatus
inline constexpr int kAsyncCompleted = 1;

struct IOcrResultOperation;

struct IOcrResultCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IOcrResultOperation* operation, int status) = 0;
};

struct IOcrResultOperation : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IOcrResultCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IOcrResultCompletedHandler** handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(IOcrResult** result) = 0;
};

#pragma GCC diagnostic pop

}  // namespace quorvel::platform_windows::winrt
