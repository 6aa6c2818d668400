// The change monitor's control device on Linux, as both sides speak it: the host `zrdfilterd`
// serves it, the service's driver client calls it. Header only; nothing here opens anything.
//
// Where: a Unix-domain stream socket, controlSocketPath() (the runtime folder of
// platform/locations.h, named "<code>filter" as the device is "\\.\<code>filter"). The socket
// is mode 0600 and the host answers only peers whose credentials (SO_PEERCRED) say uid 0.
//
// A connection is one open handle of the device. Right after connecting, the client reads the
// open answer: a 32-bit little-endian NTSTATUS, STATUS_SUCCESS when the device was free, or
// STATUS_DEVICE_ALREADY_ATTACHED when another connection holds it or the host is shutting
// down; after a refusal the host closes the connection. While open, the client may send any
// number of requests, one at a time, each answered before the next is read:
//
//   request  u32 code | u32 input length (bytes) | u32 output length (bytes) | input bytes
//   answer   u32 status (NTSTATUS) | u32 information (bytes) | information bytes of output
//
// All numbers are little-endian. Input and output lengths are at most kMaxTransfer; a request
// over it, or any frame that cannot be read whole, ends the connection without an answer.
// The output length is the size of the caller's output buffer as the codes below use it
// (a small buffer gives the codes' own answers, such as STATUS_BUFFER_TOO_SMALL); the answer
// carries exactly `information` bytes. Closing the connection closes the handle.
//
// Names in inputs and outputs are UTF-16LE code units of an absolute UTF-8 path, as the codes
// of the device take them; an input name ends at its first NUL unit or at the end of the input;
// an output name is followed by one NUL unit. The host accepts log and rule file names only
// inside the service's data or configuration folder (serviceDataDir(), serviceConfigDir()),
// and opens them without following a link at their end; other names give STATUS_ACCESS_DENIED.
//
// Codes (the values of the device's control codes):
//   IOCTL_ZRD_GET_VERSION         output 8 bytes: kDriverVersion; 4 to 7 bytes: kDriverVersion32
//   IOCTL_ZRD_GET_STATUS          output 4 or 8 bytes: last error code (ZRDError), then the
//                                 status word (kNothingSinceRotation when nothing happened since
//                                 the last rotation); reading clears both
//   IOCTL_ZRD_ROTATE_LOG          input the new log name; output the previous one
//   IOCTL_ZRD_SET_FILTER_FILE     input the new include rule file; output the previous one
//   IOCTL_ZRD_SET_BLACKLIST_FILE  input the new exclude rule file; output the previous one
// An unknown code answers STATUS_SUCCESS with no output.
//
// The rule and log line formats are in zrdfilter/lineformat.h.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/locations.h"

namespace zrdfilter {

inline constexpr std::uint32_t IOCTL_ZRD_GET_VERSION = 0x84000;
inline constexpr std::uint32_t IOCTL_ZRD_GET_STATUS = 0x84008;
inline constexpr std::uint32_t IOCTL_ZRD_ROTATE_LOG = 0x88004;
inline constexpr std::uint32_t IOCTL_ZRD_SET_FILTER_FILE = 0x8800C;
inline constexpr std::uint32_t IOCTL_ZRD_SET_BLACKLIST_FILE = 0x88010;

inline constexpr std::uint64_t kDriverVersion = 0x0002001400020000ULL;
inline constexpr std::uint32_t kDriverVersion32 = 0x00050001;
inline constexpr std::uint32_t kNothingSinceRotation = 0x60000001;

inline constexpr std::uint32_t kMaxTransfer = 65536;
inline constexpr std::uint32_t kRequestHeaderSize = 12;
inline constexpr std::uint32_t kAnswerHeaderSize = 8;

// Statuses a client meets on the socket (NTSTATUS values, unsigned here).
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusDeviceAlreadyAttached = 0xC0000038;
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;

// The driver's error codes (`ZRDError`) as IOCTL_ZRD_GET_STATUS and the log's ERROR and
// SHUTDOWN lines report them. Any code but 0 read by the service means changes may be lost.
enum ZRDError : std::uint32_t {
    ZRD_ERROR_NONE = 0,
    ZRD_ERROR_LOG_FILE = 1,           // log cannot be opened at start / a line cannot be written
    ZRD_ERROR_NO_RECORD = 2,          // no record for a status line or another reason
    ZRD_ERROR_MOUNT_FILTER = 3,       // a file system being mounted could not be watched
    ZRD_ERROR_REGISTRY = 4,           // the service key cannot be read or written
    ZRD_ERROR_PARAMETERS_MEMORY = 5,  // no memory while reading the parameters
    ZRD_ERROR_RECORD_MEMORY = 6,      // no memory for a change record
    ZRD_ERROR_LOST_CHANGES = 7,       // pending limit reached, or the event queue overflowed
    ZRD_ERROR_ROTATE_REFUSED = 8,     // the new log file cannot be opened or created
    ZRD_ERROR_LOG_OPEN = 9,           // the log cannot be opened for a writing pass
    ZRD_ERROR_LOG_OBJECT = 10,        // the opened log cannot be referenced
    ZRD_ERROR_INCLUDE_RULES = 11,     // include rules could not be loaded at start
    ZRD_ERROR_EXCLUDE_RULES = 12,     // exclude rules could not be loaded at start
    ZRD_ERROR_NAME_UNAVAILABLE = 13,  // a change was dropped because its name could not be had
};

// The status word that comes with ZRD_ERROR_LOST_CHANGES.
inline constexpr std::uint32_t kStatusLostChanges = 0x80000005;

// The control socket of the product code name in force (platform::productCodeName()).
inline std::filesystem::path controlSocketPath() {
    return platform::runtimeDir() / (platform::productCodeName() + "filter");
}

}  // namespace zrdfilter
