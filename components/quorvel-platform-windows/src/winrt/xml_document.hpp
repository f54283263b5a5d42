#pragma once
// Windows.Data.Xml.Dom.XmlDocument: made by its default constructor, loaded from text through
// IXmlDocumentIO and passed on as IXmlDocument.
#include "../win.hpp"  // first: the system headers below need it

#include <inspectable.h>

// COM objects are freed by Release, never deleted through an interface: no virtual destructor,
// which would also add a slot to the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvel::platform_windows::winrt {

inline constexpr wchar_t kXmlDocumentClass[] = L"Windows.Data.Xml.Dom.XmlDocument";

// IXmlDocument {F7F3A506-1E87-42D6-BCFB-B8C809FA5494}: only passed through here.
inline constexpr GUID kIID_IXmlDocument = {
    0xF7F3A506, 0x1E87, 0x42D6, {0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54, 0x94}};
struct IXmlDocument : IInspectable {};

// IXmlDocumentIO {6CD0E74E-EE65-4489-9EBF-CA43E87BA637}
inline constexpr GUID kIID_IXmlDocumentIO = {
    0x6CD0E74E, 0xEE65, 0x4489, {0x9E, 0xBF, 0xCA, 0x43, 0xE8, 0x7B, 0xA6, 0x37}};
struct IXmlDocumentIO : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file,
                                                      IInspectable** operation) = 0;
};

}  // namespace quorvel::platform_windows::winrt

#pragma GCC diagnostic pop
