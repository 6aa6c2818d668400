// PreparedFile: one file version made ready for upload: the stream of exactly the bytes to
// store (enciphered with the user's key when there is one), their hash, the manifest row of the
// new version with its chained checksum, the metadata sent with it and, for a patch, the byte
// ranges to send and the hash of the version they apply to.
//
// PrepareFull and PreparePatch build one from an open file (the prepare thread); the send
// thread uploads it and records a batch in the manifest with AddToManifest. A small whole file
// is read once: its stored bytes are held from the hash pass for the upload (held_bytes.h)
// while the budget allows; any other file is read again by the upload.
//
// Hashes are the storage format's digest (the 1993 SHA, as file hashes and saved upload
// contexts are): of the stored bytes for a whole file, of the range text and the stored bytes
// of every range for a patch.
//
// Ownership: a PreparedFile owns its open file (until its upload's stream takes it), its data
// stream and its signature; the keys it enciphers with are borrowed (the job's). One thread at
// a time: built by the prepare thread, handed over through the queue. The preparations return
// result codes and never throw (std::bad_alloc aside).
#pragma once

#include <wx/mstream.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cobrin/storage/halvexclient.h"
#include "platform/findfile.h"
#include "platform/types.h"
#include "service/db/manifest_entry.h"
#include "service/helpers/deltasignature.h"
#include "veltan/streams/stream.h"

namespace brelloc::pipe {
class ThreadSafePipeMessageQueue;
}
class ProgressPacer;
class SqliteManifest;
namespace seeding {
class DataSeedManager;
}

// The user's storage key: AES wins when both are given; none: stored as read.
struct UploadKeys {
    std::string aes;
    std::string blowfish;

    // The cipher's padding unit (16, 8), 0 without a key.
    std::uint32_t PaddingUnit() const { return !aes.empty() ? 16 : !blowfish.empty() ? 8 : 0; }
    // The stored size of `size` plain bytes (PKCS#7: a multiple gains a whole unit).
    std::int64_t StoredSize(std::int64_t size) const;
    // The cipher stream over `plain` (the stream itself without a key). `parallelism` as
    // Cobrin::CryptoStream's. Any thread.
    Veltan::Stream::ptr Encipher(Veltan::Stream::ptr plain, std::uint32_t parallelism = 0) const;

private:
    // The key's cipher contexts, made by the first Encipher and shared by every stream after
    // it (and by copies of these keys made after it): setting a context up cost more than
    // enciphering a small file, and every file of a job made its own twice.
    struct Contexts;
    mutable std::shared_ptr<Contexts> m_contexts;
};

// Signature header fields the pipeline writes (the block size and file size live in
// SignatureHeader itself).
void SetSignatureVersion(SignatureHeader& header, std::uint32_t backupTime, std::uint32_t mtime,
                         std::int64_t fileSize, std::int64_t patchSize, const std::string& hash);
void SetSignatureBackupTime(SignatureHeader& header, std::uint32_t backupTime);

// The checksum register a new version of `name` continues: the NOT of the stored checksum of
// its previous version (kept byte-swapped), or the register over the name's UTF-8 bytes.
std::uint32_t ChecksumSeed(const wxString& name, const std::optional<std::int32_t>& stored);

class PreparedFile {
public:
    // Bits of Kind().
    static constexpr std::int32_t kReset = 0x1;            // the next job sends the file whole
    static constexpr std::int32_t kSeeded = 0x2;           // the data went on a seed disk
    static constexpr std::int32_t kIncompletePatch = 0x4;  // stale resumed ranges remain

    // What the upload reads: a stream made already (the held bytes; null: nothing), or the
    // open file (owned), which becomes its stream, enciphered with `keys` (null: none), only
    // when the upload asks for it: a queued file holds no stream, cipher or buffer.
    struct Source {
        Source(std::nullptr_t = nullptr) {}
        Source(Veltan::Stream::ptr stream) : stream(std::move(stream)) {}
        Source(platform::HANDLE file, const UploadKeys* keys) : file(file), keys(keys) {}
        Veltan::Stream::ptr stream;
        platform::HANDLE file = nullptr;
        const UploadKeys* keys = nullptr;  // outlives the upload
    };

    PreparedFile(const wxString& name, Cobrin::DirtyRanges ranges, std::string hash,
                 ManifestEntry entry, std::uint64_t backupTime, std::uint32_t checksum,
                 std::unique_ptr<wxMemoryOutputStream> signature, const SignatureHeader* header,
                 const wxString& backupTimeHash,
                 const platform::WIN32_FILE_ATTRIBUTE_DATA* attributes, std::string baselineHash,
                 std::string rangeText, bool seeded, Source data);
    ~PreparedFile();
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;

    const wxString& GetName() const { return m_name; }
    // The 20 raw bytes and their 40 hexadecimal digits.
    const std::string& GetHash() const { return m_hash; }
    std::string GetHashHex() const;
    const wxString& GetBackupTimeHash() const { return m_backupTimeHash; }
    // Hexadecimal text of the version a patch applies to; empty for a whole file.
    const std::string& GetBaselineHash() const { return m_baselineHash; }
    std::uint64_t BackupTime() const { return m_backupTime; }
    // Stored byte-swapped, as the manifest keeps it.
    std::uint32_t Checksum() const { return m_checksum; }
    const Cobrin::DirtyRanges& Ranges() const { return m_ranges; }
    const std::string& RangeText() const { return m_rangeText; }
    // The metadata sent with the version ("filehash" and, given attribute data, the file
    // system's bits and times), made anew for each call: nothing of it waits in the queue.
    Cobrin::Metadata Metadata() const;
    std::int32_t& Kind() { return m_kind; }
    ManifestEntry& Entry() { return m_entry; }
    // The stream the upload reads, made from the open file at the first call; null after
    // ReleaseStreams.
    const Veltan::Stream::ptr& Data();
    // Whether Data() holds the very bytes the hash was taken over (a small file, read once):
    // the file itself is closed and nothing about it can change before it is sent.
    bool DataHeld() const { return m_dataHeld; }
    wxMemoryOutputStream* Signature() const { return m_signature.get(); }
    const SignatureHeader* Header() const { return m_header ? &*m_header : nullptr; }
    // Closes the file and frees the stream's buffers, the signature and the ranges once the
    // upload is over: a batch holds a thousand files until its manifest rows are written, and
    // all of those cost far more than what the rows need.
    void ReleaseStreams();

    // Records the stored files of `batch` (backup time not 0) in the manifest: each new
    // version with its checksum, and the manifest's running hash ("_hash") extended over them,
    // all in one transaction. False, nothing changed and state "redownloadmanifest" set, when
    // the database fails: the next job then downloads the manifest again rather than trust a
    // "_hash" that does not match its rows.
    static bool AddToManifest(const std::vector<PreparedFile*>& batch, SqliteManifest& manifest);
    // The running hash after `batch`, starting from `hash` (40 hexadecimal digits or empty),
    // extended in the order of the versions' backup times.
    static std::string ExtendManifestHash(const std::vector<PreparedFile*>& batch,
                                          std::string hash);

private:
    std::uint64_t m_backupTime;
    Veltan::Stream::ptr m_data;
    platform::HANDLE m_file = nullptr;  // owned until Data() makes m_data of it
    const UploadKeys* m_keys = nullptr;
    Cobrin::DirtyRanges m_ranges;
    std::uint32_t m_checksum;
    std::string m_rangeText;
    std::optional<platform::WIN32_FILE_ATTRIBUTE_DATA> m_attributes;
    std::int32_t m_kind;
    wxString m_name;
    std::string m_hash;
    wxString m_backupTimeHash;
    ManifestEntry m_entry;
    std::optional<SignatureHeader> m_header;
    std::unique_ptr<wxMemoryOutputStream> m_signature;
    std::string m_baselineHash;
    bool m_dataHeld = false;
};

// What a preparation reads: the open file (a blocking handle, read from its start by
// positioned reads: its file pointer is neither used nor moved), its
// attribute data (size, times, attributes) and the version's backup time (a FILETIME; 0 for
// the job's own files). On success the prepared file owns the handle; otherwise the caller
// still does.
struct PrepareInput {
    brelloc::pipe::ThreadSafePipeMessageQueue* pipeQueue = nullptr;
    // The bytes read (QM_PREPARE_DATA_PROCESSED); null: not reported.
    ProgressPacer* progress = nullptr;
    // Null: no key. A file read again by its upload keeps the pointer: the keys outlive it.
    const UploadKeys* keys = nullptr;
    wxString name;
    platform::HANDLE handle = nullptr;
    platform::WIN32_FILE_ATTRIBUTE_DATA attributes{};
    std::uint64_t backupTime = 0;
    // Build a signature (the block size of the delta policy) when the policy wants one.
    bool keepSignature = true;
    // The job's seeding: the stored bytes also go, under the device's key, to a seed device.
    seeding::DataSeedManager* seed = nullptr;
    // Whether the backup-time hash is taken; unset: options "savebackuptimehashes" is read. A
    // caller preparing many files reads the setting once for them.
    std::optional<bool> backupTimeHash;
};

// Result codes: 0 with `out` set; EC_SERVER_14 (patch) without a baseline, as the service
// answers a patch whose baseline it lacks: the file goes whole next time; EC_CANCELLED when the
// thread was asked to stop; when seeding, EC_SEED_DEVICE_FULL for no room on a device (a full disk
// too) and EC_UNEXPECTED_SYSTEM_ERROR when the seed copy could not be linked; otherwise the code of
// the failure (TranslateCurrentException).
int PrepareFull(const PrepareInput& input, std::uint32_t& checksum,
                std::unique_ptr<PreparedFile>& out);
// A file read once from its start: its block digests at `digestBlock` bytes, for a comparison
// with a stored signature, and from the very same bytes what a patch keeps of the whole file (its
// new signature when the policy wants one, its MD5 when the backup-time hash is taken). A patch
// built from this read stores no digest of a block it did not see: a block written after it is
// sent, or differs from the new signature and is found by the next comparison.
struct WholeRead {
    std::string digests;  // 20 bytes a block
    std::int64_t length = 0;
    std::unique_ptr<wxMemoryOutputStream> signature;  // null: none
    SignatureHeader header;
    wxString backupTimeHash;
};
// False when the file could not be read whole (an error, or its length changed).
bool ReadWhole(const PrepareInput& input, std::uint32_t digestBlock, WholeRead& out);

// A patch of the 4096-byte blocks in `changed` against `baseline` (the newest manifest row).
// `sizeOverride` -1: the attribute data's size. `whole`, when given, is the read the changed
// blocks were found by: its signature and hash are taken (and moved out) instead of a read.
int PreparePatch(const PrepareInput& input, const ManifestEntry* baseline,
                 std::set<std::uint64_t> changed, std::int64_t sizeOverride,
                 std::uint32_t& checksum, std::unique_ptr<PreparedFile>& out,
                 WholeRead* whole = nullptr);
