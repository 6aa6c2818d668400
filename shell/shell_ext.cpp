/*
 * Implements the file manager's context menu commands for restoring and adding items, and the
 * overlay marks that show a file's backup state. Initialize collects the local items and sums up
 * their selection and backup states in member fields; the menu, command and help text methods work
 * from those fields, so it has to succeed first. Adding goes to the service over the pipe, while
 * restoring starts a separate program for each item. The overlay methods depend instead on the
 * kind given at construction, which OverlayClassFactory passes to each handler it creates.
 */
#include "shell/shell_ext.h"

#include <wx/string.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "platform/directory.h"
#include "platform/userprocess.h"
#include "platform/volumes.h"
#include "platform/wide.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_message.h"
#include "shell/command_text.h"
#include "shell/module.h"
#include "shell/service_pipe.h"
#include "shell/thread_stores.h"

namespace Shell {

using namespace platform;

ShellExt::ShellExt(int kind) : m_kind(kind) {}

// IUnknown is answered with the same base as IShellExtInit, so that a caller comparing IUnknown
// pointers sees one identity. The casts matter because each interface base has its own address
// within the object.
HRESULT ShellExt::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IShellExtInit)) {
        *object = static_cast<IShellExtInit*>(this);
    } else if (IsEqualGUID(iid, IID_IContextMenu)) {
        *object = static_cast<IContextMenu*>(this);
    } else if (IsEqualGUID(iid, IID_IShellIconOverlayIdentifier)) {
        *object = static_cast<IShellIconOverlayIdentifier*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

namespace {

// The items' menu tags its entries with this, so that a second handler sees them.
const char g_menuTag = 0;

// Three-valued: 1 all, 0 none, -1 some.
int allNoneSome(bool someIn, bool someOut) {
    // Nothing seen on either side also gives 0, which is the backup state when the thread has no
    // stores.
    return someIn && someOut ? -1 : someIn ? 1 : 0;
}

}  // namespace

// Each call starts a new list and fails when no local item is left. On success, folders in
// m_selectedPaths end in '/', which the later methods reckon with.
HRESULT ShellExt::Initialize(const wchar_t* folder, IDataObject* items, void*) {
    if (ContextMenuDisabled()) {
        return E_FAIL;
    }
    m_selectedPaths.clear();
    auto add = [this](const wchar_t* path) {
        // Only local items: a path of a network file system is not backed up from here.
        if (path == nullptr || path[0] != L'/') {
            return;
        }
        std::string name = wxString(path).utf8_string();
        if (!platform::isOnNetworkFileSystem(name)) {
            m_selectedPaths.push_back(std::move(name));
        }
    };
    if (folder != nullptr) {
        add(folder);
    }
    if (items != nullptr) {
        const UINT count = items->GetItemCount();
        for (UINT i = 0; i < count; ++i) {
            add(items->GetItemPath(i));
        }
    }
    if (m_selectedPaths.empty()) {
        return E_FAIL;
    }

    // In the selection: the states that include the item.
    bool in = false, out = false;
    const std::vector<int> states = ReadSelectionStates(m_selectedPaths);
    // Items with states 32 and 288 give 1, since both are in; 288 together with an unlisted state
    // gives -1, and the loop can stop there.
    for (int state : states) {
        (state == 32 || state == 288 || state == 800 ? in : out) = true;
        if (in && out) {
            break;
        }
    }
    m_selectionState = allNoneSome(in, out);

    bool with = false, without = false;
    m_hasFolder = false;
    const std::shared_ptr<ThreadStores> stores = GetThreadStores();
    for (std::string& path : m_selectedPaths) {
        // An item that cannot be read has every attribute, so it counts as a folder.
        const DWORD attributes =
            platform::GetFileAttributesW(wxString::FromUTF8(path).ToStdWstring().c_str());
        const bool isFolder = (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (isFolder) {
            if (path.back() != '/') {
                path += '/';
            }
            m_hasFolder = true;
        }
        // Goes on instead of leaving the loop: the store lookups can be spared once both answers
        // are known, but the remaining folders still need their slash and m_hasFolder.
        if (!stores || (with && without)) {
            continue;
        }
        const bool has = isFolder ? stores->HasFilesBelow(path) : stores->HasBackedUpVersions(path);
        (has ? with : without) = true;
    }
    m_backupState = allNoneSome(with, without);

    m_itemName.clear();
    if (m_selectedPaths.size() == 1) {
        // '/data/docs/' gives 'docs'. The root '/' gives an empty name, so RestoreTexts then uses
        // the texts without an item name.
        std::string path = m_selectedPaths.front();
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        m_itemName = path.substr(path.find_last_of('/') + 1);
    }
    return S_OK;
}

// The first text is the menu entry, the second its help text. An empty m_itemName, left by several
// items or the root, selects the general wording.
std::pair<std::wstring, std::wstring> ShellExt::RestoreTexts() const {
    const wxString product = Branding::GetText(1002);
    const wxString item = wxString::FromUTF8(m_itemName);
    auto text = [](std::uint32_t id) { return Branding::GetText(id).ToStdWstring(); };
    auto format = [&](std::uint32_t id) {
        return Branding::FormatString(id, {item, product}).ToStdWstring();
    };
    if (!m_itemName.empty()) {
        return m_hasFolder ? std::pair(text(1659), format(1660))
                           : std::pair(text(1661), format(1661));
    }
    return m_hasFolder ? std::pair(text(1665), text(1666)) : std::pair(text(1663), text(1664));
}

std::wstring ShellExt::AddText() const {
    return Branding::FormatString(20094, {Branding::GetText(1002)}).ToStdWstring();
}

// The result follows the context menu convention: the offset of the last inserted command plus
// one, or 0 when only separators were put in.
HRESULT ShellExt::QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT, UINT flags) {
    if ((flags & (CMF_DEFAULTONLY | CMF_NOVERBS)) != 0) {
        return S_OK;
    }
    // The address of a static in this module cannot equal that of another live object, so it marks
    // the entries as this module's own.
    const auto tag = reinterpret_cast<ULONG_PTR>(&g_menuTag);
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        if (GetMenuItemDataAt(menu, i) == tag) {
            return S_OK;  // another handler of this module put the commands there
        }
    }
    UINT at = index;
    // The separators are tagged too: without commands they still mark the handler's place.
    InsertMenuW(menu, at, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    // The tag goes on the position just filled, and only then does `at` move on; the other
    // insertions keep the same order.
    SetMenuItemDataAt(menu, static_cast<int>(at++), tag);
    HRESULT used = 0;
    // Under directory sign-on restores are the machine administrator user's; the service checks
    // the request again when asked.
    if (m_backupState != 0 && CurrentUserMayRestore(std::chrono::milliseconds(0))) {
        // Reached for a state of -1 too: one item with backed-up versions is enough to offer the
        // restore.
        InsertMenuW(menu, at, MF_BYPOSITION | MF_STRING, firstId + kRestoreCommand,
                    RestoreTexts().first.c_str());
        SetMenuItemDataAt(menu, static_cast<int>(at++), tag);
        used = kRestoreCommand + 1;
    }
    // Also offered when only some items are selected, so that the others can be added.
    if (m_selectionState != 1) {
        InsertMenuW(menu, at, MF_BYPOSITION | MF_STRING, firstId + kAddCommand, AddText().c_str());
        SetMenuItemDataAt(menu, static_cast<int>(at++), tag);
        used = kAddCommand + 1;
    }
    InsertMenuW(menu, at, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    SetMenuItemDataAt(menu, static_cast<int>(at), tag);
    return used;
}

HRESULT ShellExt::InvokeCommand(CMINVOKECOMMANDINFO* info) {
    if (info == nullptr) {
        return E_INVALIDARG;
    }
    const auto verb = reinterpret_cast<ULONG_PTR>(info->lpVerb);
    // lpVerb holds either a command offset in its low 16 bits or a pointer to a verb's name. Only
    // offsets are served here.
    if ((verb >> 16) != 0) {
        return E_INVALIDARG;  // a verb's text
    }
    if (verb == kAddCommand) {
        return AddToBackup();
    }
    if (verb == kRestoreCommand) {
        return OpenPreviousVersions();
    }
    return E_INVALIDARG;
}

// Stops at the first path that fails; those accepted before it stay added.
HRESULT ShellExt::AddToBackup() {
    if (m_selectedPaths.empty()) {
        return E_FAIL;
    }
    // The service adds each path for the user it hears the request from, and only what that
    // user may read; this handler waits a bounded time for each answer.
    constexpr std::chrono::seconds kAnswerWithin{10};
    // The limit applies to each path, so three items whose answers all come late can hold the
    // caller for nearly 30 seconds.
    for (const std::string& path : m_selectedPaths) {
        const auto result =
            AskService(brelloc::pipe::PipeMessage(brelloc::pipe::PipeMessageId::QM_ADD_TO_SELECTION,
                                                  wxString::FromUTF8(path)),
                       kAnswerWithin);
        // No answer at all and a non-zero result code are treated alike.
        if (!result || *result != 0) {
            return E_FAIL;
        }
    }
    return S_OK;
}

HRESULT ShellExt::OpenPreviousVersions() {
    // The backed-up versions are shown by the configuration program's namespace view, which
    // the file manager's process cannot host: started with an argument vector, one item each.
    const std::filesystem::path program = CompanionProgram("conf");
    if (program.empty() || m_selectedPaths.empty()) {
        return E_FAIL;
    }
    for (const std::string& path : m_selectedPaths) {
        std::string item = path;
        // Removes the slash Initialize put on folders, but leaves the root '/' whole.
        if (item.size() > 1 && item.back() == '/') {
            item.pop_back();
        }
        std::string bytes;
        // A name that cannot be converted or a start that fails ends the loop; programs already
        // started for earlier items keep running.
        if (!platform::wideToName(wxString::FromUTF8(item).ToStdWstring().c_str(), bytes) ||
            platform::startDetachedProcess({program.string(), "/versions", bytes}, nullptr) == 0) {
            return E_FAIL;
        }
    }
    return S_OK;
}

// Validation is answered before any text is built: S_OK for the two known offsets, S_FALSE for
// others. Any other request for an unknown offset is an error.
HRESULT ShellExt::GetCommandString(ULONG_PTR offset, UINT type, UINT*, char* text, UINT size) {
    if (offset != kRestoreCommand && offset != kAddCommand) {
        return type == GCS_VALIDATEA || type == GCS_VALIDATEW ? S_FALSE : E_INVALIDARG;
    }
    if (type == GCS_VALIDATEA || type == GCS_VALIDATEW) {
        return S_OK;
    }
    const wxString code = Branding::GetText(1004);
    const std::wstring verb =
        (code + (offset == kRestoreCommand ? "restore" : "addtoconfig")).ToStdWstring();
    const std::wstring help = offset == kRestoreCommand ? RestoreTexts().second : AddText();
    switch (type) {
        case GCS_VERBW:
            // For the wide types the host passes a wchar_t buffer through the char pointer, so it
            // is cast back, and `size` counts characters, not bytes.
            return CopyCommandText(verb, reinterpret_cast<wchar_t*>(text), size);
        case GCS_HELPTEXTW:
            return CopyCommandText(help, reinterpret_cast<wchar_t*>(text), size);
        case GCS_VERBA:
            return CopyCommandText(std::string(wxString(verb).utf8_string()), text, size);
        case GCS_HELPTEXTA:
            return CopyCommandText(std::string(wxString(help).utf8_string()), text, size);
        default:
            return S_OK;
    }
}

// Each kind of handler is asked separately. For a backed-up file that has changed, kChanged
// compares true with true and claims it, kBackedUp compares false with true and declines, and
// kWaiting has already declined.
HRESULT ShellExt::IsMemberOf(const wchar_t* path, DWORD) {
    if (path == nullptr || path[0] != L'/') {
        return S_FALSE;
    }
    const std::shared_ptr<ThreadStores> stores = GetThreadStores();
    if (!stores || stores->OverlaysOff()) {
        return S_FALSE;
    }
    const std::string name = wxString(path).utf8_string();
    if (stores->MarkBackedUp(name, m_kind)) {
        if (m_kind == kWaiting) {
            return S_FALSE;
        }
        const bool changed = stores->MarkChanged(name, m_kind);
        return (m_kind == kChanged) == changed ? S_OK : S_FALSE;
    }
    if (m_kind != kWaiting) {
        return S_FALSE;
    }
    // Selected and waiting for a first backup: files only (an unreadable name counts as one).
    const DWORD attributes = platform::GetFileAttributesW(path);
    // The invalid value has all bits set, the directory bit included, so it must be ruled out
    // first or an unreadable name would pass for a folder.
    if (attributes != platform::INVALID_FILE_ATTRIBUTES &&
        (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return S_FALSE;
    }
    return stores->IsSelected(name) ? S_OK : S_FALSE;
}

// If the path cannot be copied into the host's buffer, that result is returned and the index and
// flags stay unset. A negative index names an icon by resource id, here for example -2027 for
// kBackedUp, rather than by position.
HRESULT ShellExt::GetOverlayInfo(wchar_t* iconFile, int size, int* index, DWORD* flags) {
    if (iconFile == nullptr || index == nullptr || flags == nullptr || size <= 0) {
        return E_INVALIDARG;
    }
    const std::uint32_t icon = m_kind == kBackedUp ? 2027 : m_kind == kChanged ? 2026 : 2025;
    const std::wstring file = wxString(Branding::GetImageFile(icon).string()).ToStdWstring();
    const HRESULT copied = CopyCommandText(file, iconFile, static_cast<UINT>(size));
    if (copied != S_OK) {
        return copied;
    }
    *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    *index = -static_cast<int>(icon);
    return S_OK;
}

// In the shell's scale 0 is the highest priority and 100 the lowest, so 99 lets nearly any other
// handler's overlay win.
HRESULT ShellExt::GetPriority(int* priority) {
    if (priority == nullptr) {
        return E_INVALIDARG;
    }
    *priority = 99;
    return S_OK;
}

OverlayClassFactory::OverlayClassFactory(int kind) : m_kind(kind) {}

HRESULT OverlayClassFactory::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

// Aggregation is refused, and a failed allocation becomes an error code, because an exception must
// not cross a COM call.
HRESULT OverlayClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    auto* ext = new (std::nothrow) ShellExt(m_kind);
    if (ext == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Holds the object during QueryInterface. On success the caller's own reference remains after
    // the Release below.
    ext->AddRef();
    const HRESULT hr = ext->QueryInterface(iid, object);
    ext->Release();  // an unsupported interface leaves nothing alive
    return hr;
}

// Lock requests are accepted but not counted here.
HRESULT OverlayClassFactory::LockServer(BOOL) {
    return S_OK;
}

}  // namespace Shell
