// The namespace folder: the backed-up tree as a folder a host browses. Five levels:
//
//   MachineRoot  every point in time a backup was taken (TimeItems)
//   FSRoot       the roots holding files at one point in time ("/", "//host/share")
//   Folder       one folder at one point in time: its subfolders, then its files
//   File         the backed-up versions of one file, newest first (deletions left out)
//   BackupSet    the files of one backup set
//
// The namespace class creates an FSRoot folder at the point in time -1 (all versions); the other
// levels are reached by binding to items. Every listing comes from the manifest copy through a
// NamespaceStore, which the folder shares with every child it binds to; the store serialises the
// look-ups, and each folder fills its own caches under its own lock, so any host thread may call.
//
// Columns (the same in every level): 0 name, 1 backup time, 2 size, 3 date modified, 4 date
// created, 5 attributes; 0 to 3 shown by default. Dates are the local date and time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shellfolder.h"
#include "shell/module.h"
#include "shell/namespace_item.h"
#include "shell/namespace_store.h"
#include "shell/simple_map.h"

namespace Shell {

enum class NamespaceLevel : int {
    MachineRoot = 0,
    FSRoot = 1,
    Folder = 2,
    File = 3,
    BackupSet = 4
};

// The folder's own interface: the store it reads, for a holder of the folder interface.
struct IBrellocShellFolder : platform::IUnknown {
    // The folder's store (the caller's own reference); E_INVALIDARG for null, E_FAIL without.
    virtual platform::HRESULT GetManifest(std::shared_ptr<NamespaceStore>* store) = 0;

protected:
    ~IBrellocShellFolder() = default;
};
inline constexpr platform::IID IID_IBrellocShellFolder = {
    0xB25D16E4, 0x7340, 0x460D, {0x81, 0x37, 0x0B, 0xDC, 0xC8, 0x20, 0xF4, 0x83}};

// Where a folder stands: what binding reached.
struct NamespacePlace {
    NamespaceLevel level = NamespaceLevel::FSRoot;
    std::int64_t time = -1;
    std::u16string path;  // empty at the roots
    std::int32_t setId = -1;
};

class NamespaceFolder final : private ModuleObject,
                              public platform::IShellFolder2,
                              public platform::IPersistFolder2,
                              public IBrellocShellFolder {
public:
    // The root: FSRoot, all versions, no path.
    explicit NamespaceFolder(std::shared_ptr<NamespaceStore> store);
    NamespaceFolder(std::shared_ptr<NamespaceStore> store, const NamespacePlace& place);
    ~NamespaceFolder() override;
    NamespaceFolder(const NamespaceFolder&) = delete;
    NamespaceFolder& operator=(const NamespaceFolder&) = delete;

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    platform::ULONG AddRef() override { return AddReference(); }
    platform::ULONG Release() override { return ReleaseReference(); }

    // IShellFolder
    platform::HRESULT ParseDisplayName(void* window, void* bindContext, const char16_t* name,
                                       platform::ULONG* eaten, platform::ITEMIDLIST** items,
                                       platform::ULONG* attributes) override;
    platform::HRESULT EnumObjects(void* window, platform::DWORD flags,
                                  platform::IEnumIDList** enumerator) override;
    platform::HRESULT BindToObject(const platform::ITEMIDLIST* items, void* bindContext,
                                   platform::REFIID iid, void** object) override;
    platform::HRESULT BindToStorage(const platform::ITEMIDLIST* items, void* bindContext,
                                    platform::REFIID iid, void** object) override;
    platform::HRESULT CompareIDs(platform::LPARAM how, const platform::ITEMIDLIST* first,
                                 const platform::ITEMIDLIST* second) override;
    platform::HRESULT CreateViewObject(void* owner, platform::REFIID iid, void** object) override;
    platform::HRESULT GetAttributesOf(platform::UINT count, const platform::ITEMIDLIST** items,
                                      platform::DWORD* inOut) override;
    platform::HRESULT GetUIObjectOf(void* owner, platform::UINT count,
                                    const platform::ITEMIDLIST** items, platform::REFIID iid,
                                    platform::UINT* reserved, void** object) override;
    platform::HRESULT GetDisplayNameOf(const platform::ITEMIDLIST* item, platform::DWORD flags,
                                       platform::STRRET* name) override;
    platform::HRESULT SetNameOf(void* window, const platform::ITEMIDLIST* item,
                                const char16_t* name, platform::DWORD flags,
                                platform::ITEMIDLIST** renamed) override;
    // IShellFolder2
    platform::HRESULT GetDefaultSearchGUID(platform::GUID* id) override;
    platform::HRESULT EnumSearches(platform::IEnumExtraSearch** searches) override;
    platform::HRESULT GetDefaultColumn(platform::DWORD reserved, platform::ULONG* sort,
                                       platform::ULONG* display) override;
    platform::HRESULT GetDefaultColumnState(platform::UINT column, platform::DWORD* flags) override;
    platform::HRESULT GetDetailsEx(const platform::ITEMIDLIST* item,
                                   const platform::SHCOLUMNID* property,
                                   platform::PROPVARIANT* value) override;
    platform::HRESULT GetDetailsOf(const platform::ITEMIDLIST* item, platform::UINT column,
                                   platform::SHELLDETAILS* details) override;
    platform::HRESULT MapColumnToSCID(platform::UINT column,
                                      platform::SHCOLUMNID* property) override;
    // IPersistFolder2
    platform::HRESULT GetClassID(platform::CLSID* id) override;
    platform::HRESULT Initialize(const platform::ITEMIDLIST* list) override;
    platform::HRESULT GetCurFolder(platform::ITEMIDLIST** list) override;
    // IBrellocShellFolder
    platform::HRESULT GetManifest(std::shared_ptr<NamespaceStore>* store) override;

    const NamespacePlace& Place() const { return m_place; }
    std::int64_t MapTime() const { return m_mapTime; }

    // The caches, each filled on first use under the folder's lock and then kept.
    std::vector<std::int64_t> BackupTimes();
    std::vector<std::u16string> ChildFolders();
    std::vector<std::pair<std::u16string, NamespaceFileFields>> ChildFiles();
    std::vector<NamespaceFileFields> FileVersions();
    // The name of this File folder's file: its own item's, else the path's last component.
    std::u16string FileName();
    // An FSRoot folder's backup sets, from the listing of its point in time (none without a
    // hosting program that fetches listings); the listing's wait is bounded.
    std::map<std::int32_t, BackupSetEntry> BackupSets();
    // A BackupSet folder's files with their versions at the listing's time; false when the
    // listing cannot be had.
    bool SetFiles(std::vector<std::pair<std::u16string, NamespaceFileFields>>& files);

private:
    platform::HRESULT Details(const platform::ITEMIDLIST* item, int column,
                              platform::PROPVARIANT* value, std::u16string* text);

    std::shared_ptr<NamespaceStore> m_store;
    NamespacePlace m_place;
    std::int64_t m_mapTime = -1;
    platform::ITEMIDLIST* m_idList = nullptr;

    std::mutex m_cacheLock;
    bool m_haveTimes = false, m_haveFolders = false, m_haveFiles = false, m_haveVersions = false,
         m_haveSets = false;
    std::map<std::int32_t, BackupSetEntry> m_backupSets;
    std::vector<std::int64_t> m_backupTimes;
    std::vector<std::u16string> m_childFolders;
    std::vector<std::pair<std::u16string, NamespaceFileFields>> m_files;
    std::vector<NamespaceFileFields> m_versions;
};

// The namespace class: a root folder over `store` (the default manifest copy when null),
// queried for `iid`; E_FAIL when no manifest can be read.
platform::HRESULT CreateNamespaceRoot(std::shared_ptr<NamespaceStore> store, platform::REFIID iid,
                                      void** object);

// The namespace class id (the brand's; all zero when it has none).
platform::CLSID NamespaceClsid();
// The namespace class's factory, queried for `iid`.
platform::HRESULT CreateNamespaceClassFactory(platform::REFIID iid, void** object);

// The pure parts, for the folder and its tests.
// CompareIDs' result for -1, 0 or 1.
platform::HRESULT CompareResult(int order);
// Natural order of names: digit runs by value, letters without regard to ASCII case.
int CompareNamesLogical(const std::u16string& a, const std::u16string& b);
// Unix seconds as a file time (100 ns since 1601) and as a day count since 1899-12-30.
std::uint64_t UnixToFileTime(std::int64_t seconds);
double UnixToVariantDate(std::int64_t seconds);
// The local date and time of `seconds` in the locale's formats; empty for 0 and -1.
std::pair<std::u16string, std::u16string> LocalDateAndTime(std::int64_t seconds);
// The two with a space between them.
std::u16string FormatLocalTime(std::int64_t seconds);
// Branding text `id` as a template filled with `inserts` (%1, %2, ...).
std::u16string BrandedFormat(std::uint32_t id, const std::vector<std::u16string>& inserts);
// "12.3 KB"-style sizes and the letters of the attribute bits that are set ("RHSA...").
std::u16string FormatByteSize(std::int64_t bytes);
std::u16string FormatAttributeNames(std::uint32_t attributes);

}  // namespace Shell
