// The file manager's extension interfaces that the module's objects implement: the overlay
// identifier asked for every item the file manager shows.
//
// Thread safety: the host calls an object's methods from several threads at once; each object
// says what it keeps per thread.
#pragma once

#include "platform/com.h"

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

}  // namespace platform
