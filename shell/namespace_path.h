// The namespace folder's path text, parsed into an item identifier list (what follows the
// namespace's own prefix). Segments are separated by '/':
//
//   ::B<seconds>        a point in time (TimeItem); later look-ups are at that time
//   ::S<number>[:<hex>] a backup set of the time's listing (BackupSetItem)
//   ::M<machine id>     the machine whose listing later ::S segments read
//   "/" at the start    the file system's root; "//server" then "share" a share's root
//   anything else       a folder (FolderItem), or for the last segment the file the manifest
//                       knows at the time (FileItem), else a folder
//
// Empty segments (a doubled or trailing '/') are skipped, so a folder's path "/data/docs/"
// gives folder items only. A file's look-up passes over deletion markers to older versions,
// at strictly decreasing times above 0, so it always ends.
//
// Pure: the manifest and the set listing come from the caller. Nothing throws
// (std::bad_alloc aside).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "shell/namespace_item.h"

namespace Shell {

struct ParsedFile {
    NamespaceFileFields fields;  // size -1 marks a deletion
};

struct NamespacePathSource {
    // The version of `path` current at `time` (-1 all versions, 0 the latest); none unknown.
    std::function<std::optional<ParsedFile>(const std::u16string& path, std::int64_t time)> file;
    // The name and flags of set `number` in the listing of `time` (of `machine`, empty for this
    // one); none when there is no listing or no such set.
    std::function<std::optional<std::pair<std::u16string, std::int32_t>>(
        std::int32_t number, std::int64_t time, const std::u16string& machine)>
        set;
};

struct ParsedPath {
    platform::HRESULT result = platform::E_FAIL;
    void* items = nullptr;  // the list (task allocator), ending with a zero size; null on failure
    std::size_t eaten = 0;  // characters of the text taken
};

// Parses `text` for a folder at `time` whose own path is `folderPath` (empty at the roots).
// E_OUTOFMEMORY when an item cannot be allocated; E_FAIL for a set that cannot be found.
ParsedPath ParseNamespacePath(std::u16string_view text, std::int64_t time,
                              const std::u16string& folderPath, const NamespacePathSource& source);

}  // namespace Shell
