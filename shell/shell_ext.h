// The object behind the overlay identifiers and the items' context menu. As an overlay
// identifier (one object per kind) it tells for every item the file manager shows whether its
// mark applies (backed up and unchanged, changed since, selected and waiting for its first
// backup); as the menu's handler it offers "restore previous versions" and "add to backup"
// for the selected items.
//
// Thread safety: IsMemberOf runs on many threads at once; each reads its own thread's stores.
// The menu's calls come in sequence on one thread (Initialize, then the menu calls).
#pragma once

#include <string>
#include <vector>

#include "platform/shellext.h"
#include "shell/module.h"

namespace Shell {

class ShellExt final : private ModuleObject,
                       public platform::IShellExtInit,
                       public platform::IContextMenu,
                       public platform::IShellIconOverlayIdentifier {
public:
    // The menu's command offsets.
    static constexpr unsigned kRestoreCommand = 0;
    static constexpr unsigned kAddCommand = 5;

    explicit ShellExt(int kind);
    ShellExt(const ShellExt&) = delete;
    ShellExt& operator=(const ShellExt&) = delete;

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    platform::ULONG AddRef() override { return AddReference(); }
    platform::ULONG Release() override { return ReleaseReference(); }

    platform::HRESULT Initialize(const wchar_t* folder, platform::IDataObject* items,
                                 void* programKey) override;
    platform::HRESULT QueryContextMenu(platform::HMENU menu, platform::UINT index,
                                       platform::UINT firstId, platform::UINT lastId,
                                       platform::UINT flags) override;
    platform::HRESULT InvokeCommand(platform::CMINVOKECOMMANDINFO* info) override;
    platform::HRESULT GetCommandString(platform::ULONG_PTR offset, platform::UINT type,
                                       platform::UINT* reserved, char* text,
                                       platform::UINT size) override;

    platform::HRESULT IsMemberOf(const wchar_t* path, platform::DWORD attributes) override;
    platform::HRESULT GetOverlayInfo(wchar_t* iconFile, int size, int* index,
                                     platform::DWORD* flags) override;
    platform::HRESULT GetPriority(int* priority) override;

private:
    // The restore command's menu and help texts for the selection.
    std::pair<std::wstring, std::wstring> RestoreTexts() const;
    std::wstring AddText() const;
    // The two commands: the selected items join the backup selection (through the service);
    // their backed-up versions open in the configuration program.
    platform::HRESULT AddToBackup();
    platform::HRESULT OpenPreviousVersions();

    const int m_kind;
    std::vector<std::string> m_selectedPaths;  // folders end with '/'
    int m_selectionState = 0;                  // 1 every item is selected, 0 none is, -1 some are
    int m_backupState = 0;  // 1 every item has backed-up versions, 0 none has, -1 some have
    bool m_hasFolder = false;
    std::string m_itemName;  // the one item's name, empty for several
};

// The class factory of one overlay kind.
class OverlayClassFactory final : private ModuleObject, public platform::IClassFactory {
public:
    explicit OverlayClassFactory(int kind);
    OverlayClassFactory(const OverlayClassFactory&) = delete;
    OverlayClassFactory& operator=(const OverlayClassFactory&) = delete;

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    platform::ULONG AddRef() override { return AddReference(); }
    platform::ULONG Release() override { return ReleaseReference(); }
    platform::HRESULT CreateInstance(platform::IUnknown* outer, platform::REFIID iid,
                                     void** object) override;
    platform::HRESULT LockServer(platform::BOOL lock) override;

private:
    const int m_kind;
};

}  // namespace Shell
