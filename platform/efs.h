// Encrypted files and their raw form: OpenEncryptedFileRawW, ReadEncryptedFileRaw,
// WriteEncryptedFileRaw, CloseEncryptedFileRaw, and the helpers that test and set a file's
// encrypted marker.
//
// Linux has no encrypting file system of this kind, so the layer defines one convention and
// keeps to it everywhere:
//
// * A file is "encrypted" when it carries the extended attribute kEncryptedMarker
//   ("user.brelloc.encrypted", value "1"; only its presence counts). isFileEncrypted tests it;
//   attribute queries of the layer report FILE_ATTRIBUTE_ENCRYPTED from it. A file system
//   without user extended attributes (some tmpfs, NFS) cannot hold encrypted files: setting
//   the marker there fails with ERROR_NOT_SUPPORTED.
// * The raw form of a file is a self-describing container of its bytes and attributes. Export
//   produces it; import turns it back into a file with the same bytes, permission bits and user
//   extended attributes (so the marker too). Any regular file can be exported, marked or not.
//
// Raw form, version 1. All integers are little-endian and unsigned.
//
//   offset  size  field
//   0       8     magic "BRLCRAW\0" (42 52 4C 43 52 41 57 00)
//   8       4     version, 1
//   12      4     mode: the file's permission bits (st_mode & 07777)
//   16      4     attribute count A, at most kRawMaxAttributes
//   20      ...   A attribute records:
//                   1      name length N, 1..255
//                   N      name: starts with "user.", no NUL byte, no two records alike
//                   4      value length V, at most kRawMaxAttributeValue
//                   V      value
//                 the values together hold at most kRawMaxAttributeBytes
//   ...     ...   data chunks, in file order, any number (none for an empty file):
//                   4      length L, 1..kRawMaxChunk
//                   L      the file's next L bytes
//   ...     12    end record: 4 bytes 0, then the 8-byte total of the chunk lengths
//   nothing follows the end record.
//
// Export hands the container to the callback in blocks: the header with all attribute
// records as one block, each chunk (its length field and up to kRawExportChunk bytes) as one
// block, and the end record as one block.
//
// Import checks the container as it arrives and writes the data to a new temporary file
// (O_EXCL, mode 0600) in the target's folder; only a complete, valid container is renamed over
// the target, after the permission bits and attributes have been applied and the data synced.
// Anything else removes the temporary file and leaves the target as it was. Only the bits 0777
// of the recorded mode are applied: set-user-id, set-group-id and sticky bits from a container
// are dropped, since a container may come from anywhere. Results of import for bad input:
//   ERROR_INVALID_DATA  not a raw form (magic), or a malformed record: an attribute name or
//                       value out of bounds, a chunk length above kRawMaxChunk, a total in the
//                       end record that differs from the data, bytes after the end record
//   ERROR_NOT_SUPPORTED a version other than 1; attributes on a file system without them
//   ERROR_HANDLE_EOF    the data ended (a zero-length block) before the end record
//
// Contexts are heap objects owned by the caller from OpenEncryptedFileRawW until
// CloseEncryptedFileRaw; a context is used by one thread at a time (the calls may switch fibers
// inside the callbacks; they hold no lock). A closed or foreign context gives
// ERROR_INVALID_PARAMETER. Each of the four calls asks fault injection (platform/faults.h)
// under its own name first (an injected fault is returned as the call's result;
// CloseEncryptedFileRaw ignores one). Nothing throws (std::bad_alloc aside).
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace platform {

inline constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;

// Flags of OpenEncryptedFileRawW; 0 opens for export.
inline constexpr ULONG CREATE_FOR_IMPORT = 0x1;

// The marker attribute's name.
inline constexpr const char* kEncryptedMarker = "user.brelloc.encrypted";

// Bounds of the raw form (see above).
inline constexpr std::size_t kRawMaxAttributes = 256;
inline constexpr std::size_t kRawMaxAttributeValue = 65536;
inline constexpr std::size_t kRawMaxAttributeBytes = 1 << 20;
inline constexpr std::size_t kRawMaxChunk = 1 << 20;
inline constexpr std::size_t kRawExportChunk = 65536;

// Receives the next block of the raw form. A result other than 0 ends the export, and
// ReadEncryptedFileRaw returns it.
using PFE_EXPORT_FUNC = DWORD (*)(BYTE* data, void* callbackContext, ULONG length);

// Fills the block (*length bytes offered) with the next bytes of the raw form and sets
// *length to the number written; 0 means the raw form is complete. A result other than 0 ends
// the import, and WriteEncryptedFileRaw returns it.
using PFE_IMPORT_FUNC = DWORD (*)(BYTE* data, void* callbackContext, ULONG* length);

// Opens `fileName` for export (flags 0: the file must exist and be a regular file, and is
// opened for reading at once) or for import (CREATE_FOR_IMPORT: its folder must exist; the
// file itself is not touched until an import completes). Returns 0 and stores the context, or
// an error code: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (a directory,
// or no permission), ERROR_INVALID_NAME (the path is not valid Unicode), ERROR_INVALID_PARAMETER
// (other flag bits, null arguments).
DWORD OpenEncryptedFileRawW(const wchar_t* fileName, ULONG flags, void** context);

// Exports the whole raw form, from its start on every call, through `exportCallback`.
// Returns 0, the callback's non-zero result, or the error of reading the file.
// ERROR_INVALID_PARAMETER for an import context.
DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC exportCallback, void* callbackContext, void* context);

// Imports a raw form supplied by `importCallback` into the context's file, replacing it when
// it exists (a symbolic link there is replaced itself, never followed; see above). Returns 0 when
// the file is in place; otherwise the callback's non-zero result, one of the errors for bad input
// above, or the error of writing the file, and the target is unchanged. Blocks offered to the
// callback are kRawExportChunk bytes. ERROR_INVALID_PARAMETER for an export context.
DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC importCallback, void* callbackContext, void* context);

// Releases the context (null is ignored).
void CloseEncryptedFileRaw(void* context);

// Stores in *encrypted whether the file carries the marker. FALSE with the last error when
// the file cannot be examined (a file system without user attributes counts as unmarked).
BOOL isFileEncrypted(const wchar_t* fileName, bool* encrypted);

// Sets or removes the marker. FALSE with the last error; ERROR_NOT_SUPPORTED where the file
// system holds no user attributes.
BOOL setFileEncrypted(const wchar_t* fileName, bool encrypted);

}  // namespace platform
