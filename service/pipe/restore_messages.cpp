/*
 * Packs a request to restore one version of a file to a target path into a pipe payload and reads
 * it back. The payload is the version in 8 bytes, then a group of two texts, the file before the
 * target. PayloadSize, WritePayload and Parse each spell out this layout, so a new field has to go
 * into the three together.
 */
#include "service/pipe/restore_messages.h"

namespace brelloc::pipe {

RestoreForUserPipeMessage::RestoreForUserPipeMessage(const wxString& file, std::int64_t version,
                                                     const wxString& target)
    : PipeMessageBase(PipeMessageType::QM_RESTORE_FOR_USER),
      file(file),
      version(version),
      target(target) {}

std::unique_ptr<PipeMessageBase> RestoreForUserPipeMessage::Clone() const {
    return std::make_unique<RestoreForUserPipeMessage>(DeepCopy(file), version, DeepCopy(target));
}

void RestoreForUserPipeMessage::Dump(std::ostream& out) const {
    PipeMessageBase::Dump(out);
    out << " file=" << file.utf8_string() << " version=" << version
        << " target=" << target.utf8_string();
}

std::uint64_t RestoreForUserPipeMessage::PayloadSize() const {
    return sizeof(std::uint64_t) + TextFieldSize(file) + TextFieldSize(target);
}

void RestoreForUserPipeMessage::WritePayload(BinaryWriter& writer) const {
    // A version of -1 travels as 64 one bits, and the cast in Parse makes it -1 again.
    writer.WriteUInt64(static_cast<std::uint64_t>(version));
    writer.WriteGroup({PipeTextBytes(file), PipeTextBytes(target)});
}

std::unique_ptr<RestoreForUserPipeMessage> RestoreForUserPipeMessage::Parse(
    const std::uint8_t* payload, std::size_t size) {
    return ParseWithReader(payload, size,
                           [](BinaryReader& r) -> std::unique_ptr<RestoreForUserPipeMessage> {
                               const auto version = static_cast<std::int64_t>(r.ReadUInt64());
                               std::vector<ByteString> texts = r.ReadGroup(2);
                               // Bytes left after the second text mean another layout, so the
                               // payload is refused rather than read in part.
                               if (r.Remaining() != 0) {
                                   return nullptr;
                               }
                               return std::make_unique<RestoreForUserPipeMessage>(
                                   TextFromBytes(texts[0]), version, TextFromBytes(texts[1]));
                           });
}

}  // namespace brelloc::pipe
