/*
 * Answers the file manager's questions about one kind of mark per object. A class factory made for
 * a kind creates objects of that same kind, and each object weighs its kind against what the
 * calling thread's stores say about a path. Factories and objects delete themselves at the last
 * Release and hold a module reference from constructor to destructor.
 */
#include "shell/overlay.h"

#include <wx/string.h>

#include <new>
#include <string>

#include "service/branding/branding.h"
#include "shell/module.h"
#include "shell/thread_stores.h"

namespace Shell {

using namespace platform;

ShellExt::ShellExt(int kind) : m_kind(kind) {
    AddModuleReference();
}

ShellExt::~ShellExt() {
    ReleaseModuleReference();
}

HRESULT ShellExt::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IShellIconOverlayIdentifier)) {
        return E_NOINTERFACE;
    }
    *object = static_cast<IShellIconOverlayIdentifier*>(this);
    AddRef();
    return S_OK;
}

ULONG ShellExt::AddRef() {
    return ++m_refs;
}

ULONG ShellExt::Release() {
    // The atomic decrement's own result decides, so one caller alone sees 0. After the delete no
    // member may be read, hence the local copy.
    const ULONG left = --m_refs;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT ShellExt::IsMemberOf(const wchar_t* path, DWORD) {
    if (path == nullptr || path[0] != L'/') {
        return S_FALSE;
    }
    const std::shared_ptr<ThreadStores> stores = GetThreadStores();
    if (!stores) {
        return S_FALSE;
    }
    const std::string name = wxString(path).utf8_string();
    if (stores->HasBackedUpVersions(name)) {
        // Ruled out first: in the comparison below this kind would act like kBackedUp and mark
        // unchanged files.
        if (m_kind == kWaiting) {
            return S_FALSE;
        }
        const bool changed = stores->IsFileChanged(name);
        // For an unchanged file kBackedUp gives S_OK and kChanged S_FALSE; for a changed one the
        // two swap.
        return (m_kind == kChanged) == changed ? S_OK : S_FALSE;
    }
    // Files selected and waiting for their first backup need the selection, which this
    // module does not read yet: no mark rather than a wrong one.
    return S_FALSE;
}

HRESULT ShellExt::GetOverlayInfo(wchar_t* iconFile, int size, int* index, DWORD* flags) {
    if (iconFile == nullptr || index == nullptr || flags == nullptr || size <= 0) {
        return E_INVALIDARG;
    }
    const std::uint32_t icon = m_kind == kBackedUp ? 2027 : m_kind == kChanged ? 2026 : 2025;
    const std::wstring file = wxString(Branding::GetImageFile(icon).string()).ToStdWstring();
    // Strictly less leaves room for the terminator: a size of 10 takes 9 characters. A longer name
    // is cut to 9 and ended, and the error returns before flags and index are set.
    const bool fits = file.size() < static_cast<std::size_t>(size);
    const std::size_t count = fits ? file.size() : static_cast<std::size_t>(size) - 1;
    file.copy(iconFile, count);
    iconFile[count] = L'\0';
    if (!fits) {
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    *index = -static_cast<int>(icon);
    return S_OK;
}

// The same value for each kind, so a stable sort by priority keeps the order of loading.
HRESULT ShellExt::GetPriority(int* priority) {
    if (priority == nullptr) {
        return E_INVALIDARG;
    }
    *priority = 99;
    return S_OK;
}

OverlayClassFactory::OverlayClassFactory(int kind) : m_kind(kind) {
    AddModuleReference();
}

OverlayClassFactory::~OverlayClassFactory() {
    ReleaseModuleReference();
}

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

ULONG OverlayClassFactory::AddRef() {
    return ++m_refs;
}

ULONG OverlayClassFactory::Release() {
    const ULONG left = --m_refs;
    if (left == 0) {
        delete this;
    }
    return left;
}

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
    // A new object starts at 0 references. On success the count runs 1, 2, 1 and the caller owns
    // the last one; on an unsupported interface it runs 1, 0 and Release deletes the object.
    ext->AddRef();
    const HRESULT hr = ext->QueryInterface(iid, object);
    ext->Release();  // an unsupported interface leaves nothing alive
    return hr;
}

HRESULT OverlayClassFactory::LockServer(BOOL) {
    return S_OK;
}

}  // namespace Shell
