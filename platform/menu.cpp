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
};

namespace {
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
    if (!item.separator) {
        item.id = id;
        item.text = text != nullptr ? text : L"";
    }
    const std::size_t at = position < menu->items.size() ? position : menu->items.size();
    menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    return 1;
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
