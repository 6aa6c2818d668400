// brelloc-nautilus.so, the extension Files loads: it loads brellocshell.so in process as the
// other system's file manager does, and turns the module's objects into what Files shows. The
// emblem of a file is the first of the three overlay identifiers, in their priority order,
// whose IsMemberOf takes it (named after the overlay's icon file, which the package installs
// into the icon theme); the menu of the selected files holds the commands the context-menu
// handler inserts, with their verbs, texts and help texts. A command runs on a worker thread:
// "add to backup" waits for the service's answer.
//
// Files runs its own toolkit; this extension and the module link the toolkit's base part at
// most. Threads: Files calls the providers on its main thread.
#include <gio/gio.h>
#include <glib-object.h>
// The interface's header declares Files' three entry points without C linkage.
extern "C" {
#include <nautilus-extension.h>
}

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/menu.h"
#include "platform/sharedlibrary.h"
#include "platform/shellext.h"
#include "platform/wide.h"

using namespace platform;

namespace {

using AttachFunction = BOOL (*)();
using DetachFunction = void (*)();
using ClassIdFunction = BOOL (*)(int, CLSID*);

struct Overlay {
    IShellIconOverlayIdentifier* object = nullptr;
    std::string emblem;
    int priority = 0;
};

// What the extension holds of the module from Files' initialisation to its shutdown.
struct Loaded {
    SharedLibrary* module = nullptr;  // loaded for the process's life
    DetachFunction detach = nullptr;
    IClassFactory* menuFactory = nullptr;  // the context-menu handler's class object
    std::vector<Overlay> overlays;         // in priority order
};
Loaded g_loaded;

GType g_providerType = 0;

// The module beside this extension, else where the package puts the product's libraries.
SharedLibrary* loadModule() {
    std::vector<std::filesystem::path> candidates;
    const std::filesystem::path self =
        moduleFileOfAddress(reinterpret_cast<const void*>(&loadModule));
    if (!self.empty()) {
        candidates.push_back(self.parent_path() / "brellocshell.so");
    }
    candidates.emplace_back("/usr/lib/brelloc/brellocshell.so");
    for (const auto& candidate : candidates) {
        if (SharedLibrary* module = loadSharedLibrary(candidate.string())) {
            return module;
        }
    }
    return nullptr;
}

std::string utf8Of(const std::wstring& text) {
    std::string out;
    return wideToUtf8(text.c_str(), out) ? out : std::string();
}

// The emblem of an overlay: its icon file's name without the extension.
std::string emblemOf(IShellIconOverlayIdentifier* overlay) {
    std::array<wchar_t, 4096> file{};
    int index = 0;
    DWORD flags = 0;
    if (overlay->GetOverlayInfo(file.data(), static_cast<int>(file.size()), &index, &flags) !=
            S_OK ||
        (flags & ISIOI_ICONFILE) == 0) {
        return {};
    }
    return std::filesystem::path(utf8Of(file.data())).stem().string();
}

void loadOverlays(const ClassIdFunction classId, const DllGetClassObjectFunction getClassObject) {
    for (int kind = 0; kind < 3; ++kind) {
        CLSID id{};
        IClassFactory* factory = nullptr;
        if (classId(kind, &id) == 0 ||
            getClassObject(id, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
            continue;
        }
        Overlay overlay;
        if (factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier,
                                    reinterpret_cast<void**>(&overlay.object)) == S_OK) {
            overlay.object->GetPriority(&overlay.priority);
            overlay.emblem = emblemOf(overlay.object);
            g_loaded.overlays.push_back(overlay);
        }
        // The handler of the items' menu is the same class, under the first overlay's id.
        if (g_loaded.menuFactory == nullptr) {
            g_loaded.menuFactory = factory;
        } else {
            factory->Release();
        }
    }
    std::stable_sort(g_loaded.overlays.begin(), g_loaded.overlays.end(),
                     [](const Overlay& a, const Overlay& b) { return a.priority < b.priority; });
}

void unloadAll() {
    for (Overlay& overlay : g_loaded.overlays) {
        overlay.object->Release();
    }
    g_loaded.overlays.clear();
    if (g_loaded.menuFactory != nullptr) {
        g_loaded.menuFactory->Release();
        g_loaded.menuFactory = nullptr;
    }
    if (g_loaded.detach != nullptr) {
        g_loaded.detach();
        g_loaded.detach = nullptr;
    }
    g_loaded.module = nullptr;
}

// The local path of a file Files shows, as the module's wide name; empty for another scheme.
std::wstring widePathOf(NautilusFileInfo* file) {
    GFile* location = nautilus_file_info_get_location(file);
    if (location == nullptr) {
        return {};
    }
    char* path = g_file_get_path(location);
    g_object_unref(location);
    std::wstring wide;
    if (path != nullptr) {
        wide = nameToWide(path);
        g_free(path);
    }
    return wide;
}

NautilusOperationResult updateFileInfo(NautilusInfoProvider*, NautilusFileInfo* file, GClosure*,
                                       NautilusOperationHandle**) {
    const std::wstring path = widePathOf(file);
    if (path.empty()) {
        return NAUTILUS_OPERATION_COMPLETE;
    }
    for (const Overlay& overlay : g_loaded.overlays) {
        if (!overlay.emblem.empty() && overlay.object->IsMemberOf(path.c_str(), 0) == S_OK) {
            nautilus_file_info_add_emblem(file, overlay.emblem.c_str());
            break;  // one mark a file, the first in priority order
        }
    }
    return NAUTILUS_OPERATION_COMPLETE;
}

std::string commandString(IContextMenu* menu, UINT offset, UINT type) {
    std::array<char, 1024> text{};
    if (FAILED(menu->GetCommandString(offset, type, nullptr, text.data(),
                                      static_cast<UINT>(text.size())))) {
        return {};
    }
    return text.data();
}

void releaseMenu(gpointer menu) {
    static_cast<IContextMenu*>(menu)->Release();
}

// The command runs on a worker: it may wait for the service.
void invokeOnWorker(GTask*, gpointer, gpointer data, GCancellable*) {
    auto* item = static_cast<NautilusMenuItem*>(data);
    auto* menu = static_cast<IContextMenu*>(g_object_get_data(G_OBJECT(item), "brelloc-menu"));
    const UINT offset = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "brelloc-offset"));
    CMINVOKECOMMANDINFO info;
    info.lpVerb = MAKEINTRESOURCEA(offset);
    if (menu != nullptr && FAILED(menu->InvokeCommand(&info))) {
        g_warning("The backup command of this menu failed");
    }
}

void onActivate(NautilusMenuItem* item, gpointer) {
    // The task holds the item, and with it the handler, until the command has run.
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, g_object_ref(item), g_object_unref);
    g_task_run_in_thread(task, [](GTask* t, gpointer source, gpointer data, GCancellable* c) {
        invokeOnWorker(t, source, data, c);
    });
    g_object_unref(task);
}

GList* getFileItems(NautilusMenuProvider*, GList* files) {
    if (g_loaded.menuFactory == nullptr) {
        return nullptr;
    }
    std::vector<std::wstring> paths;
    for (GList* at = files; at != nullptr; at = at->next) {
        std::wstring path = widePathOf(NAUTILUS_FILE_INFO(at->data));
        if (!path.empty()) {
            paths.push_back(std::move(path));
        }
    }
    if (paths.empty()) {
        return nullptr;
    }
    IShellExtInit* init = nullptr;
    if (g_loaded.menuFactory->CreateInstance(nullptr, IID_IShellExtInit,
                                             reinterpret_cast<void**>(&init)) != S_OK) {
        return nullptr;
    }
    PathDataObject list(std::move(paths));
    IContextMenu* menu = nullptr;
    if (init->Initialize(nullptr, &list, nullptr) != S_OK ||
        init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)) != S_OK) {
        init->Release();
        return nullptr;
    }
    init->Release();
    GList* items = nullptr;
    HMENU popup = CreatePopupMenu();
    if (SUCCEEDED(menu->QueryContextMenu(popup, 0, 0, 0x7fff, CMF_NORMAL))) {
        for (int i = 0; i < GetMenuItemCount(popup); ++i) {
            const int id = GetMenuItemIdAt(popup, i);
            if (id < 0) {
                continue;  // Files draws its own separators
            }
            const UINT offset = static_cast<UINT>(id);
            const std::string verb = commandString(menu, offset, GCS_VERBA);
            const std::string name = "BrellocNautilus::" + verb;
            const std::string label = utf8Of(GetMenuItemTextAt(popup, i));
            const std::string help = commandString(menu, offset, GCS_HELPTEXTA);
            NautilusMenuItem* item =
                nautilus_menu_item_new(name.c_str(), label.c_str(), help.c_str(), nullptr);
            menu->AddRef();
            g_object_set_data_full(G_OBJECT(item), "brelloc-menu", menu, releaseMenu);
            g_object_set_data(G_OBJECT(item), "brelloc-offset", GUINT_TO_POINTER(offset));
            g_signal_connect(item, "activate", G_CALLBACK(onActivate), nullptr);
            items = g_list_append(items, item);
        }
    }
    DestroyMenu(popup);
    menu->Release();
    return items;
}

GList* getBackgroundItems(NautilusMenuProvider*, NautilusFileInfo*) {
    return nullptr;
}

void initInfoProvider(gpointer iface, gpointer) {
    static_cast<NautilusInfoProviderInterface*>(iface)->update_file_info = updateFileInfo;
}

void initMenuProvider(gpointer iface, gpointer) {
    auto* menu = static_cast<NautilusMenuProviderInterface*>(iface);
    menu->get_file_items = getFileItems;
    menu->get_background_items = getBackgroundItems;
}

void registerProviderType(GTypeModule* typeModule) {
    static const GTypeInfo info = {
        sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
        sizeof(GObject),      0,       nullptr, nullptr};
    g_providerType = g_type_module_register_type(
        typeModule, G_TYPE_OBJECT, "BrellocNautilusProvider", &info, static_cast<GTypeFlags>(0));
    static const GInterfaceInfo infoProvider = {initInfoProvider, nullptr, nullptr};
    g_type_module_add_interface(typeModule, g_providerType, NAUTILUS_TYPE_INFO_PROVIDER,
                                &infoProvider);
    static const GInterfaceInfo menuProvider = {initMenuProvider, nullptr, nullptr};
    g_type_module_add_interface(typeModule, g_providerType, NAUTILUS_TYPE_MENU_PROVIDER,
                                &menuProvider);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* typeModule) {
    registerProviderType(typeModule);
    g_loaded.module = loadModule();
    if (g_loaded.module == nullptr) {
        return;
    }
    AttachFunction attach = nullptr;
    DetachFunction detach = nullptr;
    ClassIdFunction classId = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    bindSharedLibraryCall(g_loaded.module, attach, "ShellModuleAttach");
    bindSharedLibraryCall(g_loaded.module, detach, "ShellModuleDetach");
    bindSharedLibraryCall(g_loaded.module, classId, "ShellOverlayClassId");
    bindSharedLibraryCall(g_loaded.module, getClassObject, "DllGetClassObject");
    // The module decides from its host's name whether it serves here.
    if (attach == nullptr || detach == nullptr || classId == nullptr || getClassObject == nullptr ||
        attach() == 0) {
        g_loaded.module = nullptr;
        return;
    }
    g_loaded.detach = detach;
    loadOverlays(classId, getClassObject);
}

__attribute__((visibility("default"))) void nautilus_module_shutdown() {
    unloadAll();
}

__attribute__((visibility("default"))) void nautilus_module_list_types(const GType** types,
                                                                       int* count) {
    static GType list[1];
    list[0] = g_providerType;
    *types = list;
    *count = 1;
}

}  // extern "C"
