/*
 * Turns a version line into a ManifestEntry and an entry back into the text that record sums
 * cover. ParseManifestEntry splits at the colons and picks a layout by the number of fields; too
 * many fields are its only error, since a malformed number or hash simply reads as far as it can.
 * Hash texts pass through DecodeHash and EncodeHash, so a parsed entry holds 40 digits whatever
 * the line held.
 */
#include "service/db/manifest_entry.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/hexdigits.h"

namespace {

// Reads a number from the start of `field` in `base` as far as it forms one.
std::int64_t LeadingNumber(std::string_view field, int base) {
    std::size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '-' || field[i] == '+')) {
        negative = field[i] == '-';
        ++i;
    }
    std::uint64_t value = 0;
    for (; i < field.size(); ++i) {
        int digit = field[i] - '0';
        if (digit < 0 || digit >= base) {
            break;
        }
        value = value * base + digit;  // wraps on absurd lengths, never undefined
    }
    // Negating the unsigned value cannot overflow: "-1" becomes 2^64 - 1, which converts to -1,
    // the filesize that marks a deletion.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace

bool ParseManifestEntry(std::string_view line, ManifestEntry& entry) {
    std::array<std::string_view, 8> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = line.find(':', start);
        // True only when a colon followed the eighth field. `entry` is not touched yet, so the
        // caller keeps its old value on false.
        if (count == fields.size()) {
            return false;
        }
        fields[count++] =
            line.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    entry = ManifestEntry();
    auto u32 = [&](std::size_t i) {
        return static_cast<std::uint32_t>(LeadingNumber(fields[i], 10));
    };
    auto i64 = [&](std::size_t i) { return LeadingNumber(fields[i], 10); };
    auto hash = [&](std::size_t i) {
        unsigned char bytes[20];
        DecodeHash(fields[i], bytes);
        return EncodeHash(bytes, sizeof bytes);
    };
    if (count == 8) {
        entry.backuptime = u32(0);
        entry.mtime = u32(1);
        entry.ctime = u32(2);
        entry.filesize = i64(3);
        entry.compressedsize = i64(4);
        entry.hash = hash(5);
        entry.patchsize = i64(6);
        entry.attribs = static_cast<std::uint32_t>(LeadingNumber(fields[7], 8));
    } else if (count >= 6) {
        entry.backuptime = u32(0);
        entry.mtime = u32(1);
        entry.filesize = i64(2);
        entry.compressedsize = i64(3);
        entry.hash = hash(4);
        // With seven fields the sixth is passed over: a line ending in ":5:9" gives patchsize 9.
        entry.patchsize = i64(count == 7 ? 6 : 5);
    } else {
        entry.hash = std::string(40, '0');  // a missing hash reads as zero bytes
        if (count > 0)
            entry.mtime = u32(0);
        if (count > 1)
            entry.filesize = i64(1);
        if (count > 2)
            entry.compressedsize = i64(2);
        if (count > 3)
            entry.hash = hash(3);
        if (count > 4)
            entry.patchsize = i64(4);
    }
    return true;
}

// backuptime is left out, as a record sum covers only what follows a version line's first colon.
// The buffer must hold the longest text: snprintf returns the length it wanted, so a cut first
// part would move `n` past what was written.
std::size_t FormatFileMetadata(const ManifestEntry& entry, char (&out)[kFileMetadataSize]) {
    // Numbers take at most 20 characters, the attributes 11 octal digits: 139 bytes in all.
    std::size_t n = static_cast<std::size_t>(
        std::snprintf(out, sizeof out, "%u:%u:%" PRId64 ":%" PRId64 ":", entry.mtime, entry.ctime,
                      entry.filesize, entry.compressedsize));
    // The sum covers at most 41 bytes of the hash text, as the server's does.
    const std::size_t hash = std::min<std::size_t>(entry.hash.size(), 41);
    std::memcpy(out + n, entry.hash.data(), hash);
    n += hash;
    n += static_cast<std::size_t>(
        std::snprintf(out + n, sizeof out - n, ":%" PRId64 ":%o", entry.patchsize, entry.attribs));
    return n;
}

std::string FormatFileMetadata(const ManifestEntry& entry) {
    char text[kFileMetadataSize];
    // The call that gives the length also fills `text`; the string is built after both arguments
    // are evaluated.
    return std::string(text, FormatFileMetadata(entry, text));
}

void DecodeHash(std::string_view hex, unsigned char out[20]) {
    for (std::size_t i = 0; i < 20; ++i) {
        std::uint64_t value = 0;
        // A bad pair zeroes only its own byte, so all 20 bytes are written whatever the input.
        out[i] =
            platform::readHexDigits(hex, 2 * i, 2, value) ? static_cast<unsigned char>(value) : 0;
    }
}

std::string EncodeHash(const void* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    // The zeros stay for bytes beyond `length`.
    std::string out(40, '0');
    for (std::size_t i = 0; i < 20 && i < length; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0xF];
    }
    return out;
}
