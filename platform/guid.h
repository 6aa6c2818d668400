// Identifiers of interfaces, classes and extension functions in their usual binary form.
#pragma once

#include "platform/types.h"

namespace platform {

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

}  // namespace platform
