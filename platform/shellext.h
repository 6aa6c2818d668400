// The file manager's extension interfaces that the module's objects implement: the overlay
// identifier asked for every item the file manager shows, and the context menu of the items a
// person selected.
//
// Thread safety: the host calls an object's methods from several threads at once; each object
// says what it keeps per thread.
#pragma once

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/menu.h"

namespace platform {

// GetOverlayInfo's flags: the icon file and its index are given.
inline constexpr DWORD ISIOI_ICONFILE = 0x1;
inline constexpr DWORD ISIOI_ICONINDEX = 0x2;

struct IShellIconOverlayIdentifier : IUnknown {
    // S_OK when this overlay applies to `path`, S_FALSE when not.
    virtual HRESULT IsMemberOf(const wchar_t* path, DWORD attributes) = 0;
    virtual HRESULT GetOverlayInfo(wchar_t* iconFile, int size, int* index, DWORD* flags) = 0;
    virtual HRESULT GetPriority(int* priority) = 0;

protected:
    ~IShellIconOverlayIdentifier() = default;
};

inline constexpr IID IID_IShellIconOverlayIdentifier = {
    0x0C6C4200, 0xC589, 0x11D0, {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};

// The items a person selected, as the file manager hands them over: their full paths.
struct IDataObject : IUnknown {
    virtual UINT GetItemCount() = 0;
    // Item `index`'s path; null past the end.
    virtual const wchar_t* GetItemPath(UINT index) = 0;

protected:
    ~IDataObject() = default;
};

// The selection a host hands to a handler's Initialize, held by the host for that call: a
// list of paths, not counted (the host owns it on its stack).
class PathDataObject final : public IDataObject {
public:
    explicit PathDataObject(std::vector<std::wstring> paths) : m_paths(std::move(paths)) {}
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    UINT GetItemCount() override { return static_cast<UINT>(m_paths.size()); }
    const wchar_t* GetItemPath(UINT index) override {
        return index < m_paths.size() ? m_paths[index].c_str() : nullptr;
    }

private:
    std::vector<std::wstring> m_paths;
};

struct IShellExtInit : IUnknown {
    // `folder`: the folder whose background was clicked (or null); `items`: the selection.
    virtual HRESULT Initialize(const wchar_t* folder, IDataObject* items, void* programKey) = 0;

protected:
    ~IShellExtInit() = default;
};

// QueryContextMenu's flags.
inline constexpr UINT CMF_NORMAL = 0x0;
inline constexpr UINT CMF_DEFAULTONLY = 0x1;
inline constexpr UINT CMF_NOVERBS = 0x8;
// GetCommandString's requests.
inline constexpr UINT GCS_VERBA = 0x0;
inline constexpr UINT GCS_HELPTEXTA = 0x1;
inline constexpr UINT GCS_VALIDATEA = 0x2;
inline constexpr UINT GCS_VERBW = 0x4;
inline constexpr UINT GCS_HELPTEXTW = 0x5;
inline constexpr UINT GCS_VALIDATEW = 0x6;

struct CMINVOKECOMMANDINFO {
    DWORD cbSize = sizeof(CMINVOKECOMMANDINFO);
    DWORD fMask = 0;
    void* hwnd = nullptr;
    // A command's offset in its low 16 bits (the rest zero), or a verb's text.
    const char* lpVerb = nullptr;
};

// A command offset given as lpVerb.
inline const char* MAKEINTRESOURCEA(UINT offset) {
    return reinterpret_cast<const char*>(static_cast<ULONG_PTR>(offset));
}

struct IContextMenu : IUnknown {
    // Inserts the commands at `index`, ids from `firstId`; the result's value is the largest
    // offset used plus one.
    virtual HRESULT QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId,
                                     UINT flags) = 0;
    virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
    // The verb or help text of command `offset` into `text` of `size` characters (wide text
    // for the W requests, cast to char*).
    virtual HRESULT GetCommandString(ULONG_PTR offset, UINT type, UINT* reserved, char* text,
                                     UINT size) = 0;

protected:
    ~IContextMenu() = default;
};

inline constexpr IID IID_IShellExtInit = {
    0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IContextMenu = {
    0x000214E4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

}  // namespace platform
