#include "runtime.hpp"

#include "../internal.hpp"

namespace quorvel::platform_windows::winrt {

namespace {

struct Api {
    HRESULT(WINAPI* get_factory)(HSTRING, REFIID, void**) = nullptr;
    HRESULT(WINAPI* activate)(HSTRING, IInspectable**) = nullptr;
    HRESULT(WINAPI* create_string)(PCWSTR, UINT32, HSTRING*) = nullptr;
    HRESULT(WINAPI* delete_string)(HSTRING) = nullptr;
    PCWSTR(WINAPI* raw_buffer)(HSTRING, UINT32*) = nullptr;

    bool ready() const {
        return get_factory && activate && create_string && delete_string && raw_buffer;
    }
};

template <class F>
void lookup(HMODULE module, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const Api& api() {
    static const Api loaded = [] {
        Api a;
        if (HMODULE combase = ::LoadLibraryW(L"combase.dll")) {
            lookup(combase, "RoGetActivationFactory", a.get_factory);
            lookup(combase, "RoActivateInstance", a.activate);
            lookup(combase, "WindowsCreateString", a.create_string);
            lookup(combase, "WindowsDeleteString", a.delete_string);
            lookup(combase, "WindowsGetStringRawBuffer", a.raw_buffer);
        }
        return a;
    }();
    return loaded;
}

HRESULT make_string(std::wstring_view text, HString& out) {
    return api().create_string(text.data(), static_cast<UINT32>(text.size()), out.out());
}

}  // namespace

HString::HString(std::wstring_view text) : hr_(E_NOTIMPL) {
    if (api().ready()) hr_ = make_string(text, *this);
}

HString::~HString() {
    if (h_ != nullptr && api().delete_string) api().delete_string(h_);
}

std::string HString::text() const {
    if (h_ == nullptr || !api().raw_buffer) return {};
    UINT32 length = 0;
    const wchar_t* units = api().raw_buffer(h_, &length);
    return from_wide(units, length);
}

HRESULT activation_factory(std::wstring_view class_name, REFIID iid, void** out) {
    *out = nullptr;
    if (!api().ready()) return REGDB_E_CLASSNOTREG;
    HString name;
    HRESULT hr = make_string(class_name, name);
    if (SUCCEEDED(hr)) hr = api().get_factory(name.get(), iid, out);
    return hr;
}

HRESULT activate_instance(std::wstring_view class_name, IInspectable** out) {
    *out = nullptr;
    if (!api().ready()) return REGDB_E_CLASSNOTREG;
    HString name;
    HRESULT hr = make_string(class_name, name);
    if (SUCCEEDED(hr)) hr = api().activate(name.get(), out);
    return hr;
}

}  // namespace quorvel::platform_windows::winrt
