// brellocshell.so's exports: the four class-object and registration entries, the attach and
// detach pair a host calls after loading and before unloading (a library's constructor cannot
// refuse its loading), and the overlay class ids a host registers.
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

// The class id of overlay kind `kind` (0 backed up, 1 changed, 2 waiting), which the host
// asks for its class objects: the registration the package makes elsewhere. False for another
// kind, or before the module attached in full.
__attribute__((visibility("default"))) platform::BOOL ShellOverlayClassId(int kind,
                                                                          platform::CLSID* id) {
    if (id == nullptr || kind < 0 || kind > 2 ||
        Shell::CurrentModuleMode() != Shell::ModuleMode::full) {
        return 0;
    }
    *id = Shell::OverlayClsid(kind);
    return 1;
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
