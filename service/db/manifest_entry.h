// One backed-up version of a file, as the manifest lists it, and its colon-separated text.
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The three characters that stand for a line feed inside a name in the storage service's
// listing (UTF-8; also written for one in simple.map). A name that holds them cannot be stored.
inline constexpr std::string_view kListingLineFeedMark = "\u21B5\u23CE\u240D";

struct ManifestEntry {
    std::uint32_t backuptime = 0;  // seconds since 1970; the version id
    std::uint32_t mtime = 0;
    std::uint32_t ctime = 0;
    std::int64_t filesize = 0;  // -1: the version records the file's deletion
    std::int64_t compressedsize = 0;
    std::int64_t patchsize = 0;
    std::string hash;  // 40 lower-case hexadecimal digits
    std::uint32_t attribs = 0;

    bool IsDeletion() const { return filesize == -1; }
};

// Reads a version line of up to eight colon-separated fields:
//   8: backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs (octal)
//   7: as 6, the seventh field replacing patchsize
//   6: backuptime, mtime, filesize, compressedsize, hash, patchsize
//   5 or fewer: mtime, filesize, compressedsize, hash, patchsize (as many as there are)
// Missing fields are 0; a number is read as far as it goes (a sign allowed), else 0.
// False for nine fields or more.
bool ParseManifestEntry(std::string_view line, ManifestEntry& entry);

// "mtime:ctime:filesize:compressedsize:hash:patchsize:attribs" (attribs in octal): the text a
// record sum covers for one version.
std::string FormatFileMetadata(const ManifestEntry& entry);
// The same text written into `out`, which holds kFileMetadataSize bytes; returns its length.
// For a sum taken per file: nothing is allocated.
inline constexpr std::size_t kFileMetadataSize = 160;
std::size_t FormatFileMetadata(const ManifestEntry& entry, char (&out)[kFileMetadataSize]);

// The 20 bytes of a hash text, decoded in pairs (high half first); what is not a pair of
// hexadecimal digits, or is missing, gives zero bytes.
void DecodeHash(std::string_view hex, unsigned char out[20]);
// 40 lower-case hexadecimal digits of the first 20 bytes (missing bytes read as zero).
std::string EncodeHash(const void* bytes, std::size_t length);
