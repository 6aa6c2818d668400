// The namespace folder's context menu: open, explore, restore, restore to and change point in
// time for what a person picked in the folder. A restore is built whole first (the rows, the
// bytes per volume), checked against the free space of each volume and the mobile network rule
// in force, and only then queued as one request through the host, which queues it in the
// user's name (the service checks it again); the service is then told to begin. Nothing is
// queued when a check or the person says no, so no request is ever left half written.
//
// Points in time and backup sets open like folders, but offer no restore: they name no file.
//
// The dialogs, the queue and the browsing belong to the hosting program (the module runs in
// processes that cannot show its windows): NamespaceMenuHost, installed once per process.
//
// Threads: the thread that shows the menu; every dialog is modal on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.h"
#include "platform/shellext.h"
#include "platform/shellfolder.h"
#include "service/helpers/networkrules.h"
#include "shell/module.h"
#include "shell/restore_builder.h"

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace Shell {

class NamespaceFolder;

// The commands by offset.
enum NamespaceCommand : unsigned {
    kNsRestore = 0,
    kNsOpen = 1,
    kNsExplore = 2,
    kNsRestoreTo = 3,
    kNsChangeTime = 4,
};

struct NamespaceMenuHost {
    // The overwrite question for `name` (empty: several items): 2 overwrite, 1 keep both, 0
    // cancel.
    std::function<int(const std::u16string& name)> askOverwrite;
    // The folder to restore into; none when cancelled.
    std::function<std::optional<std::u16string>()> chooseFolder;
    // The name to restore one file as, starting from its backed-up path; none when cancelled.
    // The dialog asks before it names an existing file.
    std::function<std::optional<std::u16string>(const std::u16string& suggested)> chooseFileName;
    // A restore token from the service, signing in again when needed; false when cancelled.
    std::function<bool()> ensureToken;
    std::function<void(const std::u16string& text, const std::u16string& caption)> tell;
    // A Yes/No question; true for Yes.
    std::function<bool(const std::u16string& text, const std::u16string& caption)> ask;
    // Queues the rows as one request in the user's name; its id, or -1 when it was not queued.
    std::function<std::int64_t(const RestoreBuild& build)> queue;
    std::function<bool(const brelloc::pipe::PipeMessageBase& message)> send;
    // Shows the restore's progress (the status program).
    std::function<void()> showProgress;
    // Bytes free to an unprivileged writer on a volume (its mount point); none when unknown.
    // The file system's answer when empty.
    std::function<std::optional<std::uint64_t>(const std::string& volume)> freeBytes;
    // RestoreRuleInForce when empty.
    std::function<std::optional<NetworkRule>()> ruleInForce;
    // Shows `item` (one item below `folder`), in a new window when `newWindow`.
    std::function<platform::HRESULT(NamespaceFolder& folder, const std::vector<std::uint8_t>& item,
                                    bool newWindow)>
        browse;
    // Shows `item` (a container below `folder`) again at a point in time the person picks.
    std::function<platform::HRESULT(NamespaceFolder& folder, const std::vector<std::uint8_t>& item)>
        changeTime;
    // Whether something is at a path; the disk's answer when empty.
    std::function<bool(const std::u16string& path)> exists;
};

// The host of this process's namespace menus (none: the menu offers nothing).
void SetNamespaceMenuHost(std::shared_ptr<const NamespaceMenuHost> host);
std::shared_ptr<const NamespaceMenuHost> GetNamespaceMenuHost();

class NamespaceContextMenu final : private ModuleObject, public platform::IContextMenu {
public:
    // Holds a reference on `folder`.
    NamespaceContextMenu(NamespaceFolder& folder, std::shared_ptr<const NamespaceMenuHost> host);
    ~NamespaceContextMenu() override;
    NamespaceContextMenu(const NamespaceContextMenu&) = delete;
    NamespaceContextMenu& operator=(const NamespaceContextMenu&) = delete;

    // Sorts the picked one-level items into files and containers; E_FAIL when none is either.
    platform::HRESULT SetSelection(platform::UINT count, const platform::ITEMIDLIST** items);

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    platform::ULONG AddRef() override { return AddReference(); }
    platform::ULONG Release() override { return ReleaseReference(); }
    platform::HRESULT QueryContextMenu(platform::HMENU menu, platform::UINT index,
                                       platform::UINT firstId, platform::UINT lastId,
                                       platform::UINT flags) override;
    platform::HRESULT InvokeCommand(platform::CMINVOKECOMMANDINFO* info) override;
    platform::HRESULT GetCommandString(platform::ULONG_PTR offset, platform::UINT type,
                                       platform::UINT* reserved, char* text,
                                       platform::UINT size) override;

private:
    bool Browsing() const;
    bool Restorable() const;
    platform::HRESULT Restore(bool elsewhere);
    platform::HRESULT Finish(RestoreBuild build, const std::optional<NetworkRule>& rule);

    NamespaceFolder& m_folder;
    std::shared_ptr<const NamespaceMenuHost> m_host;
    std::vector<std::vector<std::uint8_t>> m_files;
    std::vector<std::vector<std::uint8_t>> m_containers;
    bool m_unnamedContainer = false;  // a point in time or a set
    std::u16string m_singleName;
};

}  // namespace Shell
