// A user's restore of one file through the service. Conventions, ownership and errors as
// pipe_message.h.
#pragma once

#include "service/pipe/pipe_message.h"

namespace brelloc::pipe {

// QM_RESTORE_FOR_USER: restores version `version` of `file` (-1: the newest the service can
// restore) to the file `target`, both absolute paths as stores hold names.
class RestoreForUserPipeMessage : public PipeMessageBase {
public:
    RestoreForUserPipeMessage(const wxString& file, std::int64_t version, const wxString& target);
    std::unique_ptr<PipeMessageBase> Clone() const override;
    void Dump(std::ostream& out) const override;
    std::uint32_t MessageId() const override { return toU32(PipeMessageId::QM_RESTORE_FOR_USER); }
    std::uint64_t PayloadSize() const override;
    void WritePayload(BinaryWriter& writer) const override;
    static std::unique_ptr<RestoreForUserPipeMessage> Parse(const std::uint8_t* payload,
                                                            std::size_t size);

    wxString file;
    std::int64_t version;
    wxString target;
};

}  // namespace brelloc::pipe
