#include "runtime.hpp"

namespace quorvel::platform_windows::winrt {

namespace {

template <class F>
void lookup(HMODULE module, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

const Runtime& runtime() {
    static const Runtime loaded = [] {
        Runtime r;
        if (HMODULE combase = ::LoadLibraryW(L"combase.dll")) {
            lookup(combase, "RoGetActivationFactory", r.get_activation_factory);
            lookup(combase, "RoActivateInstance", r.activate_instance);
            lookup(combase, "WindowsCreateString", r.create_string);
            lookup(combase, "WindowsDeleteString", r.delete_string);
        }
        return r;
    }();
    return loaded;
}

HString::HString(std::wstring_view text) {
    if (!runtime()) return;
    hr_ = runtime().create_string(text.data(), static_cast<UINT32>(text.size()), &h_);
}

HString::~HString() {
    if (h_ != nullptr) runtime().delete_string(h_);
}

HRESULT activation_factory(std::wstring_view class_name, REFIID iid, void** out) {
    *out = nullptr;
    if (!runtime()) return REGDB_E_CLASSNOTREG;
    HString name(class_name);
    if (FAILED(name.status())) return name.status();
    return runtime().get_activation_factory(name.get(), iid, out);
}

HRESULT activate_instance(std::wstring_view class_name, IInspectable** out) {
    *out = nullptr;
    if (!runtime()) return REGDB_E_CLASSNOTREG;
    HString name(class_name);
    if (FAILED(name.status())) return name.status();
    return runtime().activate_instance(name.get(), out);
}

}  // namespace quorvel::platform_windows::winrt
