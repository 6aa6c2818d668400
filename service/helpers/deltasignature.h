// Delta signatures (a magic, a 56-byte header and one 20-byte digest per block) and the policy
// that decides from a file's kind and size whether a delta is worth trying and with which block
// size.
//
// Stored signatures come from disk and are not trusted: a negative file size, a block size of
// 0 or more digests than a signature may hold read as no signature, and digests are read as
// they arrive, so a corrupt header never makes a large allocation. Nothing throws except
// std::bad_alloc.
#pragma once

#include <wx/buffer.h>
#include <wx/mstream.h>
#include <wx/stream.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr std::uint32_t kSignatureMagic = 0x4D524100;
inline constexpr std::int64_t kSignaturePrefixLength = 60;  // magic and header
inline constexpr std::int64_t kDigestLength = 20;
// The digest bytes a signature may hold: FitDeltaBlockSize keeps every signature within it.
inline constexpr std::int64_t kMaxDigestBytes = 0x6400000;

// The header describes the version the digests were taken of, all fields little-endian:
//   0-3 block size; 4-7 the version's backup time; 8-11 its modification time (Unix seconds);
//   12-15 zero; 16-23 its size (signed); 24-31 its patch size (signed); 32-51 the 20-byte
//   digest of its content; 52-55 zero.
// The upload pipeline writes it, recovery and the next patch compare it with the manifest.
struct SignatureHeader {
    std::array<unsigned char, 56> bytes{};

    std::uint32_t BlockSize() const;
    void SetBlockSize(std::uint32_t blockSize);
    std::int64_t FileSize() const;
    void SetFileSize(std::int64_t fileSize);
    std::uint32_t BackupTime() const;
    void SetBackupTime(std::uint32_t backupTime);
    std::uint32_t ModificationTime() const;
    std::int64_t PatchSize() const;
    // The 20 digest bytes.
    std::string Digest() const;
    // Every field but the block size; `digest` is cut or padded with zeros to 20 bytes.
    void SetVersion(std::uint32_t backupTime, std::uint32_t mtime, std::int64_t fileSize,
                    std::int64_t patchSize, const std::string& digest);
};

// Reads magic, header and digests. `fileSize` and `blockSize` of -1 are taken from the header.
// Accepts the digest count of the size, or of a size 16 bytes shorter; any other count, a bad
// magic, a short header, a negative size or a block size below 1 fails with `digests` empty.
bool ReadRdiffSignature(SignatureHeader& header, wxInputStream* stream, wxMemoryBuffer& digests,
                        std::int64_t fileSize, std::int64_t blockSize);

// A signature under construction: magic and a header holding only the block size; `length` is
// the bytes written.
bool NewSignatureStream(SignatureHeader& header, std::unique_ptr<wxMemoryOutputStream>& stream,
                        std::int64_t& length, std::uint32_t blockSize);

// Whether a delta is worth trying for the file; `blockSize` (may be null) receives the block size
// to use. `encrypted` is true when the file is read as an encrypted raw stream.
bool ShouldUseDelta(const std::string& path, std::int64_t fileSize, std::int64_t* blockSize,
                    bool encrypted);

// False when ShouldUseDelta would refuse a file of `fileSize` bytes whatever its path: a test
// that costs no look at the path's file system.
bool MayUseDelta(std::int64_t fileSize);

// Doubles `blockSize` until the file's digests fit kMaxDigestBytes or the block reaches 2 GiB.
std::int64_t FitDeltaBlockSize(std::int64_t blockSize, std::int64_t fileSize);

// Network shares (a "//" path or a network file system) are not local.
bool IsLocalPath(const std::string& path);
