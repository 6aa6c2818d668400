/*
 * Keeps popup menus as plain in-memory lists behind Win32-style calls; nothing is drawn here. A
 * handle is a pointer to a heap object that lives from CreatePopupMenu to DestroyMenu, and using
 * it afterwards is undefined. Calls that address an item by position share one bounds check. The
 * default item is stored as a position, so insertion has to keep it in step. There is no locking.
 */
#include "platform/menu.h"

#include "platform/errors.h"

namespace platform {

struct Menu {
    struct Item {
        bool separator = false;
        ULONG_PTR id = 0;
        std::wstring text;
        ULONG_PTR data = 0;
    };
    std::vector<Item> items;
    // -1 means no default; otherwise it is the index of an item that is not a separator.
    int defaultAt = -1;  // a position
};

namespace {
// The pointer leads into the vector, so it must not be kept across an insertion, which may move
// the items.
Menu::Item* itemAt(HMENU menu, int position) {
    if (menu == nullptr || position < 0 || position >= static_cast<int>(menu->items.size())) {
        return nullptr;
    }
    return &menu->items[static_cast<std::size_t>(position)];
}
}  // namespace

HMENU CreatePopupMenu() {
    return new Menu;
}

BOOL DestroyMenu(HMENU menu) {
    if (menu == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    delete menu;
    return 1;
}

BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, ULONG_PTR id, const wchar_t* text) {
    if (menu == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    Menu::Item item;
    item.separator = (flags & MF_SEPARATOR) != 0;
    // A separator ignores the id and text passed in and keeps 0 and an empty string.
    if (!item.separator) {
        item.id = id;
        item.text = text != nullptr ? text : L"";
    }
    // A position past the end appends, so static_cast<UINT>(-1) does too.
    const std::size_t at = position < menu->items.size() ? position : menu->items.size();
    menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    // With the default at 2, inserting at 1 or 2 moves it to 3, while inserting at 3 leaves it.
    // Without a default, -1 is below any position and stays.
    if (menu->defaultAt >= static_cast<int>(at)) {
        ++menu->defaultAt;  // the default stays on its item
    }
    return 1;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
    if (menu == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (item == static_cast<UINT>(-1)) {
        menu->defaultAt = -1;
        return 1;
    }
    for (std::size_t at = 0; at < menu->items.size(); ++at) {
        const Menu::Item& candidate = menu->items[at];
        // By id, the first match wins when ids repeat. A separator is refused either way, so
        // naming its position ends in ERROR_INVALID_PARAMETER and the old default stays.
        if (!candidate.separator && (byPosition != 0 ? at == item : candidate.id == item)) {
            menu->defaultAt = static_cast<int>(at);
            return 1;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT) {
    // A null menu and a menu without a default both become position -1, which the bounds check
    // rejects. The last error is not set.
    const Menu::Item* item = itemAt(menu, menu == nullptr ? -1 : menu->defaultAt);
    if (item == nullptr) {
        return static_cast<UINT>(-1);
    }
    return byPosition != 0 ? static_cast<UINT>(menu->defaultAt) : static_cast<UINT>(item->id);
}

int GetMenuItemCount(HMENU menu) {
    if (menu == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return static_cast<int>(menu->items.size());
}

int GetMenuItemIdAt(HMENU menu, int position) {
    const Menu::Item* item = itemAt(menu, position);
    // A separator and a bad position give the same -1.
    return item == nullptr || item->separator ? -1 : static_cast<int>(item->id);
}

std::wstring GetMenuItemTextAt(HMENU menu, int position) {
    const Menu::Item* item = itemAt(menu, position);
    return item == nullptr ? std::wstring() : item->text;
}

BOOL SetMenuItemDataAt(HMENU menu, int position, ULONG_PTR data) {
    Menu::Item* item = itemAt(menu, position);
    if (item == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    item->data = data;
    return 1;
}

ULONG_PTR GetMenuItemDataAt(HMENU menu, int position) {
    const Menu::Item* item = itemAt(menu, position);
    return item == nullptr ? 0 : item->data;
}

}  // namespace platform
