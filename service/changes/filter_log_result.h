// The results of draining the change log, and the kinds of change the log records.
//
// Codes of the form 0xF0xxxxxx are the change monitor's own; callers tell them from the
// program's result codes by the top byte (IsFilterLogCode).
#pragma once

#include <cstdint>

namespace FilterLogResult {
inline constexpr std::int32_t Success = 0;
// The driver refused both names offered for the new log.
inline constexpr std::int32_t RotateFailed = static_cast<std::int32_t>(0xF0000002);
// The status query failed or reported an error, or a SHUTDOWN line carried an error.
inline constexpr std::int32_t DriverError = static_cast<std::int32_t>(0xF0000003);
// A log file cannot be opened for parsing.
inline constexpr std::int32_t LogOpenFailed = static_cast<std::int32_t>(0xF0000004);
// A STARTUP line without a SHUTDOWN before it: the monitor lost changes.
inline constexpr std::int32_t Blind = static_cast<std::int32_t>(0xF0000005);
// changes.dat cannot be opened or prepared.
inline constexpr std::int32_t UpdaterFailed = static_cast<std::int32_t>(0xF0000006);
// Two or more logs of more than 150 MiB together were deleted unparsed.
inline constexpr std::int32_t LogsTooLarge = static_cast<std::int32_t>(0xF0000007);
// Writing changes.dat failed; the file has been deleted.
inline constexpr std::int32_t DatabaseError = static_cast<std::int32_t>(0xF0000008);
// The control device cannot be opened (the program's "no filter device").
inline constexpr std::int32_t NoDevice = -32;
// The parser's line buffer cannot be had.
inline constexpr std::int32_t OutOfMemory = -254;
}  // namespace FilterLogResult

inline bool IsFilterLogCode(std::int32_t result) {
    return (static_cast<std::uint32_t>(result) >> 24) == 0xF0;
}

// ops.type of changes.dat.
enum FilterOpType : int {
    kOpWrite = 0,
    kOpCreate = 1,
    kOpRename = 2,
    kOpDelete = 3,
    kOpTruncate = 4,
    kOpCreateRenamedDirectory = 5,
    kOpSectionSync = 6,
    kOpSetValid = 7,
};
