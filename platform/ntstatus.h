// Completion statuses (NTSTATUS) as the layer stores them in a completed operation's
// OVERLAPPED, and their translation to Windows error codes.
//
// A status is either one of the named values below or a Windows error code wrapped with
// ntStatusFromError; RtlNtStatusToDosError turns either back into the error code. Constant
// tables only: any thread.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
inline constexpr NTSTATUS STATUS_PIPE_BROKEN = static_cast<NTSTATUS>(0xC000014B);

// The status that reports `error`: the named status where there is one, otherwise the error
// wrapped in an error status of the Win32 facility (0xC007xxxx). 0 gives STATUS_SUCCESS.
NTSTATUS ntStatusFromError(DWORD error);

// The Windows error code of a status: the named statuses to their codes (STATUS_CANCELLED to
// ERROR_OPERATION_ABORTED, STATUS_END_OF_FILE to ERROR_HANDLE_EOF, STATUS_PIPE_BROKEN to
// ERROR_BROKEN_PIPE, STATUS_PENDING to ERROR_IO_PENDING), a wrapped error to itself, anything
// else to ERROR_MR_MID_NOT_FOUND.
ULONG RtlNtStatusToDosError(NTSTATUS status);

}  // namespace platform
