/*
 * Packs the namespace folder's records into byte buffers and unpacks them again. The builders
 * share one path: itemSize pads the name field, allocate takes zeroed memory and writes the
 * header, and the builder then puts its fields and name at fixed offsets. ReadItem goes the other
 * way, settling the size first, then the kind, then the fields and name of that kind. An offset
 * changed on one side needs the same change on the other.
 */
#include "shell/namespace_item.h"

#include <cstring>

#include "platform/com.h"

namespace Shell {

namespace {

constexpr std::size_t kHeader = 8;
constexpr std::size_t kFileNameAt = 44;
constexpr std::size_t kSetNameAt = 16;

template <class T>
void put(std::uint8_t* at, T value) {
    // Shifting byte by byte gives little-endian order on any machine and needs no alignment: a
    // file's mtime sits at 20, which is no multiple of 8. A negative value is sign-extended and
    // its low bytes kept, so an int32 of -1 becomes four ff bytes.
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

template <class T>
T get(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    }
    // Narrowing brings the sign back: 0xFFFFFFFF read for an int32 gives -1.
    return static_cast<T>(value);
}

// The name field's room: the name and its NUL, rounded up so that the item stays a multiple
// of 4 (the layout's "2 x length rounded down to even, plus the fixed part").
std::size_t itemSize(std::size_t nameAt, std::size_t length) {
    // Adding 3 before the division rounds up. With the name at 8, two letters need 14 bytes and
    // take 16; three need exactly 16.
    return (nameAt + 2 * (length + 1) + 3) / 4 * 4;
}

// A zeroed item of `size` bytes with its header, or null (also when the size does not fit the
// 16-bit size field).
std::uint8_t* allocate(std::size_t size, std::uint16_t kind, std::size_t extra) {
    if (size > 0xFFFF) {
        return nullptr;
    }
    auto* item = static_cast<std::uint8_t*>(platform::CoTaskMemAlloc(size + extra));
    if (item == nullptr) {
        return nullptr;
    }
    // Clears the item but not the `extra` bytes, which stay uninitialized until the caller fills
    // them.
    std::memset(item, 0, size);
    put<std::uint16_t>(item, static_cast<std::uint16_t>(size));
    put<std::uint16_t>(item + 2, kind);
    return item;
}

void putName(std::uint8_t* at, const char16_t* name, std::size_t length) {
    // Writes no NUL: the zeros left by allocate end the name, in the room itemSize kept for them.
    for (std::size_t i = 0; i < length; ++i) {
        put<std::uint16_t>(at + 2 * i, static_cast<std::uint16_t>(name[i]));
    }
}

// The NUL-terminated UTF-16 name between `at` and the item's end; nothing without its NUL.
std::optional<std::u16string> getName(const std::uint8_t* item, std::size_t at, std::size_t size) {
    std::u16string name;
    // Both bytes of a unit must lie inside the item, hence `i + 1`.
    for (std::size_t i = at; i + 1 < size; i += 2) {
        const auto unit = get<std::uint16_t>(item + i);
        if (unit == 0) {
            // A NUL in first place gives an empty name, which is a valid result and differs from
            // no name at all.
            return name;
        }
        name.push_back(static_cast<char16_t>(unit));
    }
    return std::nullopt;
}

}  // namespace

void* MakeTimeItem(std::int64_t time, std::size_t extra) {
    std::uint8_t* item = allocate(16, kTimeItem, extra);
    if (item != nullptr) {
        put<std::int64_t>(item + 8, time);
    }
    return item;
}

void* MakeFolderItem(const char16_t* name, std::size_t length, std::size_t extra) {
    std::uint8_t* item = allocate(itemSize(kHeader, length), kFolderItem, extra);
    if (item != nullptr) {
        putName(item + kHeader, name, length);
    }
    return item;
}

void* MakeFileItem(const char16_t* name, std::size_t length, const NamespaceFileFields& fields,
                   bool version, std::size_t extra) {
    std::uint8_t* item =
        allocate(itemSize(kFileNameAt, length), version ? kFileVersionItem : kFileItem, extra);
    if (item != nullptr) {
        put<std::int64_t>(item + 8, fields.size);
        put<std::uint32_t>(item + 16, fields.attributes);
        put<std::int64_t>(item + 20, fields.mtime);
        put<std::int64_t>(item + 28, fields.ctime);
        put<std::int64_t>(item + 36, fields.backupTime);
        putName(item + kFileNameAt, name, length);
    }
    return item;
}

void* MakeBackupSetItem(const char16_t* name, std::size_t length, std::int32_t setNumber,
                        std::int32_t setFlags, std::size_t extra) {
    std::uint8_t* item = allocate(itemSize(kSetNameAt, length), kBackupSetItem, extra);
    if (item != nullptr) {
        put<std::int32_t>(item + 8, setNumber);
        put<std::int32_t>(item + 12, setFlags);
        putName(item + kSetNameAt, name, length);
    }
    return item;
}

std::optional<NamespaceItem> ReadItem(const void* bytes, std::size_t available) {
    const auto* item = static_cast<const std::uint8_t*>(bytes);
    if (item == nullptr || available < 2) {
        return std::nullopt;
    }
    // The size first: a list's terminator is its two zero bytes and nothing more.
    NamespaceItem read;
    read.size = get<std::uint16_t>(item);
    if (read.size < kHeader || read.size > available) {
        return std::nullopt;
    }
    read.kind = get<std::uint16_t>(item + 2);
    std::optional<std::u16string> name;
    switch (read.kind) {
        case kRootItem:
            return read;
        case kTimeItem:
            // The time fills bytes 8 to 15, so a shorter item does not hold all of it.
            if (read.size < 16) {
                return std::nullopt;
            }
            read.time = get<std::int64_t>(item + 8);
            return read;
        case kFolderItem:
            // The item's own size bounds the search, not `available`, so the next item in a list
            // is never read as part of this name.
            name = getName(item, kHeader, read.size);
            break;
        case kFileItem:
        case kFileVersionItem:
            read.file.size = get<std::int64_t>(item + 8);
            read.file.attributes = get<std::uint32_t>(item + 16);
            read.file.mtime = get<std::int64_t>(item + 20);
            read.file.ctime = get<std::int64_t>(item + 28);
            read.file.backupTime = get<std::int64_t>(item + 36);
            name = getName(item, kFileNameAt, read.size);
            break;
        case kBackupSetItem:
            read.setNumber = get<std::int32_t>(item + 8);
            read.setFlags = get<std::int32_t>(item + 12);
            name = getName(item, kSetNameAt, read.size);
            break;
        default:
            return std::nullopt;
    }
    if (!name) {
        return std::nullopt;
    }
    read.name = std::move(*name);
    return read;
}

}  // namespace Shell
