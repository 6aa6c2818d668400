#include "platform/desktopsocket.h"

#include <cstdlib>

#include "platform/errors.h"
#include "platform/localrequest.h"
#include "platform/locations.h"

namespace platform {

std::string desktopProgramSocket(uid_t uid, const std::string& program) {
    const auto folder = userRuntimeDir(uid);
    return folder.empty() || program.empty() || program.find('/') != std::string::npos
               ? std::string()
               : (folder / (program + ".socket")).string();
}

BOOL sendDesktopProgramRequest(uid_t uid, const std::string& program, const std::string& request,
                               DWORD timeoutMs) {
    std::string answer;
    if (!askLocalSocket(
            desktopProgramSocket(uid, program), request + "\n",
            [uid](uid_t peer) { return peer == uid; }, timeoutMs, &answer))
        return FALSE;
    char* end = nullptr;
    const unsigned long code = std::strtoul(answer.c_str(), &end, 10);
    if (answer.empty() || *end != '\0') {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    SetLastError(static_cast<DWORD>(code));
    return code == 0 ? TRUE : FALSE;
}

}  // namespace platform
