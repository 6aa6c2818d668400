// Menus that a module's context-menu handler fills for its host: an ordered list of items the
// host turns into its own menu entries afterwards.
//
// Thread safety: a menu belongs to the thread that created it.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

using UINT = unsigned int;

struct Menu;
using HMENU = Menu*;

inline constexpr UINT MF_STRING = 0x0;
inline constexpr UINT MF_BYPOSITION = 0x400;
inline constexpr UINT MF_SEPARATOR = 0x800;

HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
// Inserts before item `position` (MF_BYPOSITION; past the end appends): a separator, or a text
// item with command `id`. FALSE with ERROR_INVALID_HANDLE for a null menu.
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, ULONG_PTR id, const wchar_t* text);
int GetMenuItemCount(HMENU menu);
// Makes item `item` (a command id, or a position with `byPosition`) the menu's default, the
// one a double-click runs; a menu has at most one. -1 clears it. FALSE when there is no such
// item.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
// The default item's command id (or position with `byPosition`); -1 when there is none.
UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT flags);
// The item's command id; -1 for a separator or no such item.
int GetMenuItemIdAt(HMENU menu, int position);
std::wstring GetMenuItemTextAt(HMENU menu, int position);
// A value the inserting handler tags its items with (0 when none), so that a second handler of
// the same kind sees its items are there.
BOOL SetMenuItemDataAt(HMENU menu, int position, ULONG_PTR data);
ULONG_PTR GetMenuItemDataAt(HMENU menu, int position);

}  // namespace platform
