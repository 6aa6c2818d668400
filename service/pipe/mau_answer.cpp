/*
 * Builds and reads the answer to QM_CHECK_MAU, carried in a general QM_REQUEST_RESULT message. The
 * verdict goes in int1, the request being answered in value and the account name in text, so both
 * functions must agree on these places.
 */
#include "service/pipe/mau_answer.h"

#include "service/helpers/mau_check.h"
#include "service/pipe/pipe_server.h"

namespace brelloc::pipe {

PipeMessage MauAnswerFor(uid_t uid) {
    const bool refused = !UserIsMau(uid);
    return PipeMessage(PipeMessageId::QM_REQUEST_RESULT, refused ? kRequestRefused : 0,
                       std::uint64_t{toU32(PipeMessageId::QM_CHECK_MAU)}, 0,
                       refused ? MauNameToTell() : wxString());
}

std::optional<MauAnswer> ReadMauAnswer(const PipeMessageBase& message) {
    const auto* answer = dynamic_cast<const PipeMessage*>(&message);
    // The id alone is not enough: value must also name QM_CHECK_MAU, or the result of another
    // request would be taken for this answer.
    if (answer == nullptr || answer->id != PipeMessageId::QM_REQUEST_RESULT ||
        answer->value != toU32(PipeMessageId::QM_CHECK_MAU)) {
        return std::nullopt;
    }
    MauAnswer read;
    read.refused = answer->int1 == kRequestRefused;
    if (read.refused) {
        read.name = answer->text;
    }
    return read;
}

}  // namespace brelloc::pipe
