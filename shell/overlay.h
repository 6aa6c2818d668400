// The overlay identifiers' object: one per overlay kind, asked by the file manager for every
// item it shows whether its mark applies (backed up and unchanged, changed since, selected and
// waiting for its first backup).
//
// Thread safety: IsMemberOf runs on many threads at once; each reads its own thread's stores.
#pragma once

#include <atomic>

#include "platform/shellext.h"

namespace Shell {

class ShellExt final : public platform::IShellIconOverlayIdentifier {
public:
    explicit ShellExt(int kind);
    ShellExt(const ShellExt&) = delete;
    ShellExt& operator=(const ShellExt&) = delete;

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    platform::ULONG AddRef() override;
    platform::ULONG Release() override;

    platform::HRESULT IsMemberOf(const wchar_t* path, platform::DWORD attributes) override;
    platform::HRESULT GetOverlayInfo(wchar_t* iconFile, int size, int* index,
                                     platform::DWORD* flags) override;
    platform::HRESULT GetPriority(int* priority) override;

private:
    ~ShellExt();

    std::atomic<platform::ULONG> m_refs{0};
    const int m_kind;
};

// The class factory of one overlay kind.
class OverlayClassFactory final : public platform::IClassFactory {
public:
    explicit OverlayClassFactory(int kind);
    OverlayClassFactory(const OverlayClassFactory&) = delete;
    OverlayClassFactory& operator=(const OverlayClassFactory&) = delete;

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    platform::ULONG AddRef() override;
    platform::ULONG Release() override;
    platform::HRESULT CreateInstance(platform::IUnknown* outer, platform::REFIID iid,
                                     void** object) override;
    platform::HRESULT LockServer(platform::BOOL lock) override;

private:
    ~OverlayClassFactory();

    std::atomic<platform::ULONG> m_refs{0};
    const int m_kind;
};

}  // namespace Shell
