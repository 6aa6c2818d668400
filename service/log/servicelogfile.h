// The service log file: one UTF-8 text file of CR LF lines, each beginning with a time stamp
// "ddMonYYYY HH:MM:SS " (local time, C-locale month names) and the program's name.
//
// ServiceLogFile owns the append handle and the log lock. Every line goes to the file in one
// append write under the lock; `Rotate` trims the file to its last 25 MiB and 14 days by writing
// the kept lines to a new owner-only file beside it (a piece at a time: a rotation holds no
// more than a piece of the log in memory), opening that file for appending and renaming it
// over the log, all under the same lock: writers wait while it runs, so no line is lost and a
// failure at any step leaves the old file and handle in use. A file with nothing to trim (small
// enough, its first and oldest line recent) is left as it is.
//
// Thread safety: any thread. Nothing throws (std::bad_alloc aside); failures are returned as
// texts for the caller to log once the lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

// A line longer than this is cut when written and when read back by the rotation.
inline constexpr std::size_t kMaxLogLineBytes = 16 * 1024 * 1024;
// The rotation keeps at most this much of the end of the file...
inline constexpr std::uint64_t kMaxLogFileBytes = 0x1900000;
// ...and only lines of the last 14 days.
inline constexpr std::time_t kLogKeepSeconds = 14 * 24 * 3600;
// The service rotates its log when a line takes it past this size, so that a flood of lines
// between backups cannot fill the disk.
inline constexpr std::uint64_t kRotateLogFileBytes = kMaxLogFileBytes + kMaxLogFileBytes / 5;

// "ddMonYYYY HH:MM:SS " of `when` in local time, whatever the process's locale.
std::string FormatLogTimeStamp(std::time_t when);
// The time of a line that begins with a time stamp as FormatLogTimeStamp writes it (only its
// first 18 bytes are looked at); none for a continuation line.
std::optional<std::time_t> ParseLogTimeStamp(std::string_view line);

// The lines of `text` to keep after a rotation: from the first line stamped at or after
// `cutoff`, continuation lines following the decision of the stamped line before them. With
// `startsMidLine` the first (partial) line is dropped. A line over kMaxLogLineBytes keeps its
// first kMaxLogLineBytes bytes and its line end; the lines after it are judged as usual.
std::string KeepRecentLogLines(std::string_view text, bool startsMidLine, std::time_t cutoff);

// KeepRecentLogLines over a text that comes in pieces of any size. Between pieces it holds no
// more than a time stamp's bytes: the rotation reads a log of many megabytes a piece at a time.
class RecentLogLines {
public:
    RecentLogLines(bool startsMidLine, std::time_t cutoff)
        : m_cutoff(cutoff), m_inFirstLine(startsMidLine) {}
    // Appends to `kept` what is kept of `piece`.
    void Feed(std::string_view piece, std::string& kept);
    // The end of the text: judges a last line that has no line end.
    void Finish(std::string& kept);

private:
    // Judges the current line by its first bytes (`body`, without its line end).
    void Judge(std::string_view body);
    void NextLine();

    std::time_t m_cutoff;
    bool m_inFirstLine;
    bool m_dropping = true;
    bool m_judged = false;
    std::string m_head;          // the current line's bytes while it is not judged yet
    std::size_t m_length = 0;    // of the current line once judged, bytes seen
    bool m_cutAtReturn = false;  // the last byte cut from an overlong line was a CR
};

class ServiceLogFile {
public:
    ServiceLogFile() = default;
    ~ServiceLogFile();
    ServiceLogFile(const ServiceLogFile&) = delete;
    ServiceLogFile& operator=(const ServiceLogFile&) = delete;

    // Opens (creating owner-only) `path` for appending, replacing any open file. False with the
    // thread's last error when it cannot be opened; the previous file then stays open.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const;
    std::string Path() const;

    // Appends `text` (cut to kMaxLogLineBytes) and CR LF in one write. Lines written while no
    // file is open are dropped. True when the file has grown past the size set with
    // RotateWhenLargerThan: the caller then rotates it.
    bool WriteLine(std::string_view text);

    // From now on WriteLine asks for a rotation once the file is larger than `bytes` (0: never).
    // After a failed rotation it asks again only when the file has grown as much once more.
    void RotateWhenLargerThan(std::uint64_t bytes);

    // Trims the file as the class comment says, with `now` as the current time. Returns an
    // empty text on success, else the failure to log.
    std::string Rotate(std::time_t now);

private:
    std::string RotateLocked(std::time_t now);

    mutable std::mutex m_mutex;
    platform::HANDLE m_handle = nullptr;
    std::string m_path;
    std::uint64_t m_size = 0;  // of the file, as this process has written it
    std::uint64_t m_rotateAbove = 0;
    std::uint64_t m_nextRotation = 0;
};
