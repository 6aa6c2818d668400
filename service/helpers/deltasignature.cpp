/*
 * Reads and starts delta signatures, and decides by policy which files get a delta and with which
 * block size. Reading goes through magic, header and digests in that order, and checks the sizes
 * before using them to work out how many digest bytes to fetch. The policy picks a row by the
 * file's kind and place, then enlarges its block size until the digests fit. Both halves share
 * kMaxDigestBytes, so a signature made with a fitted block size stays within what the reader
 * accepts.
 */
#include "service/helpers/deltasignature.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/volumes.h"

namespace {

// Starts at the highest byte and shifts down to the lowest, so the result does not depend on the
// host's byte order: 00 10 00 00 reads as 4096. `count` may be at most 8.
std::uint64_t readLittleEndian(const unsigned char* p, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// Stores the low `count` bytes of the value; higher bits are dropped.
void writeLittleEndian(unsigned char* p, int count, std::uint64_t value) {
    for (int i = 0; i < count; ++i, value >>= 8)
        p[i] = static_cast<unsigned char>(value & 0xFF);
}

// Digest bytes for a file of `size` in blocks of `block`; -1 when beyond what a signature holds.
std::int64_t expectedDigestBytes(std::int64_t size, std::int64_t block) {
    // Rounds up without adding to `size`, which could overflow near the maximum. Size 65552 in
    // blocks of 65536 gives 65551 / 65536 + 1 = 2. For size 0, -1 / 4096 truncates to 0, so an
    // empty file still has one digest.
    const std::int64_t blocks = (size - 1) / block + 1;
    // The limit is divided instead of multiplying the count, which could overflow. It allows
    // 104857600 / 20 = 5242880 blocks.
    if (blocks > kMaxDigestBytes / kDigestLength)
        return -1;
    return blocks * kDigestLength;
}

// Reads up to `limit` bytes into `buffer`, growing it only as data arrives.
std::int64_t readUpTo(wxInputStream& stream, wxMemoryBuffer& buffer, std::int64_t limit) {
    constexpr std::int64_t kChunk = 64 * 1024;
    std::int64_t total = 0;
    while (total < limit) {
        const auto want = static_cast<size_t>(std::min(kChunk, limit - total));
        void* target = buffer.GetAppendBuf(want);
        const size_t got = stream.Read(target, want).LastRead();
        // GetAppendBuf only reserves room; this call adds the bytes really read to the buffer's
        // length.
        buffer.UngetAppendBuf(got);
        total += static_cast<std::int64_t>(got);
        // Nothing read means end of data or a read error. The caller sees either one as a short
        // total.
        if (got == 0)
            break;
    }
    return total;
}

// `firstBlock` is the block size tried first, which FitDeltaBlockSize may enlarge; a file must be
// larger than `threshold` to get a delta.
struct PolicyRow {
    std::int64_t firstBlock;
    std::int64_t threshold;
};

// The rows of the delta policy; the office row's threshold is the smallest (MayUseDelta).
constexpr PolicyRow kDefaultRow{0x100000, 0x400000};
constexpr PolicyRow kOfficeRow{0x10000, 0x40000};
constexpr PolicyRow kMailRow{0x4000, 0x400000};
constexpr PolicyRow kLocalRow{0x400000, 0x1000000};
// MayUseDelta tests against the office row alone. A new row must be added to this check, or that
// shortcut could turn away files ShouldUseDelta would accept.
static_assert(kOfficeRow.threshold <= kDefaultRow.threshold &&
              kOfficeRow.threshold <= kMailRow.threshold &&
              kOfficeRow.threshold <= kLocalRow.threshold);

bool endsWith(const std::string& text, const char* suffix) {
    // The length is compared first, because text.size() - n would wrap around for a text shorter
    // than the suffix.
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

std::uint32_t SignatureHeader::BlockSize() const {
    return static_cast<std::uint32_t>(readLittleEndian(bytes.data(), 4));
}
void SignatureHeader::SetBlockSize(std::uint32_t blockSize) {
    writeLittleEndian(bytes.data(), 4, blockSize);
}
// The stored 64 bits are taken as signed, so a header from disk can yield a negative size;
// ReadRdiffSignature refuses it.
std::int64_t SignatureHeader::FileSize() const {
    return static_cast<std::int64_t>(readLittleEndian(bytes.data() + 16, 8));
}
void SignatureHeader::SetFileSize(std::int64_t fileSize) {
    writeLittleEndian(bytes.data() + 16, 8, static_cast<std::uint64_t>(fileSize));
}
std::uint32_t SignatureHeader::BackupTime() const {
    return static_cast<std::uint32_t>(readLittleEndian(bytes.data() + 4, 4));
}
void SignatureHeader::SetBackupTime(std::uint32_t backupTime) {
    writeLittleEndian(bytes.data() + 4, 4, backupTime);
}
std::uint32_t SignatureHeader::ModificationTime() const {
    return static_cast<std::uint32_t>(readLittleEndian(bytes.data() + 8, 4));
}
std::int64_t SignatureHeader::PatchSize() const {
    return static_cast<std::int64_t>(readLittleEndian(bytes.data() + 24, 8));
}
// Raw bytes, not text: the explicit length keeps zero bytes inside the digest.
std::string SignatureHeader::Digest() const {
    return std::string(reinterpret_cast<const char*>(bytes.data() + 32), 20);
}
void SignatureHeader::SetVersion(std::uint32_t backupTime, std::uint32_t mtime,
                                 std::int64_t fileSize, std::int64_t patchSize,
                                 const std::string& digest) {
    SetBackupTime(backupTime);
    writeLittleEndian(bytes.data() + 8, 4, mtime);
    writeLittleEndian(bytes.data() + 12, 4, 0);
    SetFileSize(fileSize);
    writeLittleEndian(bytes.data() + 24, 8, static_cast<std::uint64_t>(patchSize));
    // Clearing first provides the padding and removes an earlier, longer digest: a 16-byte digest
    // leaves bytes 48 to 51 zero.
    std::fill(bytes.begin() + 32, bytes.begin() + 52, 0);
    std::copy_n(digest.begin(), std::min<std::size_t>(digest.size(), 20), bytes.begin() + 32);
    writeLittleEndian(bytes.data() + 52, 4, 0);
}

bool ReadRdiffSignature(SignatureHeader& header, wxInputStream* stream, wxMemoryBuffer& digests,
                        std::int64_t fileSize, std::int64_t blockSize) {
    // Emptied before the first check, so the early failures also leave no digests. The header, in
    // contrast, may already be overwritten when the result is false.
    digests.SetDataLen(0);
    if (stream == nullptr)
        return false;
    unsigned char magic[4];
    if (stream->Read(magic, 4).LastRead() != 4 || readLittleEndian(magic, 4) != kSignatureMagic)
        return false;
    if (stream->Read(header.bytes.data(), header.bytes.size()).LastRead() != header.bytes.size())
        return false;
    const std::int64_t size = fileSize < 0 ? header.FileSize() : fileSize;
    const std::int64_t block = blockSize < 0 ? header.BlockSize() : blockSize;
    // Must come before expectedDigestBytes, which divides by the block size.
    if (size < 0 || block <= 0)
        return false;
    const std::int64_t expected = expectedDigestBytes(size, block);
    if (expected < 0)
        return false;
    const std::int64_t got = readUpTo(*stream, digests, expected);
    // The second count belongs to a size 16 bytes smaller: for 65552 bytes in blocks of 65536,
    // both 40 and 20 digest bytes pass. Reading stops at the expected count, so later bytes remain
    // in the stream.
    if (got != expected && got != expectedDigestBytes(size - 16, block)) {
        digests.SetDataLen(0);
        return false;
    }
    return true;
}

bool NewSignatureStream(SignatureHeader& header, std::unique_ptr<wxMemoryOutputStream>& stream,
                        std::int64_t& length, std::uint32_t blockSize) {
    // Built in a local object, so the caller's `stream` and `length` change only after both writes
    // succeed. `header` is reset before the second write.
    auto created = std::make_unique<wxMemoryOutputStream>();
    unsigned char magic[4];
    writeLittleEndian(magic, 4, kSignatureMagic);
    if (created->Write(magic, 4).LastWrite() != 4)
        return false;
    header = SignatureHeader{};
    header.SetBlockSize(blockSize);
    if (created->Write(header.bytes.data(), header.bytes.size()).LastWrite() != header.bytes.size())
        return false;
    stream = std::move(created);
    length = kSignaturePrefixLength;
    return true;
}

bool IsLocalPath(const std::string& path) {
    // Tested first, so a share path is answered without asking about its file system.
    if (path.rfind("//", 0) == 0)
        return false;
    return !platform::isOnNetworkFileSystem(path);
}

// `blockSize` must be positive. For 100 GiB, 16 KiB blocks need 6553600 * 20 = 131072000 digest
// bytes, over the limit of 104857600; 32 KiB blocks need half of that and fit.
std::int64_t FitDeltaBlockSize(std::int64_t blockSize, std::int64_t fileSize) {
    constexpr std::int64_t kLargestBlock = 0x80000000LL;
    std::int64_t block = blockSize;
    for (;;) {
        const std::int64_t blocks = (fileSize + block - 1) / block;
        if (blocks * kDigestLength <= kMaxDigestBytes || block >= kLargestBlock)
            return block;
        block *= 2;
    }
}

bool MayUseDelta(std::int64_t fileSize) {
    return fileSize > kOfficeRow.threshold;
}

bool ShouldUseDelta(const std::string& path, std::int64_t fileSize, std::int64_t* blockSize,
                    bool encrypted) {
    // The copy is for comparing names; IsLocalPath gets the original path, since case can matter
    // to the file system.
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    PolicyRow row = kDefaultRow;
    if (lower.find("/repair/backup/bootablesystemstate") != std::string::npos ||
        lower.find("/repair/backup/servicestate") != std::string::npos || endsWith(lower, ".doc") ||
        endsWith(lower, ".xls") || endsWith(lower, ".ppt")) {
        row = kOfficeRow;
    } else if (endsWith(lower, ".pst") || endsWith(lower, ".ost")) {
        // Kind goes before place: a mail or office file on a local disk keeps its own row. Being
        // last, the file system lookup is also skipped for those kinds and for encrypted streams,
        // which use the default row.
        row = kMailRow;
    } else if (!encrypted && IsLocalPath(path)) {
        row = kLocalRow;
    }
    // Set even when the answer is false, so a filled-in block size does not mean a delta is
    // wanted.
    if (blockSize != nullptr)
        *blockSize = FitDeltaBlockSize(row.firstBlock, fileSize);
    return fileSize >= 0 && fileSize > row.threshold;
}
