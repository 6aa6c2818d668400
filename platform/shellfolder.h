// The folder interfaces a host uses to browse a folder that is not on disk: item identifier
// lists (byte records, each item led by its 16-bit size, a zero size ends the list), the folder
// (enumerate, bind to a child, compare, describe, columns and details), its enumerators, its
// place in the host's tree, and the icon extractor of its items. Names are UTF-16 text.
//
// Thread safety: the list functions may be called from any thread; each object says what it
// allows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com.h"
#include "platform/menu.h"

namespace platform {

using LPARAM = std::intptr_t;
using WPARAM = std::uintptr_t;

// ---- item identifier lists -------------------------------------------------------------------
// A list is a sequence of items, each starting with its total size (16 bits, little-endian),
// ended by two zero bytes. Lists handed out come from the task allocator.
using ITEMIDLIST = std::uint8_t;

// Bytes of the list, its terminator included (2 for an empty list); 0 for null.
std::size_t ILGetSize(const ITEMIDLIST* list);
// The item after the first; null at the end (or for null).
const ITEMIDLIST* ILNext(const ITEMIDLIST* list);
bool ILIsEmpty(const ITEMIDLIST* list);
ITEMIDLIST* ILClone(const ITEMIDLIST* list);
// The first item alone, as a one-item list.
ITEMIDLIST* ILCloneFirst(const ITEMIDLIST* list);
// `first` followed by `second` (either may be null); null when no memory is left.
ITEMIDLIST* ILCombine(const ITEMIDLIST* first, const ITEMIDLIST* second);
// The last item of the list (the list itself when it has one item); null for an empty one.
const ITEMIDLIST* ILFindLastID(const ITEMIDLIST* list);
void ILFree(ITEMIDLIST* list);

// ---- texts, values and details ---------------------------------------------------------------
inline constexpr UINT STRRET_WSTR = 0;
struct STRRET {
    UINT uType = STRRET_WSTR;
    char16_t* pOleStr = nullptr;  // task allocator; the caller frees it
};
// Text from the task allocator; null when no memory is left.
char16_t* CoTaskMemDupString(const char16_t* text);

inline constexpr int LVCFMT_LEFT = 0;
inline constexpr int LVCFMT_RIGHT = 1;
struct SHELLDETAILS {
    int fmt = LVCFMT_LEFT;
    int cxChar = 0;
    STRRET str;
};

struct SHCOLUMNID {
    GUID fmtid;
    DWORD pid;
};

using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_FILETIME = 64;
// A value of one property; a VT_BSTR text belongs to the value (PropVariantClear frees it).
struct PROPVARIANT {
    VARTYPE vt = VT_EMPTY;
    union {
        char16_t* bstrVal;
        std::uint32_t ulVal;
        std::uint64_t uhVal;  // also a VT_FILETIME: 100 ns units since 1601-01-01 UTC
        double date;          // days since 1899-12-30
    };
    PROPVARIANT() : uhVal(0) {}
};
void PropVariantClear(PROPVARIANT* value);

// ---- the interfaces --------------------------------------------------------------------------
// EnumObjects' flags.
inline constexpr DWORD SHCONTF_FOLDERS = 0x20;
inline constexpr DWORD SHCONTF_NONFOLDERS = 0x40;
// GetDisplayNameOf's flags.
inline constexpr DWORD SHGDN_NORMAL = 0;
inline constexpr DWORD SHGDN_INFOLDER = 0x1;
inline constexpr DWORD SHGDN_FOREDITING = 0x1000;
inline constexpr DWORD SHGDN_FORADDRESSBAR = 0x4000;
inline constexpr DWORD SHGDN_FORPARSING = 0x8000;
// GetAttributesOf's bits.
inline constexpr DWORD SFGAO_ISSLOW = 0x00004000;
inline constexpr DWORD SFGAO_NONENUMERATED = 0x00100000;
inline constexpr DWORD SFGAO_FOLDER = 0x20000000;
inline constexpr DWORD SFGAO_HASSUBFOLDER = 0x80000000;
// CompareIDs' flags, above a column number.
inline constexpr LPARAM SHCIDS_ALLFIELDS = 0x80000000;
inline constexpr LPARAM SHCIDS_CANONICALONLY = 0x10000000;
// GetDefaultColumnState's bits.
inline constexpr DWORD SHCOLSTATE_TYPE_STR = 0x1;
inline constexpr DWORD SHCOLSTATE_ONBYDEFAULT = 0x10;
// GetIconLocation's flags.
inline constexpr UINT GIL_OPENICON = 0x1;
inline constexpr UINT GIL_PERCLASS = 0x4;

// What a folder's view asks of the folder's view callback: its first view mode (the int at
// lParam), its first sort (the direction, -1 descending, at wParam, the column at lParam).
inline constexpr UINT SFVM_DEFVIEWMODE = 27;
inline constexpr UINT SFVM_GETSORTDEFAULTS = 53;
inline constexpr int FVM_DETAILS = 4;

struct IShellFolderViewCB : IUnknown {
    virtual HRESULT MessageSFVCB(UINT message, WPARAM wParam, LPARAM lParam) = 0;

protected:
    ~IShellFolderViewCB() = default;
};

struct IEnumIDList : IUnknown {
    virtual HRESULT Next(ULONG count, ITEMIDLIST** items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumIDList** copy) = 0;

protected:
    ~IEnumIDList() = default;
};

struct IShellFolder : IUnknown {
    virtual HRESULT ParseDisplayName(void* window, void* bindContext, const char16_t* name,
                                     ULONG* eaten, ITEMIDLIST** items, ULONG* attributes) = 0;
    virtual HRESULT EnumObjects(void* window, DWORD flags, IEnumIDList** enumerator) = 0;
    virtual HRESULT BindToObject(const ITEMIDLIST* items, void* bindContext, REFIID iid,
                                 void** object) = 0;
    virtual HRESULT BindToStorage(const ITEMIDLIST* items, void* bindContext, REFIID iid,
                                  void** object) = 0;
    // A success code whose low 16 bits hold -1, 0 or 1.
    virtual HRESULT CompareIDs(LPARAM how, const ITEMIDLIST* first, const ITEMIDLIST* second) = 0;
    virtual HRESULT CreateViewObject(void* owner, REFIID iid, void** object) = 0;
    virtual HRESULT GetAttributesOf(UINT count, const ITEMIDLIST** items, DWORD* inOut) = 0;
    virtual HRESULT GetUIObjectOf(void* owner, UINT count, const ITEMIDLIST** items, REFIID iid,
                                  UINT* reserved, void** object) = 0;
    virtual HRESULT GetDisplayNameOf(const ITEMIDLIST* item, DWORD flags, STRRET* name) = 0;
    virtual HRESULT SetNameOf(void* window, const ITEMIDLIST* item, const char16_t* name,
                              DWORD flags, ITEMIDLIST** renamed) = 0;

protected:
    ~IShellFolder() = default;
};

struct IEnumExtraSearch;

struct IShellFolder2 : IShellFolder {
    virtual HRESULT GetDefaultSearchGUID(GUID* id) = 0;
    virtual HRESULT EnumSearches(IEnumExtraSearch** searches) = 0;
    virtual HRESULT GetDefaultColumn(DWORD reserved, ULONG* sort, ULONG* display) = 0;
    virtual HRESULT GetDefaultColumnState(UINT column, DWORD* flags) = 0;
    virtual HRESULT GetDetailsEx(const ITEMIDLIST* item, const SHCOLUMNID* property,
                                 PROPVARIANT* value) = 0;
    // A null item asks for the column's header.
    virtual HRESULT GetDetailsOf(const ITEMIDLIST* item, UINT column, SHELLDETAILS* details) = 0;
    virtual HRESULT MapColumnToSCID(UINT column, SHCOLUMNID* property) = 0;

protected:
    ~IShellFolder2() = default;
};

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* id) = 0;

protected:
    ~IPersist() = default;
};
struct IPersistFolder : IPersist {
    // The folder's own absolute list in the host's tree.
    virtual HRESULT Initialize(const ITEMIDLIST* list) = 0;

protected:
    ~IPersistFolder() = default;
};
struct IPersistFolder2 : IPersistFolder {
    virtual HRESULT GetCurFolder(ITEMIDLIST** list) = 0;

protected:
    ~IPersistFolder2() = default;
};

// Where an item's icon is: here an icon-theme name (index 0) the host draws.
struct IExtractIconW : IUnknown {
    virtual HRESULT GetIconLocation(UINT flags, char16_t* iconFile, UINT size, int* index,
                                    UINT* outFlags) = 0;
    // S_FALSE: the host extracts the icon itself from the location.
    virtual HRESULT Extract(const char16_t* iconFile, UINT index, void** large, void** small,
                            UINT sizes) = 0;

protected:
    ~IExtractIconW() = default;
};

inline constexpr IID IID_IShellFolderViewCB = {
    0x2047E320, 0xF2A9, 0x11CE, {0xAE, 0x65, 0x08, 0x00, 0x2B, 0x2E, 0x12, 0x62}};
inline constexpr IID IID_IEnumIDList = {
    0x000214F2, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IShellFolder = {
    0x000214E6, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IShellFolder2 = {
    0x93F2F68C, 0x1D1B, 0x11D3, {0xA3, 0x0E, 0x00, 0xC0, 0x4F, 0x79, 0xAB, 0xD1}};
inline constexpr IID IID_IPersist = {
    0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersistFolder = {
    0x000214EA, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersistFolder2 = {
    0x1AC3D9F0, 0x175C, 0x11D1, {0x95, 0xBE, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x4F}};
inline constexpr IID IID_IExtractIconW = {
    0x000214FA, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
inline constexpr IID IID_IPropertyStoreFactory = {
    0xBC110B6D, 0x57E8, 0x4148, {0xA9, 0xC6, 0x91, 0x01, 0x5A, 0xB2, 0xF3, 0xA5}};

}  // namespace platform
