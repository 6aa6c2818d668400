/*
 * Supplies shell icons as freedesktop theme icon names rather than image data. CreateNamespaceIcon
 * settles the name for a file up front through FileTypeIconName, which asks GIO and remembers the
 * answer per extension in a process-wide cache guarded by a mutex. The resulting COM object is
 * immutable apart from its reference count, and GetIconLocation hands out either that stored name
 * or a fixed one chosen by kind.
 */
#include "shell/namespace_icons.h"

#include <gio/gio.h>

#include <mutex>
#include <new>
#include <unordered_map>

#include "shell/module.h"
#include "shell/namespace_store.h"

namespace Shell {

using namespace platform;

namespace {

struct IconCache {
    std::mutex lock;
    std::unordered_map<std::u16string, std::string> byExtension;
};
IconCache& iconCache() {
    // Allocated once and never deleted, so no static destructor can pull the map or mutex from
    // under a running lookup.
    static auto* cache = new IconCache;  // host threads may ask while the module detaches
    return *cache;
}

class NamespaceIcon final : private ModuleObject, public IExtractIconW {
public:
    NamespaceIcon(NamespaceIconKind kind, std::string file)
        : m_kind(kind), m_file(std::move(file)) {
        // The creator's reference is taken here; CreateNamespaceIcon adds none of its own.
        AddReference();
    }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IExtractIconW)) {
            *object = static_cast<IExtractIconW*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return AddReference(); }
    ULONG Release() override { return ReleaseReference(); }

    HRESULT GetIconLocation(UINT flags, char16_t* iconFile, UINT size, int* index,
                            UINT* outFlags) override {
        if (index == nullptr) {
            return E_POINTER;
        }
        if (outFlags != nullptr) {
            *outFlags = GIL_PERCLASS;
        }
        std::string name;
        switch (m_kind) {
            case NamespaceIconKind::time:
                name = "x-office-calendar";
                break;
            case NamespaceIconKind::drive:
                name = "drive-harddisk";
                break;
            case NamespaceIconKind::share:
                name = "folder-remote";
                break;
            case NamespaceIconKind::folder:
                name = (flags & GIL_OPENICON) != 0 ? "folder-open" : "folder";
                break;
            case NamespaceIconKind::file:
                name = m_file;
                break;
        }
        // Reached for a file whose name has no dot, since FileTypeIconName then gives an empty
        // string; the caller gets a failure instead of a blank icon name.
        if (name.empty()) {
            return E_FAIL;
        }
        if (iconFile != nullptr && size > 0) {
            const std::u16string text = Utf16Of(name);
            // One unit is kept for the terminator, so a long name is cut silently: with size 5,
            // "folder" comes back as "fold".
            const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
            text.copy(iconFile, length);
            iconFile[length] = 0;
        }
        *index = 0;
        return S_OK;
    }
    // S_FALSE tells the caller to load the icon itself from the name that GetIconLocation
    // returned.
    HRESULT Extract(const char16_t*, UINT, void**, void**, UINT) override { return S_FALSE; }

private:
    const NamespaceIconKind m_kind;
    const std::string m_file;
};

}  // namespace

std::string FileTypeIconName(const std::u16string& fileName) {
    const std::size_t dot = fileName.rfind(u'.');
    if (dot == std::u16string::npos) {
        return {};
    }
    // The key keeps its dot and its case: "a.tar.gz" gives ".gz", and ".PDF" and ".pdf" are
    // separate entries.
    const std::u16string extension = fileName.substr(dot);
    IconCache& cache = iconCache();
    // Held through the GIO lookup as well, so two threads cannot resolve the same extension at
    // once.
    std::lock_guard<std::mutex> hold(cache.lock);
    const auto found = cache.byExtension.find(extension);
    if (found != cache.byExtension.end()) {
        return found->second;
    }
    // By the name alone: shared-mime-info's globs, no file read.
    std::string name;
    gboolean uncertain = FALSE;
    // The stem is replaced by "file", so the guess depends on nothing but the extension, as the
    // cache key requires.
    gchar* type = g_content_type_guess(Utf8Of(u"file" + extension).c_str(), nullptr, 0, &uncertain);
    if (type != nullptr) {
        if (GIcon* icon = g_content_type_get_icon(type); icon != nullptr) {
            if (G_IS_THEMED_ICON(icon)) {
                const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
                if (names != nullptr && names[0] != nullptr) {
                    // Copied before the unref below, because the icon owns the names array.
                    name = names[0];
                }
            }
            g_object_unref(icon);
        }
    }
    g_free(type);
    if (name.empty()) {
        // The fallback is cached too, so an unresolved extension is not looked up again.
        name = "text-x-generic";
    }
    cache.byExtension.emplace(extension, name);
    return name;
}

IExtractIconW* CreateNamespaceIcon(NamespaceIconKind kind, const std::u16string& fileName) {
    const std::string file = kind == NamespaceIconKind::file ? FileTypeIconName(fileName) : "";
    // Gives null if the object cannot be allocated; otherwise the caller must Release it.
    return new (std::nothrow) NamespaceIcon(kind, file);
}

}  // namespace Shell
