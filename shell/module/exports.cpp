// brellocshell.so's exports: the four class-object and registration entries, and the attach
// and detach pair a host calls after loading and before unloading (a library's constructor
// cannot refuse its loading).
#include "platform/com.h"
#include "platform/modulename.h"
#include "shell/module.h"

#include <string>

using platform::HRESULT;

namespace {
std::filesystem::path hostProgramFile() {
    wchar_t name[260];
    const platform::DWORD length =
        platform::GetModuleBaseNameW(platform::GetCurrentProcess(), nullptr, name, 260);
    return std::filesystem::path(std::wstring(name, length));
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) platform::BOOL ShellModuleAttach() {
    const auto own =
        platform::moduleFileOfAddress(reinterpret_cast<const void*>(&ShellModuleAttach));
    return Shell::AttachModule(hostProgramFile(), own) ? 1 : 0;
}

__attribute__((visibility("default"))) void ShellModuleDetach() {
    Shell::DetachModule();
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(platform::REFCLSID clsid,
                                                                 platform::REFIID iid,
                                                                 void** object) {
    return Shell::GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return Shell::CanUnloadNow();
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return Shell::RegisterServer();
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return Shell::UnregisterServer();
}

}  // extern "C"
