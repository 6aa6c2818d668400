// The namespace folder's item identifiers, byte for byte: little-endian records that the host
// stores and hands back (history, address bar, shortcuts), so their layout never changes. All
// share an 8-byte header (size, kind bits, reserved 0); names are UTF-16, NUL-terminated, zero
// up to the item's size:
//
//   TimeItem (2)         16 bytes: backup time (int64, Unix seconds) at 8
//   FolderItem (4)       name at 8; size 12 + 2 x the name's length rounded down to even
//   FileItem (8)         file size (int64) at 8, attributes (uint32) at 16, mtime, ctime and
//   FileVersionItem (10)   backup time (int64) at 20, 28, 36, name at 44; size 48 + 2 x even
//   BackupSetItem (16)   set number (int32) at 8, set flags (int32) at 12, name at 16;
//                        size 20 + 2 x even
//
// Builders allocate with the task allocator (the host frees the items) `extra` bytes more than
// the item, left to the caller (enumerators write a zero terminator there); null when no memory
// is left. Readers take items from outside: ReadItem checks one against the bytes available
// before any field is read. Pure functions; nothing throws (std::bad_alloc aside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Shell {

enum NamespaceItemKind : std::uint16_t {
    kRootItem = 1,  // accepted on input, never built
    kTimeItem = 2,
    kFolderItem = 4,
    kFileItem = 8,
    kFileVersionItem = 10,  // kFileItem | kTimeItem
    kBackupSetItem = 16,
};

struct NamespaceFileFields {
    std::int64_t size = 0;
    std::uint32_t attributes = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    std::int64_t backupTime = 0;
};

// One item read back: its kind, size and the fields its kind has.
struct NamespaceItem {
    std::uint16_t size = 0;
    std::uint16_t kind = 0;
    std::int64_t time = 0;  // TimeItem
    NamespaceFileFields file;
    std::int32_t setNumber = 0;
    std::int32_t setFlags = 0;
    std::u16string name;  // FolderItem, FileItem, BackupSetItem
};

void* MakeTimeItem(std::int64_t time, std::size_t extra);
void* MakeFolderItem(const char16_t* name, std::size_t length, std::size_t extra);
void* MakeFileItem(const char16_t* name, std::size_t length, const NamespaceFileFields& fields,
                   bool version, std::size_t extra);
void* MakeBackupSetItem(const char16_t* name, std::size_t length, std::int32_t setNumber,
                        std::int32_t setFlags, std::size_t extra);

// The item at `bytes` when it is whole within `available` bytes: a known kind, a size that
// holds its fields, a name that ends inside it. Nothing for a terminator (size 0, of which
// only the two bytes are read) or a bad item.
std::optional<NamespaceItem> ReadItem(const void* bytes, std::size_t available);

}  // namespace Shell
