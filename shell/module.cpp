/*
 * Decides from the host program's name how far the module may run, and keeps the module's
 * process-wide state behind one accessor. AttachModule goes first: it sorts the host into a mode
 * and, above inert, reads the branding bundle and its class identifiers, on which class object
 * requests then rely. Served objects count themselves in and out of one holder; the first
 * reference in full mode starts the thread stores and the service connection, and the last one
 * stops them. CanUnloadNow answers from that same count, and DetachModule ends the sequence.
 */
#include "shell/module.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>

#include "service/branding/branding.h"
#include "shell/namespace_folder.h"
#include "shell/service_pipe.h"
#include "shell/shared_configuration.h"
#include "shell/shell_ext.h"
#include "shell/thread_stores.h"

namespace Shell {

using namespace platform;

namespace {

struct HostRow {
    const char* name;
    ModuleMode mode;
};
// First match wins. The Linux programs appear under their names less the product prefix
// ("brellocconf" is "conf"); the file manager under its own; "shell_tests" and "shell_bench"
// are the module's test and benchmark hosts.
constexpr HostRow kHosts[] = {
    {"consent.exe", ModuleMode::inert},
    {"explorer.exe", ModuleMode::full},
    {"dopus.exe", ModuleMode::full},
    {"conf.exe", ModuleMode::full},
    {"verclsid.exe", ModuleMode::full},
    {"nautilus", ModuleMode::full},
    {"conf", ModuleMode::full},
    {"shell_tests", ModuleMode::full},
    {"shell_bench", ModuleMode::full},
    {"regsvr32.exe", ModuleMode::registration},
    {"backup.exe", ModuleMode::registration},
    {"stat.exe", ModuleMode::registration},
    {"msiexec.exe", ModuleMode::registration},
    {"svc", ModuleMode::registration},
    {"stat", ModuleMode::registration},
};

struct ModuleState {
    std::atomic<ModuleMode> mode{ModuleMode::refuse};
    std::string hostName;
    std::filesystem::path moduleFile;
    CLSID overlayClsids[3] = {};
    std::mutex holderLock;
    int holderRefs = 0;  // 0: no holder
};

ModuleState& state() {
    static auto* s = new ModuleState;  // objects may outlive a detach in a careless host
    return *s;
}

std::string lowerCase(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isZero(const CLSID& id) {
    static const CLSID zero = {};
    return IsEqualGUID(id, zero);
}

void loadBrandClsids() {
    ModuleState& s = state();
    for (int kind = 0; kind < 3; ++kind) {
        const std::vector<std::uint8_t> blob = Branding::GetBlob(13000 + kind);
        CLSID& id = s.overlayClsids[kind];
        // Cleared first, so a blob that is absent or not 16 bytes long leaves a zero id, which
        // GetClassObject passes over.
        id = {};
        if (blob.size() != 16) {
            continue;
        }
        // Data1..Data3 little-endian, then Data4, as the bundle stores class ids.
        id.Data1 = static_cast<DWORD>(blob[0] | blob[1] << 8 | blob[2] << 16 |
                                      static_cast<DWORD>(blob[3]) << 24);
        // The bytes 34 12 (hex) give 0x1234.
        id.Data2 = static_cast<WORD>(blob[4] | blob[5] << 8);
        id.Data3 = static_cast<WORD>(blob[6] | blob[7] << 8);
        std::memcpy(id.Data4, blob.data() + 8, 8);
    }
}

}  // namespace

ModuleMode ClassifyHostProcess(const std::string& host) {
    for (const HostRow& row : kHosts) {
        if (host == row.name) {
            return row.mode;
        }
    }
    return ModuleMode::refuse;
}

std::string PrepareHostName(const std::filesystem::path& hostFile,
                            const std::filesystem::path& moduleFile) {
    std::string host = lowerCase(hostFile.filename().string());
    const std::string own = lowerCase(moduleFile.filename().string());
    // For brellocshell.so the prefix is "brelloc", so brellocconf becomes conf, while explorer.exe
    // does not start with it and stays whole.
    const std::size_t at = own.find("shell");
    const std::string prefix = at == std::string::npos ? std::string() : own.substr(0, at);
    if (!prefix.empty() && host.compare(0, prefix.size(), prefix) == 0) {
        host.erase(0, prefix.size());
    }
    return host;
}

bool AttachModule(const std::filesystem::path& hostFile, const std::filesystem::path& moduleFile) {
    ModuleState& s = state();
    s.hostName = PrepareHostName(hostFile, moduleFile);
    s.moduleFile = moduleFile;
    const ModuleMode mode = ClassifyHostProcess(s.hostName);
    s.mode = mode;
    if (mode == ModuleMode::refuse) {
        return false;
    }
    if (mode == ModuleMode::inert) {
        return true;
    }
    // The bundle beside the module, not beside the host program.
    if (!Branding::LoadFrom(moduleFile.parent_path() / "oem.dat")) {
        // Takes back the mode stored above: without the bundle the exports serve nothing, and
        // DetachModule finds nothing to release.
        s.mode = ModuleMode::refuse;
        return false;
    }
    loadBrandClsids();
    return true;
}

void DetachModule() {
    ModuleState& s = state();
    // A refused or inert module never got its bundle loaded, so there is nothing to unload.
    if (s.mode.load() > ModuleMode::inert) {
        ReleaseServiceConnectionToolkit();
        ReleaseStoreSettings();
        Branding::Unload();
    }
    s.mode = ModuleMode::refuse;
}

ModuleMode CurrentModuleMode() {
    return state().mode.load();
}

std::filesystem::path CompanionProgram(const std::string& part) {
    const ModuleState& s = state();
    // The name keeps its letter case here, unlike in PrepareHostName: /opt/b/brellocshell.so and
    // "conf" give /opt/b/brellocconf.
    const std::string own = s.moduleFile.filename().string();
    const std::size_t at = own.find("shell");
    if (s.moduleFile.empty() || at == std::string::npos) {
        return {};
    }
    return s.moduleFile.parent_path() / (own.substr(0, at) + part);
}

const CLSID& OverlayClsid(int kind) {
    // The kind is not checked here: callers must pass 0 to 2.
    return state().overlayClsids[kind];
}

void AddModuleReference() {
    ModuleState& s = state();
    std::lock_guard<std::mutex> hold(s.holderLock);
    // The count before the increment is tested, so only the step from 0 to 1 starts anything. The
    // lock stays held meanwhile, so another thread's new object waits until the stores serve.
    if (s.holderRefs++ == 0 && s.mode.load() == ModuleMode::full) {
        SetThreadStoresServing(true);
        StartServiceConnection();
    }
}

void ReleaseModuleReference() {
    ModuleState& s = state();
    std::lock_guard<std::mutex> hold(s.holderLock);
    // Teardown runs in the reverse order of the start, under the lock, so a new first reference
    // waits until it is finished. The mutex is not recursive: nothing called here may itself add
    // or release a module reference.
    if (--s.holderRefs == 0) {
        StopServiceConnection();
        SetThreadStoresServing(false);
        ReleaseSharedConfiguration();
    }
}

bool ModuleHolderExists() {
    ModuleState& s = state();
    std::lock_guard<std::mutex> hold(s.holderLock);
    return s.holderRefs > 0;
}

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    ModuleState& s = state();
    if (s.mode.load() != ModuleMode::full) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    for (int kind = 0; kind < 3; ++kind) {
        // An identifier the brand lacks stays all zero and matches no request, a zero one too.
        if (isZero(s.overlayClsids[kind]) || !IsEqualGUID(clsid, s.overlayClsids[kind])) {
            continue;
        }
        auto* factory = new (std::nothrow) OverlayClassFactory(kind);
        if (factory == nullptr) {
            return E_OUTOFMEMORY;
        }
        // This reference keeps the factory alive across the query. After the Release the caller's
        // reference alone holds it; if the query failed there is none, and the factory goes away
        // at once.
        factory->AddRef();
        const HRESULT hr = factory->QueryInterface(iid, object);
        factory->Release();
        return hr;
    }
    // The zero check keeps a zero request from matching a brand without a namespace class.
    if (const CLSID folder = NamespaceClsid(); !isZero(folder) && IsEqualGUID(clsid, folder)) {
        return CreateNamespaceClassFactory(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() {
    return ModuleHolderExists() ? S_FALSE : S_OK;
}

// Compares by the enum's order: refuse (0) and inert (1) fail, registration (2) and full (4)
// succeed.
HRESULT RegisterServer() {
    // The package registers the module with the file manager; nothing is written here.
    return CurrentModuleMode() < ModuleMode::registration ? SELFREG_E_CLASS : S_OK;
}

HRESULT UnregisterServer() {
    // No per-user namespace entries exist to remove on this system.
    return CurrentModuleMode() < ModuleMode::registration ? SELFREG_E_CLASS : S_OK;
}

}  // namespace Shell
