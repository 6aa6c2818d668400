/*
 * Reads and writes a file's signature as one blob in its file-state row: four magic bytes, the
 * header, then the digests. Reading gives a stream over a private copy; appending loads the blob
 * into a memory stream placed after the header, and StoreSignature() later patches the header in
 * place and saves the whole stream. SignatureConflicts() compares a header with a manifest entry
 * and touches no storage.
 */
#include "service/db/signature_store.h"

#include <cstring>
#include <sstream>

std::unique_ptr<wxInputStream> OpenSignatureStream(const PathString& file, FileStates& states) {
    wxMemoryBuffer stored;
    if (!states.GetRdiff(stored, file) || stored.GetDataLen() == 0)
        return nullptr;
    auto stream = std::make_unique<wxMemoryInputStream>(stored.GetData(), stored.GetDataLen());
    // The stream must own its bytes: the buffer goes away with this scope.
    return std::make_unique<wxMemoryInputStream>(*stream);
}

bool ReadAdsSignature(const PathString& file, FileStates& states, SignatureHeader& header,
                      wxMemoryBuffer& digests) {
    std::unique_ptr<wxInputStream> stream = OpenSignatureStream(file, states);
    return ReadRdiffSignature(header, stream.get(), digests, -1, -1);
}

bool LoadSignatureForAppend(const PathString& file, std::int64_t& length, FileStates& states,
                            SignatureHeader& header,
                            std::unique_ptr<wxMemoryOutputStream>& stream) {
    wxMemoryBuffer stored;
    // The length test comes first because the magic and header are read straight from the buffer
    // below.
    if (!states.GetRdiff(stored, file) || stored.GetDataLen() < kSignaturePrefixLength)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(stored.GetData());
    std::uint32_t magic = 0;
    // The magic is little-endian: bytes 01 02 03 04 give 0x04030201.
    for (int i = 3; i >= 0; --i)
        magic = (magic << 8) | bytes[i];
    if (magic != kSignatureMagic)
        return false;
    std::memcpy(header.bytes.data(), bytes + 4, header.bytes.size());
    auto out = std::make_unique<wxMemoryOutputStream>();
    out->Write(stored.GetData(), stored.GetDataLen());
    if (out->LastWrite() != stored.GetDataLen() || out->SeekO(kSignaturePrefixLength) < 0)
        return false;
    // The caller's stream and length are set here, after the last check, so a failure leaves them
    // alone; `header` may already be overwritten by then.
    stream = std::move(out);
    length = kSignaturePrefixLength;
    return true;
}

bool StoreSignature(wxMemoryOutputStream& stream, const PathString& file, FileStates& states,
                    const SignatureHeader& header) {
    const wxFileOffset end = stream.GetLength();
    // Offset 4 skips the magic, which stays as it was written.
    if (end < kSignaturePrefixLength || stream.SeekO(4) < 0)
        return false;
    stream.Write(header.bytes.data(), header.bytes.size());
    const bool written = stream.LastWrite() == header.bytes.size();
    // Back to the end even if the header write failed, so that a later write can't land on the
    // digests.
    stream.SeekO(0, wxFromEnd);
    if (!written)
        return false;
    wxMemoryBuffer whole;
    const size_t size = static_cast<size_t>(end);
    stream.CopyTo(whole.GetWriteBuf(size), size);
    whole.UngetWriteBuf(size);
    if (!states.SetRdiff(file, whole))
        return false;
    return DeleteAdsSignature(file);
}

bool DeleteAdsSignature(const PathString&) {
    return true;
}

std::vector<std::string> SignatureConflicts(const SignatureHeader& header,
                                            const ManifestEntry& entry) {
    std::vector<std::string> conflicts;
    auto compare = [&](const char* field, const auto& ours, const auto& theirs) {
        std::ostringstream line;
        line << field << " rdiffheader = " << ours << ", manifest = " << theirs;
        if (!(ours == theirs))
            conflicts.push_back(line.str());
    };
    compare("Backup time", header.BackupTime(), entry.backuptime);
    compare("FileSize", header.FileSize(), entry.filesize);
    compare("mtime", header.ModificationTime(), entry.mtime);
    compare("Patchsize", header.PatchSize(), entry.patchsize);
    // The header holds raw digest bytes and the manifest hexadecimal text, so the digest is
    // encoded before the two are compared.
    const std::string digest = header.Digest();
    compare("Hash", EncodeHash(digest.data(), digest.size()), entry.hash);
    return conflicts;
}
