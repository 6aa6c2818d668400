// The module's entry and its module-wide machinery: which host may load it and how far
// (gating by the host program's name), the branded class identifiers, the module-wide holder
// that every served object keeps alive, and the class factories.
//
// Attaching does no waiting and no file-system work beyond reading the branding bundle beside
// the module: the stores are opened on first use, on the thread that asks.
//
// Thread safety: Attach and Detach run once each, before and after every other call; the rest
// may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/com.h"

namespace Shell {

enum class ModuleMode : std::int32_t {
    refuse = 0,        // the module does not load
    inert = 1,         // loads and does nothing
    registration = 2,  // registration exports only
    full = 4,          // class objects and their services
};

// The host table, on the lower-cased host name with the product prefix removed.
ModuleMode ClassifyHostProcess(const std::string& host);
// The host's file name, lower-cased, less the product prefix: what precedes "shell" in the
// module's own file name (nothing when it has no "shell").
std::string PrepareHostName(const std::filesystem::path& hostFile,
                            const std::filesystem::path& moduleFile);

// Classifies the host and sets the module up; false when the module must not stay loaded.
bool AttachModule(const std::filesystem::path& hostFile, const std::filesystem::path& moduleFile);
void DetachModule();
ModuleMode CurrentModuleMode();

// The exports' behaviour.
platform::HRESULT GetClassObject(platform::REFCLSID clsid, platform::REFIID iid, void** object);
platform::HRESULT CanUnloadNow();
platform::HRESULT RegisterServer();
platform::HRESULT UnregisterServer();

// The program of the product beside the module whose name is the product prefix followed by
// `part` ("conf": the configuration program); empty before the module attached.
std::filesystem::path CompanionProgram(const std::string& part);

// The overlay kinds, in the order of their class identifiers.
enum OverlayKind : int { kBackedUp = 0, kChanged = 1, kWaiting = 2 };
// Overlay kind `kind`'s class identifier from the branding bundle (all zero when it has none).
const platform::CLSID& OverlayClsid(int kind);

// One reference on the module-wide holder, taken by every object the module serves for its
// life; the holder's first creation in full mode makes the per-thread stores available, its
// last release drops them.
void AddModuleReference();
void ReleaseModuleReference();
bool ModuleHolderExists();

// What every object the module serves shares: its reference count (it deletes itself at zero)
// and one reference on the module holder for its life.
class ModuleObject {
protected:
    ModuleObject() { AddModuleReference(); }
    virtual ~ModuleObject() { ReleaseModuleReference(); }
    platform::ULONG AddReference() { return ++m_refs; }
    platform::ULONG ReleaseReference() {
        const platform::ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    std::atomic<platform::ULONG> m_refs{0};
};

}  // namespace Shell
