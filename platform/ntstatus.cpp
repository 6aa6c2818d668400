/*
 * Translates between completion statuses and Windows error codes by scanning one small table in
 * either direction, with a packed form of the error number for codes the table does not hold.
 */
#include "platform/ntstatus.h"

#include "platform/errors.h"

namespace platform {

namespace {

struct StatusEntry {
    NTSTATUS status;
    DWORD error;
};

constexpr StatusEntry kStatuses[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},         {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},  {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_PIPE_BROKEN, ERROR_BROKEN_PIPE},
};

constexpr std::uint32_t kWin32ErrorStatus = 0xC0070000;

}  // namespace

NTSTATUS ntStatusFromError(DWORD error) {
    for (const auto& e : kStatuses) {
        if (e.error == error) {
            return e.status;
        }
    }
    // Error 5 becomes 0xC0070005, which RtlNtStatusToDosError unpacks to 5 again. Bits above the
    // low 16 are dropped.
    return static_cast<NTSTATUS>(kWin32ErrorStatus | (error & 0xFFFF));
}

ULONG RtlNtStatusToDosError(NTSTATUS status) {
    for (const auto& e : kStatuses) {
        if (e.status == status) {
            return e.error;
        }
    }
    auto bits = static_cast<std::uint32_t>(status);
    if ((bits & 0xFFFF0000) == kWin32ErrorStatus) {
        return bits & 0xFFFF;
    }
    return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace platform
