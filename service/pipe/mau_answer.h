// QM_CHECK_MAU's answer: whether the asking user may use a directory account's restores and
// configuration on this machine (service/helpers/mau_check.h), as the service builds it for the
// peer it checked and as the programs read it. The programs cannot read the sealed record
// themselves; the service decides from the peer's credentials.
#pragma once

#include <optional>

#include <wx/string.h>

#include "platform/userids.h"
#include "service/pipe/pipe_message.h"

namespace brelloc::pipe {

struct MauAnswer {
    bool refused = false;
    wxString name;  // the machine administrator user's account name, when it may be shown
};

// The answer for `uid`: a refusal names the account only when the machine's "displayuser" is on.
PipeMessage MauAnswerFor(uid_t uid);

// The answer in `message`, if it is one. A host that does not check (another result than 0 or
// a refusal) lets the user on: the service checks each restore again.
std::optional<MauAnswer> ReadMauAnswer(const PipeMessageBase& message);

}  // namespace brelloc::pipe
