/*
 * Walks, copies and joins item identifier lists, and copies and frees the texts and values handed
 * out with them. The walks step from item to item by the size each one starts with until they meet
 * a size of zero, so a list must be well formed and terminated. Copies come from the task
 * allocator and belong to the caller.
 */
#include "platform/shellfolder.h"

#include <cstring>

namespace platform {

namespace {
std::size_t itemSize(const ITEMIDLIST* item) {
    // Low byte first: the bytes 0x0E 0x01 give 14 + 256 = 270.
    return static_cast<std::size_t>(item[0] | item[1] << 8);
}
}  // namespace

std::size_t ILGetSize(const ITEMIDLIST* list) {
    if (list == nullptr) {
        return 0;
    }
    std::size_t total = 0;
    for (const ITEMIDLIST* item = list; itemSize(item) != 0; item += itemSize(item)) {
        total += itemSize(item);
    }
    // The 2 is the terminator: items of 4 and 6 bytes give 12.
    return total + 2;
}

const ITEMIDLIST* ILNext(const ITEMIDLIST* list) {
    if (list == nullptr || itemSize(list) == 0) {
        return nullptr;
    }
    return list + itemSize(list);
}

bool ILIsEmpty(const ITEMIDLIST* list) {
    return list == nullptr || itemSize(list) == 0;
}

ITEMIDLIST* ILClone(const ITEMIDLIST* list) {
    // Because ILCombine treats null as nothing to add, cloning null gives an empty list, not null.
    return ILCombine(list, nullptr);
}

ITEMIDLIST* ILCloneFirst(const ITEMIDLIST* list) {
    const std::size_t size = ILIsEmpty(list) ? 0 : itemSize(list);
    auto* copy = static_cast<ITEMIDLIST*>(CoTaskMemAlloc(size + 2));
    if (copy != nullptr) {
        if (size != 0) {
            std::memcpy(copy, list, size);
        }
        copy[size] = copy[size + 1] = 0;
    }
    return copy;
}

ITEMIDLIST* ILCombine(const ITEMIDLIST* first, const ITEMIDLIST* second) {
    // Leaves out each list's terminator; a single new one is written after the joined items.
    const std::size_t a = first == nullptr ? 0 : ILGetSize(first) - 2;
    const std::size_t b = second == nullptr ? 0 : ILGetSize(second) - 2;
    auto* list = static_cast<ITEMIDLIST*>(CoTaskMemAlloc(a + b + 2));
    if (list == nullptr) {
        return nullptr;
    }
    if (a != 0) {
        std::memcpy(list, first, a);
    }
    if (b != 0) {
        std::memcpy(list + a, second, b);
    }
    list[a + b] = list[a + b + 1] = 0;
    return list;
}

const ITEMIDLIST* ILFindLastID(const ITEMIDLIST* list) {
    if (ILIsEmpty(list)) {
        return nullptr;
    }
    const ITEMIDLIST* last = list;
    // After the last item ILNext returns the terminator, not null, so the loop has to test with
    // ILIsEmpty.
    for (const ITEMIDLIST* item = ILNext(list); !ILIsEmpty(item); item = ILNext(item)) {
        last = item;
    }
    return last;
}

void ILFree(ITEMIDLIST* list) {
    CoTaskMemFree(list);
}

char16_t* CoTaskMemDupString(const char16_t* text) {
    std::size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((length + 1) * sizeof(char16_t)));
    if (copy != nullptr) {
        std::memcpy(copy, text, (length + 1) * sizeof(char16_t));
    }
    return copy;
}

void PropVariantClear(PROPVARIANT* value) {
    if (value->vt == VT_BSTR) {
        CoTaskMemFree(value->bstrVal);
    }
    // Marking the value empty keeps a second clear from freeing the text again.
    value->vt = VT_EMPTY;
    value->uhVal = 0;
}

}  // namespace platform
