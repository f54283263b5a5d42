#pragma once
// Windows.Storage.Streams.DataWriter: bytes in, a detached IBuffer out.
#include "../win.hpp"  // first: the system headers below need it

#include <inspectable.h>

namespace quorvel::platform_windows::winrt {

// COM interfaces have no virtual destructor: Release frees the object, and a destructor
// would take a slot of the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

inline constexpr wchar_t kDataWriterClass[] = L"Windows.Storage.Streams.DataWriter";
inline constexpr IID kIDataWriter = {
    0x64b89265, 0xd341, 0x4922, {0xb3, 0x8a, 0xdd, 0x4a, 0xf8, 0x80, 0x8c, 0x4e}};

struct IDataWriter : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_UnstoredBufferLength(UINT32* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused7() = 0;   // get_UnicodeEncoding
    virtual HRESULT STDMETHODCALLTYPE unused8() = 0;   // put_UnicodeEncoding
    virtual HRESULT STDMETHODCALLTYPE unused9() = 0;   // get_ByteOrder
    virtual HRESULT STDMETHODCALLTYPE unused10() = 0;  // put_ByteOrder
    virtual HRESULT STDMETHODCALLTYPE WriteByte(BYTE value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteBytes(UINT32 length, BYTE* data) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused13() = 0;  // WriteBuffer
    virtual HRESULT STDMETHODCALLTYPE unused14() = 0;  // WriteBufferRange
    virtual HRESULT STDMETHODCALLTYPE unused15() = 0;  // WriteBoolean
    virtual HRESULT STDMETHODCALLTYPE unused16() = 0;  // WriteGuid
    virtual HRESULT STDMETHODCALLTYPE unused17() = 0;  // WriteInt16
    virtual HRESULT STDMETHODCALLTYPE unused18() = 0;  // WriteInt32
    virtual HRESULT STDMETHODCALLTYPE unused19() = 0;  // WriteInt64
    virtual HRESULT STDMETHODCALLTYPE unused20() = 0;  // WriteUInt16
    virtual HRESULT STDMETHODCALLTYPE unused21() = 0;  // WriteUInt32
    virtual HRESULT STDMETHODCALLTYPE unused22() = 0;  // WriteUInt64
    virtual HRESULT STDMETHODCALLTYPE unused23() = 0;  // WriteSingle
    virtual HRESULT STDMETHODCALLTYPE unused24() = 0;  // WriteDouble
    virtual HRESULT STDMETHODCALLTYPE unused25() = 0;  // WriteDateTime
    virtual HRESULT STDMETHODCALLTYPE unused26() = 0;  // WriteTimeSpan
    virtual HRESULT STDMETHODCALLTYPE unused27() = 0;  // WriteString
    virtual HRESULT STDMETHODCALLTYPE unused28() = 0;  // MeasureString
    virtual HRESULT STDMETHODCALLTYPE unused29() = 0;  // StoreAsync
    virtual HRESULT STDMETHODCALLTYPE unused30() = 0;  // FlushAsync
    // The buffer comes back as an IBuffer.
    virtual HRESULT STDMETHODCALLTYPE DetachBuffer(IInspectable** buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused32() = 0;  // DetachStream
};

#pragma GCC diagnostic pop

}  // namespace quorvel::platform_windows::winrt
