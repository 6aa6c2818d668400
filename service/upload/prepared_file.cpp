/*
 * Turns an opened file into a PreparedFile, either whole (PrepareFull) or as the changed ranges
 * against a baseline (PreparePatch, which can take over what ReadWhole gathered). Both hash the
 * bytes in their stored form, after padding and cipher, and can write the same bytes to a seeding
 * device in that pass. The PreparedFile then owns the file handle or the held bytes, builds its
 * data stream when Data is first called and lets go of it in ReleaseStreams. Once the entries have
 * backup times, AddToManifest records a batch and extends the manifest hash in one transaction.
 */
#include "service/upload/prepared_file.h"

#include <openssl/sha.h>
#include <wx/thread.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "cobrin/storage/cipherstream.h"
#include "cobrin/storage/upload_body.h"
#include "platform/handle.h"
#include "service/db/crc32c.h"
#include "service/db/sqlite_manifest.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/seeding/data_seed_manager.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"
#include "service/upload/backup_file.h"
#include "service/upload/held_bytes.h"
#include "service/upload/prepare_filter_stream.h"
#include "service/upload/upload_log.h"
#include "veltan/streams/crypto.h"
#include "veltan/streams/file.h"
#include "veltan/streams/handle.h"
#include "veltan/streams/hash.h"
#include "veltan/streams/null.h"
#include "veltan/streams/transfer.h"
#include "veltan/wx/veltan_wx_stream.h"
#include "veltan/wx/wx_rdiff_filter_input_stream.h"
#include "veltan/wx/wx_win32_stream.h"

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;
using upload::AttributeSize;
using upload::kBlock;
using upload::PrepareLog;
using upload::StopRequested;
using upload::Utf8;

namespace {

// These are the same eight bits that Metadata lists by key (0x4000 + 0x2000 + 0x800 + 0x100 + 0x20
// + 0x4 + 0x2 + 0x1). Other attribute bits do not reach the manifest row.
constexpr std::uint32_t kAttributeMask = 0x6927;

std::uint64_t FileTimeValue(const platform::FILETIME& t) {
    return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

std::uint32_t UnixSeconds(const platform::FILETIME& t) {
    const std::uint64_t v = FileTimeValue(t);
    // FILETIME counts steps of 100 ns from 1601, and this is 1970 in those steps. A time at or
    // before it gives 0 instead of wrapping in the unsigned subtraction; 116444736015000000 gives
    // 1.
    constexpr std::uint64_t kEpoch = 116444736000000000ull;
    return v <= kEpoch ? 0 : static_cast<std::uint32_t>((v - kEpoch) / 10000000ull);
}

boost::posix_time::ptime MetaTime(const platform::FILETIME& t) {
    const std::uint64_t v = FileTimeValue(t);
    // A value above this bound becomes not_a_date_time instead of being added to the 1601 base.
    if (v > 0x24C85995A7568000ull) {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
    // Seconds and the rest are added separately: 10000025 steps are 1 second and 25 steps, which
    // make 2 microseconds, the odd half being dropped.
    return boost::posix_time::ptime(boost::gregorian::date(1601, 1, 1)) +
           boost::posix_time::seconds(static_cast<long>(v / 10000000ull)) +
           boost::posix_time::microseconds(static_cast<long>((v % 10000000ull) / 10));
}

void PushSize(brelloc::pipe::ThreadSafePipeMessageQueue* pipe, PipeMessageId id,
              std::int64_t delta) {
    // Without a pipe nothing is sent. The message carries an unsigned value, so a negative delta
    // would travel as its two's complement bits.
    if (pipe != nullptr) {
        pipe->Push(PipeMessage(id, static_cast<std::uint64_t>(delta)));
    }
}

// The checksum that follows a register continued over the version's metadata text.
std::uint32_t Chain(std::uint32_t& reg, const ManifestEntry& entry) {
    char text[kFileMetadataSize];
    reg = crc32cUpdate(reg, text, FormatFileMetadata(entry, text));
    // The caller's register stays as it is, ready for the next version, and only the returned
    // value is complemented and byte-swapped: a register of 0x12345678 gives 0x87A9CBED.
    // ChecksumSeed undoes exactly this step.
    return __builtin_bswap32(~reg);
}

bool SavesBackupTimeHash(const PrepareInput& input) {
    return input.backupTimeHash ? *input.backupTimeHash
                                : OptionsSettings::GetSaveBackupTimeHashes();
}

// The signature the delta policy wants for a file of `size` bytes, or none.
std::unique_ptr<wxMemoryOutputStream> NewSignature(const PrepareInput& input, std::int64_t size,
                                                   SignatureHeader& header,
                                                   std::uint32_t& blockSize) {
    std::int64_t policyBlock = 0;
    // All of these must hold before a signature is built. The policy's block size is checked to be
    // positive and at most 2^31 before it is narrowed to 32 bits below. Returning none is not an
    // error: the file is then prepared without a signature.
    if (!input.keepSignature || !MayUseDelta(size) ||
        !ShouldUseDelta(Utf8(input.name), size, &policyBlock, false) || policyBlock <= 0 ||
        policyBlock > 0x80000000ll) {
        return nullptr;
    }
    std::unique_ptr<wxMemoryOutputStream> stream;
    std::int64_t length = 0;
    blockSize = static_cast<std::uint32_t>(policyBlock);
    if (!NewSignatureStream(header, stream, length, blockSize)) {
        return nullptr;
    }
    return stream;
}

// The file read once from its start through the progress filter and, when a signature is being
// built, the signature filter: what both preparations hash before anything is sent. Its end is
// the size the file was opened with, unless the file reads on.
class SignedRead {
public:
    SignedRead(const PrepareInput& input, wxMemoryOutputStream* signature, std::uint32_t block)
        : m_file(input.handle, false, 0, AttributeSize(input.attributes)),
          m_filter(m_file, input.progress) {
        if (signature != nullptr) {
            m_rdiff.emplace(m_filter, signature, block);
        }
    }
    Veltan::Stream::ptr Stream() {
        wxInputStream* top = &m_filter;
        if (m_rdiff) {
            top = &*m_rdiff;
        }
        // The stream points at a member of this object, so it must not be read once the SignedRead
        // is gone.
        return std::make_shared<Veltan::VeltanWxStream>(top);
    }
    // False when the signature could not be completed (the caller drops it).
    bool Finish() { return !m_rdiff || m_rdiff->Finish(); }

private:
    // Each layer refers to the one before it, so this order matters: the layers are built from the
    // file upwards and destroyed from the top down.
    wxWin32InputStream m_file;
    wxPrepareFilterInputStream m_filter;
    std::optional<wxRDiffFilterInputStream> m_rdiff;
};

// The manifest row of a new version of the file.
ManifestEntry VersionEntry(const PrepareInput& input, std::int64_t padded,
                           std::int64_t compressedSize, std::int64_t patchSize,
                           const std::string& hash) {
    ManifestEntry entry;
    entry.mtime = UnixSeconds(input.attributes.ftLastWriteTime);
    entry.ctime = UnixSeconds(input.attributes.ftCreationTime);
    // The size recorded is the stored one, padding included, and PreparePatch reads a baseline's
    // filesize in the same measure. The backup time is not filled in here; AddToManifest passes
    // over an entry while it is 0.
    entry.filesize = padded;
    entry.compressedsize = compressedSize;
    entry.patchsize = patchSize;
    entry.hash = upload::Hex(hash);
    entry.attribs = input.attributes.dwFileAttributes & kAttributeMask;
    return entry;
}

// A version's stored bytes on a seeding device, under the device's key with the IV at the head:
// written into a temporary file of the device, linked into its data tree once whole. A copy
// that is not linked is removed, so a device never keeps a partial one.
class SeedCopy {
public:
    SeedCopy(seeding::DataSeedManager& manager, std::uint64_t size, const wxString& name)
        : m_manager(manager), m_temporary(manager.GetTempFilename(size)) {
        const std::string key = manager.getKey(m_temporary.first);
        VELTAN_LOG_INFO(PrepareLog())
            << "(PreparedFile): Seeding " << Utf8(name) << " to " << Utf8(m_temporary.first);
        // CREATE_NEW refuses a name that already exists, so a file already there is not
        // overwritten.
        auto file = std::make_shared<Veltan::FileStream>(
            Utf8(m_temporary.first), Veltan::FileStream::WRITE, Veltan::FileStream::CREATE_NEW);
        m_created = true;
        m_sink = std::make_shared<Veltan::CryptoStream>(
            file, EVP_aes_256_cbc(), key, Veltan::CryptoStream::ivAtHead,
            Veltan::CryptoStream::DIRECTION_WRITE, Veltan::CryptoStream::OPERATION_ENCRYPT, true);
    }
    ~SeedCopy() {
        // The stream is let go before the removal, because Windows can refuse to remove a file
        // that is still open.
        m_sink.reset();
        if (m_created && !m_linked && !wxRemoveFile(m_temporary.first)) {
            VELTAN_LOG_WARN(PrepareLog()) << "Could not remove " << Utf8(m_temporary.first);
        }
    }
    SeedCopy(const SeedCopy&) = delete;
    SeedCopy& operator=(const SeedCopy&) = delete;

    Veltan::Stream& Sink() { return *m_sink; }
    const Veltan::Stream::ptr& SinkPointer() { return m_sink; }
    // Writes the last block and closes the file.
    void Close() { m_sink->close(); }
    // Call it after Close, with the count of all bytes written to the sink: the whole stored file
    // for PrepareFull, header text plus ranges for PreparePatch. A failed link leaves m_linked
    // false, so the destructor removes the temporary file.
    bool Link(const std::string& hash, std::uint64_t storedSize) {
        m_linked = m_manager.LinkSeedFile(m_temporary, upload::Hex(hash), storedSize);
        return m_linked;
    }

private:
    seeding::DataSeedManager& m_manager;
    std::pair<wxString, wxString> m_temporary;
    Veltan::Stream::ptr m_sink;
    bool m_created = false;
    bool m_linked = false;
};

// A failed hash pass's code: a full disk while seeding is the seed device's.
int HashFailure(const char* context, bool seeding) {
    // Must be called from inside a catch block, since it translates the exception being handled.
    const int code = TranslateCurrentException(context);
    return seeding && code == EC_DISK_FULL ? EC_SEED_DEVICE_FULL : code;
}

}  // namespace

std::int64_t UploadKeys::StoredSize(std::int64_t size) const {
    const std::uint32_t unit = PaddingUnit();
    // Adds at least 1 byte and at most a full unit, as block cipher padding does. With a unit of
    // 16, 100 becomes 112, 96 becomes 112 as well, and 0 becomes 16.
    return unit == 0 ? size : size + unit - size % unit;
}

struct UploadKeys::Contexts {
    // The cipher and key `pool` is for: the keys may be set again after a use.
    bool aes = false;
    std::string key;
    std::shared_ptr<Cobrin::CipherContextPool> pool;
};

namespace {

// Guards every UploadKeys' contexts: their users, a prepare and a send thread, take a stream
// a file each.
std::mutex g_contextsMutex;

}  // namespace

Veltan::Stream::ptr UploadKeys::Encipher(Veltan::Stream::ptr plain,
                                         std::uint32_t parallelism) const {
    // AES wins when both keys are set; with neither, the caller gets its plain stream back
    // unwrapped.
    const bool useAes = !aes.empty();
    if (!useAes && blowfish.empty()) {
        return plain;
    }
    const std::string& key = useAes ? aes : blowfish;
    std::shared_ptr<Cobrin::CipherContextPool> pool;
    {
        std::lock_guard lock(g_contextsMutex);
        if (!m_contexts) {
            m_contexts = std::make_shared<Contexts>();
        }
        Contexts& made = *m_contexts;
        // The pool is reused from file to file and made anew only when there is none yet or when
        // it was made for another cipher or key.
        if (!made.pool || made.aes != useAes || made.key != key) {
            made.pool = useAes ? Cobrin::AESStream::contexts(key, true)
                               : Cobrin::BlowfishStream::contexts(key, true);
            made.aes = useAes;
            made.key = key;
        }
        // The local pointer keeps this pool alive after the lock is released, even if another call
        // replaces it for a new key before the stream below is built.
        pool = made.pool;
    }
    if (useAes) {
        return std::make_shared<Cobrin::AESStream>(std::move(plain), std::move(pool), true, 0,
                                                   parallelism);
    }
    return std::make_shared<Cobrin::BlowfishStream>(std::move(plain), std::move(pool), true, 0,
                                                    parallelism);
}

void SetSignatureVersion(SignatureHeader& header, std::uint32_t backupTime, std::uint32_t mtime,
                         std::int64_t fileSize, std::int64_t patchSize, const std::string& hash) {
    header.SetVersion(backupTime, mtime, fileSize, patchSize, hash);
}

void SetSignatureBackupTime(SignatureHeader& header, std::uint32_t backupTime) {
    header.SetBackupTime(backupTime);
}

std::uint32_t ChecksumSeed(const wxString& name, const std::optional<std::int32_t>& stored) {
    // Reverses what Chain returned: 0x87A9CBED byte-swapped is 0xEDCBA987, whose complement
    // 0x12345678 is the register to continue. A file with no stored checksum starts from all ones
    // instead, with its UTF-8 name as the first text.
    if (stored) {
        return ~__builtin_bswap32(static_cast<std::uint32_t>(*stored));
    }
    const wxScopedCharBuffer utf8 = name.utf8_str();
    return crc32cUpdate(0xFFFFFFFFu, utf8.data(), utf8.length());
}

PreparedFile::PreparedFile(const wxString& name, Cobrin::DirtyRanges ranges, std::string hash,
                           ManifestEntry entry, std::uint64_t backupTime, std::uint32_t checksum,
                           std::unique_ptr<wxMemoryOutputStream> signature,
                           const SignatureHeader* header, const wxString& backupTimeHash,
                           const platform::WIN32_FILE_ATTRIBUTE_DATA* attributes,
                           std::string baselineHash, std::string rangeText, bool seeded,
                           Source data)
    : m_backupTime(backupTime),
      m_data(std::move(data.stream)),
      m_file(data.file),
      m_keys(data.keys),
      m_ranges(std::move(ranges)),
      m_checksum(checksum),
      m_rangeText(std::move(rangeText)),
      m_kind(seeded ? kSeeded : 0),
      m_name(name),
      m_hash(std::move(hash)),
      m_backupTimeHash(backupTimeHash),
      m_entry(std::move(entry)),
      m_signature(std::move(signature)),
      m_baselineHash(std::move(baselineHash)) {
    // Decided once, from the stream passed in: a stream that Data builds from the handle later
    // does not change it.
    m_dataHeld = dynamic_cast<HeldBytesStream*>(m_data.get()) != nullptr;
    if (header != nullptr) {
        m_header = *header;
    }
    if (attributes != nullptr) {
        m_attributes = *attributes;
    }
}

PreparedFile::~PreparedFile() {
    // Data and ReleaseStreams both set m_file to null when they take the handle, so it is closed
    // here only if neither has done so.
    if (m_file != nullptr) {
        platform::CloseHandle(m_file);
    }
}

Cobrin::Metadata PreparedFile::Metadata() const {
    Cobrin::Metadata metadata;
    metadata["type"] = std::string("file");
    // This is the raw digest; GetHashHex gives the text form of it.
    metadata["filehash"] = m_hash;
    if (!m_attributes) {
        return metadata;
    }
    static const struct {
        std::uint32_t bit;
        const char* key;
    } kFlags[] = {{0x20, "filesystem.archive"},
                  {0x800, "filesystem.compressed"},
                  {0x4000, "filesystem.encrypted"},
                  {0x2, "filesystem.hidden"},
                  {0x2000, "filesystem.not_content_indexed"},
                  {0x1, "filesystem.read_only"},
                  {0x4, "filesystem.system"},
                  {0x100, "filesystem.temporary"}};
    // Only bits that are set get a key, so a missing key means the attribute was off, provided the
    // attributes were known at all.
    for (const auto& flag : kFlags) {
        if ((m_attributes->dwFileAttributes & flag.bit) != 0) {
            metadata[flag.key] = true;
        }
    }
    metadata["filesystem.creation_time"] = MetaTime(m_attributes->ftCreationTime);
    metadata["filesystem.modification_time"] = MetaTime(m_attributes->ftLastWriteTime);
    metadata["filesystem.access_time"] = MetaTime(m_attributes->ftLastAccessTime);
    return metadata;
}

const Veltan::Stream::ptr& PreparedFile::Data() {
    // The stream is built at the first call and kept, so a file waiting in a batch holds just its
    // handle and no cipher stream. The result is null when neither stream nor handle is left, as
    // after ReleaseStreams.
    if (!m_data && m_file != nullptr) {
        // The stream owns the handle from here, even when the cipher below fails. Its reads are
        // positioned from the start: the prepare thread left the file pointer where it was.
        auto file = std::make_shared<Veltan::HandleStream>(std::exchange(m_file, nullptr), nullptr,
                                                           nullptr, true, true);
        m_data = m_keys != nullptr ? m_keys->Encipher(std::move(file)) : std::move(file);
    }
    return m_data;
}

void PreparedFile::ReleaseStreams() {
    if (m_data) {
        // A failing close is ignored because the stream is dropped either way and the rest of the
        // release must still run.
        try {
            m_data->close();
        } catch (...) {
        }
        m_data.reset();
    }
    if (m_file != nullptr) {
        platform::CloseHandle(std::exchange(m_file, nullptr));
    }
    m_signature.reset();
    // Nothing after the upload reads what went only with it: the batch's recording needs the
    // entry, the name and the checksum.
    Cobrin::DirtyRanges().swap(m_ranges);
    // Swapping with an empty temporary gives the memory back, where clear() may keep the capacity.
    std::string().swap(m_rangeText);
}

std::string PreparedFile::GetHashHex() const {
    return upload::Hex(m_hash);
}

std::string PreparedFile::ExtendManifestHash(const std::vector<PreparedFile*>& batch,
                                             std::string hash) {
    // In the order the service stored the versions (their ids, whose low half is the backup
    // time), as the service extends its own: the order in which answers came back over
    // connections sent side by side is nothing the service can know.
    std::vector<PreparedFile*> stored(batch);
    // The sort is stable, so entries with equal times keep their order in the batch.
    std::stable_sort(stored.begin(), stored.end(), [](PreparedFile* a, PreparedFile* b) {
        return a->m_entry.backuptime < b->m_entry.backuptime;
    });
    for (PreparedFile* file : stored) {
        // An entry still without a backup time takes no part in the hash, just as AddToManifest
        // writes no row for it.
        if (file->m_entry.backuptime == 0) {
            continue;
        }
        const std::string old = hash;
        // Each step hashes the previous hash text, the name and the entry's hash, so the order
        // changes the result. With A at time 20 and B at time 10, B is hashed onto the old value
        // first and A onto what that gives.
        std::string text = hash;
        text += Utf8(file->m_name);
        text += file->m_entry.hash;
        unsigned char digest[20];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        hash = EncodeHash(digest, sizeof digest);
        VELTAN_LOG_DEBUG(PrepareLog())
            << Utf8(file->m_name) << "batch delete: old manifest hash = " << old
            << ", new manifest hash = " << hash;
    }
    return hash;
}

bool PreparedFile::AddToManifest(const std::vector<PreparedFile*>& batch,
                                 SqliteManifest& manifest) {
    // Held until the return, so that the hash read below and the extended one stored at the end
    // belong to the same state of the manifest.
    const auto hold = manifest.Lock();
    SqliteManifest::Statements& s = manifest.statements();
    if (!manifest.IsOpen() || !s.insertFile.IsOk()) {
        return false;
    }
    bool any = false;
    for (PreparedFile* file : batch) {
        any = any || file->m_entry.backuptime != 0;
    }
    // A batch in which no entry has a backup time counts as a success: no transaction is opened
    // and the hash stays as it was.
    if (!any) {
        return true;
    }
    wxString current = manifest.GetHash();
    // The marker for "no hash yet" must not be hashed itself, so the chain then starts from an
    // empty string.
    std::string hash =
        current == SqliteManifest::kNoHash ? std::string() : std::string(current.utf8_str());
    hash = ExtendManifestHash(batch, hash);
    manifest.DropNameCache();
    // Rows are written in name order, the order of the files table's key: a batch comes in
    // the order of its files' sizes or of their answers.
    std::vector<PreparedFile*> byName(batch);
    std::stable_sort(byName.begin(), byName.end(), [](PreparedFile* a, PreparedFile* b) {
        return a->m_name.compare(b->m_name) < 0;
    });
    wxSQLite3Database& db = manifest.database();
    try {
        // The rows and the new manifest hash go into one transaction, so a failure part way leaves
        // neither behind without the other.
        db.Begin();
        wxSQLite3Statement find = db.PrepareStatement("SELECT rowid FROM files WHERE filename=?");
        for (PreparedFile* file : byName) {
            const ManifestEntry& e = file->m_entry;
            if (e.backuptime == 0) {
                continue;
            }
            // Converted once for both statements that name the file.
            const wxScopedCharBuffer name = file->m_name.ToUTF8();
            find.Reset();
            find.Bind(1, name.data());
            wxLongLong rowid = -1;
            {
                // The result set shares the statement: it is not finalized, only left.
                wxSQLite3ResultSet rs = find.ExecuteQuery();
                if (rs.NextRow()) {
                    rowid = rs.GetInt64(0);
                }
            }
            // The column takes a signed value with the same 32 bits; ChecksumSeed receives it
            // signed and casts it back.
            const int checksum = static_cast<int>(file->m_checksum);
            // A known name keeps its row and only gets the new checksum. For a new name the row id
            // must be fetched right after the insert, before another insert changes what
            // GetLastRowId returns.
            if (rowid != -1) {
                s.updateFileChecksum.Reset();
                s.updateFileChecksum.Bind(1, rowid);
                s.updateFileChecksum.Bind(2, checksum);
                s.updateFileChecksum.ExecuteUpdate();
            } else {
                s.insertFile.Reset();
                s.insertFile.Bind(1, name.data());
                s.insertFile.Bind(2, checksum);
                s.insertFile.ExecuteUpdate();
                rowid = db.GetLastRowId();
            }
            // A deletion moves the file's version rows to the deleted side and adds its own row
            // there. Any other version does the reverse, which brings the earlier rows back beside
            // the new one.
            const bool deletion = e.IsDeletion();
            wxSQLite3Statement& copy = deletion ? s.copyPatchesToDeleted : s.copyDeletedToPatches;
            wxSQLite3Statement& remove = deletion ? s.deletePatches : s.deleteDeletedPatches;
            wxSQLite3Statement& insert = deletion ? s.insertDeletedPatch : s.insertPatch;
            // The copy must come first: removing first would leave it nothing to copy.
            for (wxSQLite3Statement* st : {&copy, &remove}) {
                st->Reset();
                st->Bind(1, rowid);
                st->ExecuteUpdate();
            }
            unsigned char raw[20];
            // The row stores the hash as 20 raw bytes, while the entry carries it as text.
            DecodeHash(e.hash, raw);
            insert.Reset();
            insert.Bind(1, rowid);
            insert.Bind(2, wxLongLong(e.backuptime));
            insert.Bind(3, wxLongLong(e.mtime));
            insert.Bind(4, wxLongLong(e.ctime));
            insert.Bind(5, wxLongLong(e.filesize));
            insert.Bind(6, wxLongLong(e.compressedsize));
            insert.Bind(7, raw, sizeof raw);
            insert.Bind(8, wxLongLong(e.patchsize));
            insert.Bind(9, wxLongLong(e.attribs));
            insert.ExecuteUpdate();
        }
        s.setUserValue.Reset();
        s.setUserValue.Bind(1, wxString("_hash"));
        s.setUserValue.Bind(2, wxString::FromUTF8(hash));
        s.setUserValue.ExecuteUpdate();
        db.Commit();
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(PrepareLog())
            << "Unable to add file to manifest: " << Utf8(e.GetMessage());
        try {
            // The rollback can throw too, for instance when Begin was what failed and no
            // transaction is open; the first error is the one already logged.
            db.Rollback();
        } catch (const wxSQLite3Exception&) {
        }
        // The manifest now lacks versions whose entries already have a backup time, so the saved
        // state asks for it to be downloaded again.
        StateSettings::SetRedownloadManifest(true);
        return false;
    }
}

// Returns 0 with `out` set, or an error code with `out` untouched. Only a success takes over
// input.handle: it is closed here when the stored bytes are held, otherwise it passes to the
// PreparedFile. After an error it is still open and remains the caller's.
int PrepareFull(const PrepareInput& input, std::uint32_t& checksum,
                std::unique_ptr<PreparedFile>& out) {
    const UploadKeys noKeys;
    const UploadKeys& keys = input.keys != nullptr ? *input.keys : noKeys;
    const std::int64_t size = AttributeSize(input.attributes);
    const std::int64_t padded = keys.StoredSize(size);
    SignatureHeader header;
    std::uint32_t signatureBlock = 0;
    std::unique_ptr<wxMemoryOutputStream> signature =
        NewSignature(input, size, header, signatureBlock);
    std::string hash;
    wxString backupTimeHash;
    std::uint64_t stored = 0;
    const bool md5 = SavesBackupTimeHash(input);
    std::optional<SeedCopy> seed;
    // A small file's stored bytes are kept for its upload instead of read again.
    std::shared_ptr<HeldBytesStream> held;
    // Nothing is held while seeding. If Reserve gives no buffer either, the pass below writes to a
    // null stream just to get the hashes, and the upload reads the file again.
    if (input.seed == nullptr && padded >= 0) {
        held = HeldBytesStream::Reserve(static_cast<std::size_t>(padded));
    }
    try {
        if (input.seed != nullptr) {
            seed.emplace(*input.seed, static_cast<std::uint64_t>(padded), input.name);
        }
        SignedRead read(input, signature.get(), signatureBlock);
        // The layers from the inside out are file, progress filter, signature filter, MD5, cipher
        // and SHA. The signature and the MD5 therefore see the plain content, while the SHA and
        // the sink see the padded bytes that are stored.
        Veltan::Stream::ptr chain = read.Stream();
        std::shared_ptr<Veltan::_HashStream<0>> md5Stream;
        if (md5) {
            md5Stream = std::make_shared<Veltan::_HashStream<0>>(chain);
            chain = md5Stream;
        }
        auto sha = std::make_shared<Veltan::_HashStream<1>>(keys.Encipher(chain, 1));
        Veltan::Stream& sink = seed   ? seed->Sink()
                               : held ? static_cast<Veltan::Stream&>(*held)
                                      : Veltan::NullStream::get();
        // One byte past the expected end tells a file that grew; asking no more keeps each
        // read (and the wx streams' clearing of the whole request) to the size of the file.
        const std::uint64_t bound = padded >= 0 ? static_cast<std::uint64_t>(padded) + 1 : ~0ull;
        // For a file of 100 bytes and a padding unit of 16, padded is 112 and the bound 113. If
        // the file has grown to 120 bytes its stored form is 128, so the transfer stops at 113 and
        // the comparison with padded below fails.
        stored = Veltan::transferStream(*sha, sink, bound, Veltan::UNTILEOF);
        if (seed) {
            seed->Close();
        }
        hash = sha->hash();
        if (md5Stream) {
            backupTimeHash = wxString::FromUTF8(upload::Hex(md5Stream->hash()));
        }
        if (!read.Finish()) {
            signature.reset();
        }
    } catch (...) {
        const int code = HashFailure("hash baseline", input.seed != nullptr);
        VELTAN_LOG_ERROR(PrepareLog()) << "failed to hash baseline stream: " << code;
        return code;
    }
    // Tested before the size check, because a stop can cut the read short and would otherwise be
    // reported as a file that changed.
    if (StopRequested()) {
        return EC_CANCELLED;
    }
    if (static_cast<std::int64_t>(stored) != padded) {
        // The file changed between its attributes and its reading: what was hashed is no
        // version the attributes describe. The next job takes it again.
        VELTAN_LOG_WARN(PrepareLog()) << "File changed while it was read: " << Utf8(input.name);
        return EC_OPEN_FILES_SKIPPED;
    }
    if (seed && !seed->Link(hash, stored)) {
        return EC_UNEXPECTED_SYSTEM_ERROR;
    }
    PreparedFile::Source data;
    if (held) {
        // Rewound so that the upload starts from the first held byte.
        held->seek(0, Veltan::Stream::BEGIN);
        data = Veltan::Stream::ptr(std::move(held));
    }
    // A whole upload records -1 as its compressed size and the stored size as its patch size;
    // PreparePatch puts the patch's bytes in both.
    ManifestEntry entry = VersionEntry(input, padded, -1, static_cast<std::int64_t>(stored), hash);
    // This also advances the caller's register, so it comes after the last point of failure: a
    // file that was not prepared leaves the register alone. It must run before the entry is moved
    // away.
    const std::uint32_t sum = Chain(checksum, entry);
    if (data.stream) {
        // Everything the upload needs is held: the file is not read again.
        platform::CloseHandle(input.handle);
    } else {
        data = {input.handle, input.keys};
    }
    const SignatureHeader* headerCopy = signature ? &header : nullptr;
    out = std::make_unique<PreparedFile>(
        input.name, Cobrin::DirtyRanges{}, std::move(hash), std::move(entry), input.backupTime, sum,
        std::move(signature), headerCopy, backupTimeHash, &input.attributes, std::string(),
        std::string(), seed.has_value(), std::move(data));
    return 0;
}

// One read serves up to three uses: the new version's signature, the digests at `digestBlock` for
// comparing with the old one, and the MD5. It does not go through the progress filter, so it
// reports nothing and does not react to a stop. When it returns false, `out` may be partly filled
// and must not be used.
bool ReadWhole(const PrepareInput& input, std::uint32_t digestBlock, WholeRead& out) {
    try {
        wxWin32InputStream file(input.handle, false, 0, wxInvalidOffset);
        // The length comes from the open file, not from the attributes, and the bytes read are
        // compared with it below.
        out.length = static_cast<std::int64_t>(file.GetLength());
        std::uint32_t signatureBlock = 0;
        out.signature = NewSignature(input, out.length, out.header, signatureBlock);
        wxInputStream* top = &file;
        std::optional<wxRDiffFilterInputStream> forSignature;
        if (out.signature) {
            top = &forSignature.emplace(file, out.signature.get(), signatureBlock);
        }
        wxMemoryOutputStream digests;
        std::optional<wxRDiffFilterInputStream> forDiff;
        forDiff.emplace(*top, &digests, digestBlock);
        Veltan::Stream::ptr chain = std::make_shared<Veltan::VeltanWxStream>(&*forDiff);
        std::shared_ptr<Veltan::_HashStream<0>> md5;
        if (SavesBackupTimeHash(input)) {
            md5 = std::make_shared<Veltan::_HashStream<0>>(chain);
            chain = md5;
        }
        const std::uint64_t read = Veltan::transferStream(*chain, Veltan::NullStream::get());
        // A failed read can end the transfer just as the end of the file does, so the stream's own
        // error is looked at before the count.
        if (file.GetLastError() != wxSTREAM_NO_ERROR && file.GetLastError() != wxSTREAM_EOF) {
            return false;
        }
        if (static_cast<std::int64_t>(read) != out.length) {
            VELTAN_LOG_WARN(PrepareLog()) << "File changed while it was read: " << Utf8(input.name);
            return false;
        }
        // The comparison cannot do without the digests, so failing to complete them fails the
        // whole read, while an incomplete signature is merely dropped.
        if (!forDiff->Finish()) {
            return false;
        }
        if (forSignature && !forSignature->Finish()) {
            out.signature.reset();
        }
        out.digests.assign(digests.GetLength(), '\0');
        digests.CopyTo(out.digests.data(), out.digests.size());
        if (md5) {
            out.backupTimeHash = wxString::FromUTF8(upload::Hex(md5->hash()));
        }
        return true;
    } catch (...) {
        VELTAN_LOG_ERROR(PrepareLog()) << "failed to read " << Utf8(input.name) << ": "
                                       << TranslateCurrentException("read for patch");
        return false;
    }
}

// `changed` is a copy because the tail blocks are added to it. A given `whole` supplies signature,
// header and MD5 from a read already made; its signature is moved out, so it serves one call. As
// in PrepareFull, the handle is taken over only when 0 is returned.
int PreparePatch(const PrepareInput& input, const ManifestEntry* baseline,
                 std::set<std::uint64_t> changed, std::int64_t sizeOverride,
                 std::uint32_t& checksum, std::unique_ptr<PreparedFile>& out, WholeRead* whole) {
    if (baseline == nullptr) {
        return EC_SERVER_14;
    }
    const UploadKeys noKeys;
    const UploadKeys& keys = input.keys != nullptr ? *input.keys : noKeys;
    // A negative override means that the size in the attributes counts.
    const std::int64_t size = sizeOverride >= 0 ? sizeOverride : AttributeSize(input.attributes);
    const std::int64_t padded = keys.StoredSize(size);
    const std::int64_t baseSize = baseline->filesize;
    SignatureHeader header;
    std::uint32_t signatureBlock = 0;
    std::unique_ptr<wxMemoryOutputStream> signature;
    wxString backupTimeHash;
    if (whole != nullptr) {
        signature = std::move(whole->signature);
        header = whole->header;
        backupTimeHash = whole->backupTimeHash;
    } else {
        signature = NewSignature(input, size, header, signatureBlock);
    }
    const bool md5 = whole == nullptr && SavesBackupTimeHash(input);
    std::string hash;
    Cobrin::DirtyRanges ranges;
    std::uint64_t patchBytes = 0;
    std::string rangeText;
    std::optional<SeedCopy> seed;
    try {
        // The signature of the new version is built whole: the blocks a stored one would
        // keep are read again, which costs one read of the file.
        if (whole == nullptr && (signature || md5)) {
            // This pass comes on top of reading the changed ranges, so its bytes are announced to
            // the progress as extra work.
            if (input.pipeQueue != nullptr) {
                input.pipeQueue->Push(PipeMessage(PipeMessageId::QM_CHANGE_PROGRESS_PREPARE_SIZE,
                                                  static_cast<std::uint64_t>(size)));
            }
            SignedRead read(input, signature.get(), signatureBlock);
            auto md5Stream = std::make_shared<Veltan::_HashStream<0>>(read.Stream());
            Veltan::transferStream(*md5Stream, Veltan::NullStream::get());
            if (md5) {
                backupTimeHash = wxString::FromUTF8(upload::Hex(md5Stream->hash()));
            }
            if (!read.Finish()) {
                signature.reset();
            }
            if (StopRequested()) {
                return EC_CANCELLED;
            }
        }
        // The blocks at the end always go: the padding moves with the size.
        const std::int64_t lastNew = padded > 0 ? (padded - 1) / kBlock : 0;
        std::size_t added = 0;
        // Example with kBlock taken as 4096, a baseline of 10000 bytes, a padded size of 12304 and
        // `changed` holding only 0: lastNew is 3, and the loop adds blocks 2, 3 and 4. When the
        // file has shrunk, the minimum makes the loop start at its new last block instead.
        for (std::int64_t b = std::min(baseSize / kBlock, lastNew); b <= padded / kBlock + 1; ++b) {
            added += changed.insert(static_cast<std::uint64_t>(b)).second ? 1 : 0;
        }
        if (added != 0) {
            PushSize(input.pipeQueue, PipeMessageId::QM_CHANGE_PREPARE_SIZE,
                     static_cast<std::int64_t>(added) * kBlock);
            PushSize(input.pipeQueue, PipeMessageId::QM_CHANGE_SEND_SIZE,
                     static_cast<std::int64_t>(added) * kBlock);
        }
        std::uint64_t dirtyBlocks = 0;
        // The set runs in ascending order, which both the break and the merging rely on. In the
        // example, block 0 gives 0 to 4095, blocks 2 and 3 merge into 8192 to 12303, and block 4
        // starts at 16384, past the end, and stops the loop.
        for (std::uint64_t b : changed) {
            const std::uint64_t first = b * kBlock;
            if (static_cast<std::int64_t>(first) >= padded) {
                break;
            }
            ++dirtyBlocks;
            const std::uint64_t last =
                std::min<std::uint64_t>(first + kBlock - 1, static_cast<std::uint64_t>(padded - 1));
            if (!ranges.empty() && ranges.back().second + 1 == first) {
                ranges.back().second = last;
            } else {
                ranges.emplace_back(first, last);
            }
        }
        // With a padded size above 0 its last block is in the set, so there are no ranges only
        // when the stored size is 0 or less. The preparation still goes on, with the header text
        // alone.
        if (ranges.empty()) {
            VELTAN_LOG_WARN(PrepareLog()) << "Failed to prepare '" << Utf8(input.name)
                                          << "' (size=" << size << "). Suggest move it away, "
                                          << "do a manual backup, and move files back.";
        }
        rangeText = Cobrin::legacyPatchHeader(ranges, static_cast<std::uint64_t>(padded));
        // This stream does not own the handle, which must stay open for the PreparedFile built at
        // the end.
        auto source = keys.Encipher(
            std::make_shared<Veltan::HandleStream>(input.handle, nullptr, nullptr, false, true), 1);
        if (input.seed != nullptr) {
            // The size asked for is an upper bound, as the last block may be short: in the example
            // three blocks count 12288 bytes, while the ranges hold 8208.
            seed.emplace(*input.seed, dirtyBlocks * kBlock + rangeText.size(), input.name);
        }
        auto sha = std::make_shared<Veltan::_HashStream<1>>(
            seed ? seed->SinkPointer() : Veltan::NullStream::getPtr(), false);
        // The header text comes first, both in the hash and in the seed copy, followed by the
        // ranges in ascending order.
        sha->write(rangeText.data(), rangeText.size());
        for (const auto& [first, last] : ranges) {
            // Ranges count bytes of the stored form, so the seek is made on the outer stream and
            // not on the file below it.
            source->seek(static_cast<std::int64_t>(first), Veltan::Stream::BEGIN);
            const std::uint64_t want = last - first + 1;
            const std::uint64_t got = Veltan::transferStream(*source, *sha, want);
            // Getting less than the range means the file became shorter after its size was taken,
            // so the patch would not match its own header.
            if (got != want) {
                VELTAN_LOG_WARN(PrepareLog())
                    << "File changed while it was read: " << Utf8(input.name);
                return EC_OPEN_FILES_SKIPPED;
            }
            patchBytes += got;
        }
        if (seed) {
            seed->Close();
        }
        hash = sha->hash();
    } catch (...) {
        const int code = HashFailure("hash patch", input.seed != nullptr);
        VELTAN_LOG_ERROR(PrepareLog()) << "failed to hash patch stream: " << code;
        return code;
    }
    // The range loop does not look for a stop itself. It is noticed here, before the link, so a
    // cancelled patch leaves only a temporary seed copy, which the destructor removes.
    if (StopRequested()) {
        return EC_CANCELLED;
    }
    if (seed && !seed->Link(hash, patchBytes + rangeText.size())) {
        return EC_UNEXPECTED_SYSTEM_ERROR;
    }
    if (input.pipeQueue != nullptr) {
        input.pipeQueue->Push(PipeMessage(PipeMessageId::QM_END_AUTOTHROTTLED_PREPARE));
    }
    // Both sizes count the range bytes without the header text, 8208 in the example, whereas the
    // seed copy was linked with the header included.
    ManifestEntry entry = VersionEntry(input, padded, static_cast<std::int64_t>(patchBytes),
                                       static_cast<std::int64_t>(patchBytes), hash);
    const std::uint32_t sum = Chain(checksum, entry);
    // A baseline hash that decodes to nothing is passed on as an empty string.
    std::string baselineHash = upload::Unhex(baseline->hash).empty() ? "" : baseline->hash;
    // The header describes the signature, so it goes along only if the signature was completed.
    const SignatureHeader* headerCopy = signature ? &header : nullptr;
    out = std::make_unique<PreparedFile>(
        input.name, std::move(ranges), std::move(hash), std::move(entry), input.backupTime, sum,
        std::move(signature), headerCopy, backupTimeHash, &input.attributes,
        std::move(baselineHash), std::move(rangeText), seed.has_value(),
        PreparedFile::Source(input.handle, input.keys));
    return 0;
}
