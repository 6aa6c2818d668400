/*
 * Appends lines to the log file and trims it by age and size without losing its handle. A rotation
 * reads the tail of the log in pieces, passes them through RecentLogLines, writes what survives to
 * a NewPrivateFile beside the log and renames that over it. One mutex guards handle, path and
 * sizes, and a rotation holds it from start to end, so writers wait and no line falls between the
 * old file and the new. The formatter and the parser of time stamps must agree byte for byte,
 * because the age of a line is read back from its text.
 */
#include "service/log/servicelogfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/filemove.h"
#include "platform/handle.h"
#include "platform/wide.h"
#include "service/log/newfile.h"

namespace {

// C-locale names: the rotation parses the stamps back, so they must not follow the locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t kStampBytes = 18;  // "ddMonYYYY HH:MM:SS"
constexpr platform::DWORD kCopyBlock = 64 * 1024;
// What a rotation reads and writes at a time.
constexpr std::size_t kRotatePiece = 1 << 20;

std::wstring wide(const std::string& path) {
    std::wstring out;
    platform::utf8ToWide(path.c_str(), out);
    return out;
}

// Reads exactly `count` decimal digits, with no sign or blank allowed: "05" gives 5. The caller
// makes sure that the range lies within `text`; after a false return `value` holds only a partial
// number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Continues after partial writes and gives up on a write that makes no progress. What was written
// before a failure stays in the file.
bool writeAll(platform::HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        const platform::DWORD chunk =
            static_cast<platform::DWORD>(std::min<std::size_t>(size, kCopyBlock));
        platform::DWORD written = 0;
        if (!platform::WriteFile(file, data, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

std::string failure(const char* text, platform::DWORD error) {
    return std::string(text) + std::to_string(error);
}

// Passes the last kMaxLogFileBytes of the file at `path` (everything when smaller) to `take`
// a piece at a time, with whether the text begins inside the file. A missing file is empty.
std::string readTail(const std::string& path,
                     const std::function<bool(std::string_view, bool cut)>& take) {
    // The sharing flags allow for the service's own append handle, which is open on the same file
    // during a rotation.
    platform::HANDLE file =
        platform::CreateFileW(wide(path).c_str(), platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, nullptr,
                              platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == platform::INVALID_HANDLE_VALUE) {
        const platform::DWORD code = platform::GetLastError();
        return code == platform::ERROR_FILE_NOT_FOUND
                   ? std::string()
                   : failure("Unable to open log file to rotate: ", code);
    }
    std::string error;
    platform::LARGE_INTEGER size{};
    if (!platform::GetFileSizeEx(file, &size)) {
        error = failure("Unable to open log file to rotate: ", platform::GetLastError());
        platform::CloseHandle(file);
        return error;
    }
    bool cut = false;
    // With a limit of 25 MiB, a file of 30 MiB is read from offset 5 MiB. `cut` then makes the
    // filter skip up to the first LF, since the offset rarely falls on the start of a line.
    if (static_cast<std::uint64_t>(size.QuadPart) > kMaxLogFileBytes) {
        platform::LARGE_INTEGER start{};
        start.QuadPart = size.QuadPart - static_cast<std::int64_t>(kMaxLogFileBytes);
        platform::SetFilePointerEx(file, start, nullptr, platform::FILE_BEGIN);
        cut = true;
    }
    // Fixed from the size seen above, so the loop ends even if the file should grow meanwhile. An
    // empty file gives 0 and `take` is not called.
    std::uint64_t left = std::min<std::uint64_t>(size.QuadPart, kMaxLogFileBytes);
    std::vector<char> piece(std::min<std::uint64_t>(left, kRotatePiece));
    while (left > 0) {
        platform::DWORD got = 0;
        const auto want = static_cast<platform::DWORD>(std::min<std::uint64_t>(left, piece.size()));
        if (!platform::ReadFile(file, piece.data(), want, &got, nullptr)) {
            error = failure("Unable to open log file to rotate: ", platform::GetLastError());
            break;
        }
        // The file ended sooner than its size said; what was read still counts as success.
        if (got == 0) {
            break;
        }
        left -= got;
        // Stopping at the wish of `take` is not reported as an error; the caller keeps track of
        // its own failure.
        if (!take(std::string_view(piece.data(), got), cut)) {
            break;
        }
    }
    platform::CloseHandle(file);
    return error;
}

// Whether a rotation at `cutoff` would keep the file at `path` as it is: no larger than what a
// rotation keeps, and its first line stamped at or after `cutoff`. Lines are appended in time
// order, so the first is the oldest: each backup's rotation then reads a few bytes, not the
// whole file.
bool keptWhole(const std::string& path, std::time_t cutoff) {
    platform::HANDLE file =
        platform::CreateFileW(wide(path).c_str(), platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, nullptr,
                              platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == platform::INVALID_HANDLE_VALUE) {
        // Not an answer about the content: the rotation goes on, and readTail then tells a missing
        // file from one that cannot be opened.
        return false;
    }
    platform::LARGE_INTEGER size{};
    char head[kStampBytes];
    platform::DWORD got = 0;
    // The size is tested before the read, so a file that has to be trimmed anyway is not read
    // here.
    const bool read = platform::GetFileSizeEx(file, &size) &&
                      static_cast<std::uint64_t>(size.QuadPart) <= kMaxLogFileBytes &&
                      platform::ReadFile(file, head, sizeof head, &got, nullptr);
    platform::CloseHandle(file);
    if (!read) {
        return false;
    }
    // Fewer than kStampBytes bytes do not parse, so an empty or very short file counts as not
    // kept. A stamp equal to the cutoff is kept, as in RecentLogLines::Judge.
    const auto first = ParseLogTimeStamp(std::string_view(head, got));
    return first && *first >= cutoff;
}

}  // namespace

std::string FormatLogTimeStamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char out[48];
    // Local time, with a space after the stamp that kStampBytes does not count: the text has 19
    // characters for a four-digit year.
    std::snprintf(out, sizeof out, "%02d%s%04d %02d:%02d:%02d ", local.tm_mday,
                  kMonths[std::clamp(local.tm_mon, 0, 11)], local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec);
    return out;
}

std::optional<std::time_t> ParseLogTimeStamp(std::string_view line) {
    // This length check covers the fixed positions read below, the last of which is index 17.
    if (line.size() < kStampBytes) {
        return std::nullopt;
    }
    std::tm tm{};
    int year = 0;
    if (!digits(line, 0, 2, tm.tm_mday) || !digits(line, 5, 4, year) || line[9] != ' ' ||
        !digits(line, 10, 2, tm.tm_hour) || line[12] != ':' || !digits(line, 13, 2, tm.tm_min) ||
        line[15] != ':' || !digits(line, 16, 2, tm.tm_sec)) {
        return std::nullopt;
    }
    const auto month = std::find_if(std::begin(kMonths), std::end(kMonths),
                                    [&](const char* m) { return line.compare(2, 3, m) == 0; });
    // 60 seconds is let through for a leap second.
    if (month == std::end(kMonths) || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    tm.tm_mon = static_cast<int>(month - std::begin(kMonths));
    tm.tm_year = year - 1900;
    // The stamp does not say whether summer time was in force, so mktime is left to work it out.
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return when;
}

std::string KeepRecentLogLines(std::string_view text, bool startsMidLine, std::time_t cutoff) {
    std::string kept;
    RecentLogLines lines(startsMidLine, cutoff);
    lines.Feed(text, kept);
    lines.Finish(kept);
    return kept;
}

// Decides whether the current line goes. A line without a stamp leaves m_dropping as the last
// stamped line set it, which keeps continuation lines together with the line they belong to.
void RecentLogLines::Judge(std::string_view body) {
    if (const auto when = ParseLogTimeStamp(body)) {
        m_dropping = *when < m_cutoff;
    }
    m_judged = true;
}

// Resets what concerns one line. m_dropping is left alone on purpose, since the next line may be a
// continuation.
void RecentLogLines::NextLine() {
    m_judged = false;
    m_head.clear();
    m_length = 0;
    m_cutAtReturn = false;
}

// A line is judged by its first kStampBytes bytes once one more has come (the byte after them
// may still be the CR of its line end) or by all of it when it is shorter. A kept line goes
// out as it came, but for what an overlong line has beyond kMaxLogLineBytes, which is cut
// while its line end stays as it was.
void RecentLogLines::Feed(std::string_view piece, std::string& kept) {
    while (!piece.empty()) {
        // The rest of a line whose start was not read has no stamp to judge, so it is skipped up
        // to and including its LF, over several pieces if need be.
        if (m_inFirstLine) {
            const std::size_t end = piece.find('\n');
            if (end == std::string_view::npos) {
                return;
            }
            m_inFirstLine = false;
            piece.remove_prefix(end + 1);
            continue;
        }
        if (!m_judged) {
            const std::size_t end = piece.find('\n');
            // Bytes still missing until the stamp and one more are there: with 17 in m_head, room
            // is 2. An LF within that room means a line of at most kStampBytes bytes before it,
            // which is judged whole.
            const std::size_t room = kStampBytes + 1 - m_head.size();
            if (end != std::string_view::npos && end < room) {
                m_head.append(piece.substr(0, end + 1));
                piece.remove_prefix(end + 1);
                // Judged without LF and CR, but stored with them, so a kept line goes out
                // unchanged.
                std::string_view body(m_head.data(), m_head.size() - 1);
                if (!body.empty() && body.back() == '\r') {
                    body.remove_suffix(1);
                }
                Judge(body);
                if (!m_dropping) {
                    kept.append(m_head);
                }
                NextLine();
                continue;
            }
            const std::size_t take = std::min(room, piece.size());
            m_head.append(piece.substr(0, take));
            piece.remove_prefix(take);
            // The piece is used up and the line is still undecided; m_head carries its start over
            // to the next piece.
            if (m_head.size() <= kStampBytes) {
                continue;
            }
            Judge(std::string_view(m_head).substr(0, kStampBytes));
            // The bytes already sent out count towards kMaxLogLineBytes.
            m_length = m_head.size();
            if (!m_dropping) {
                kept.append(m_head);
            }
            continue;
        }
        const std::size_t end = piece.find('\n');
        const std::size_t run = end == std::string_view::npos ? piece.size() : end;
        if (m_length < kMaxLogLineBytes) {
            const std::size_t take = std::min(run, kMaxLogLineBytes - m_length);
            if (!m_dropping) {
                kept.append(piece.substr(0, take));
            }
            if (take < run) {
                // Some of this run is cut off, perhaps with the CR of the line end, so whether its
                // last byte is a CR is noted. A CR within the limit has gone out with the text and
                // leaves the flag false, or it would be written twice.
                m_cutAtReturn = piece[run - 1] == '\r';
            }
        } else if (run > 0) {
            m_cutAtReturn = piece[run - 1] == '\r';
        }
        m_length += run;
        if (end == std::string_view::npos) {
            return;
        }
        if (!m_dropping) {
            kept.append(m_cutAtReturn ? "\r\n" : "\n");
        }
        piece.remove_prefix(end + 1);
        NextLine();
    }
}

void RecentLogLines::Finish(std::string& kept) {
    // Only a last line of at most kStampBytes bytes without an LF can still be waiting here; Feed
    // has already sent out or dropped a longer one.
    if (!m_inFirstLine && !m_judged && !m_head.empty()) {
        Judge(m_head);
        if (!m_dropping) {
            kept.append(m_head);
        }
    }
    NextLine();
}

ServiceLogFile::~ServiceLogFile() {
    Close();
}

bool ServiceLogFile::Open(const std::string& path) {
    // Opened before the lock is taken and the old handle is let go, so after a failure the
    // previous file stays in use.
    platform::HANDLE handle = platform::openAppendOnlyFile(path);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        return false;
    }
    platform::LARGE_INTEGER size{};
    const bool sized = platform::GetFileSizeEx(handle, &size);
    std::lock_guard lock(m_mutex);
    if (m_handle != nullptr) {
        platform::CloseHandle(m_handle);
    }
    m_handle = handle;
    m_path = path;
    // Starts from what the file already holds, so that a log continued from an earlier run still
    // reaches the limit on time.
    m_size = sized ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    m_nextRotation = m_rotateAbove;
    return true;
}

void ServiceLogFile::RotateWhenLargerThan(std::uint64_t bytes) {
    std::lock_guard lock(m_mutex);
    m_rotateAbove = bytes;
    // 0 turns the request for a rotation off, as WriteLine tests for it.
    m_nextRotation = bytes;
}

void ServiceLogFile::Close() {
    std::lock_guard lock(m_mutex);
    if (m_handle != nullptr) {
        platform::CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

bool ServiceLogFile::IsOpen() const {
    std::lock_guard lock(m_mutex);
    return m_handle != nullptr;
}

std::string ServiceLogFile::Path() const {
    std::lock_guard lock(m_mutex);
    return m_path;
}

bool ServiceLogFile::WriteLine(std::string_view text) {
    // The limit applies to the text, so a line takes at most kMaxLogLineBytes + 2 bytes. Text and
    // line end are joined here to go out in one write when they fit into one block.
    std::string line(text.substr(0, kMaxLogLineBytes));
    line.append("\r\n");
    std::lock_guard lock(m_mutex);
    if (m_handle == nullptr) {
        return false;
    }
    // An append-only handle puts every write whole at the end; a failed write has nowhere to
    // be reported but this file.
    writeAll(m_handle, line.data(), line.size());
    m_size += line.size();
    // Only asks for a rotation: Rotate takes the same mutex, so the caller has to start it after
    // this returns.
    return m_nextRotation != 0 && m_size > m_nextRotation;
}

std::string ServiceLogFile::Rotate(std::time_t now) {
    std::lock_guard lock(m_mutex);
    std::string failed = RotateLocked(now);
    if (!failed.empty() && m_rotateAbove != 0) {
        // Puts the next attempt a full limit further on, or each later line would try and fail
        // again: with a limit of 30 MiB, a failure at 31 MiB is retried beyond 61 MiB.
        m_nextRotation = m_size + m_rotateAbove;
    }
    return failed;
}

// The caller holds m_mutex. Until the rename succeeds, m_handle stays on the old file, so a return
// with an error leaves the log usable.
std::string ServiceLogFile::RotateLocked(std::time_t now) {
    if (m_handle == nullptr || m_path.empty()) {
        return "Unable to open log file to rotate: " +
               std::to_string(platform::ERROR_INVALID_HANDLE);
    }
    if (keptWhole(m_path, now - kLogKeepSeconds)) {
        return std::string();
    }
    const std::filesystem::path logPath(m_path);
    // On each early return below, its destructor deletes the temporary file.
    NewPrivateFile out;
    // Created in the log's own folder, so that the later move is a rename within one file system.
    if (!out.Create(logPath.parent_path().string(), logPath.filename().string() + ".")) {
        return failure("Unable to open temporary file to rotate log: ", out.Error());
    }
    // Built with the first piece, because only then is it known whether the text starts inside the
    // file. For an empty or missing log it stays empty and the new file has no bytes.
    std::optional<RecentLogLines> lines;
    std::string kept;
    std::uint64_t written = 0;
    bool wrote = true;
    auto flush = [&] {
        wrote = out.Write(kept.data(), kept.size());
        written += kept.size();
        kept.clear();
        return wrote;
    };
    const std::string error = readTail(m_path, [&](std::string_view piece, bool cut) {
        if (!lines) {
            lines.emplace(cut, now - kLogKeepSeconds);
        }
        lines->Feed(piece, kept);
        // Kept text gathers to about 1 MiB before it is written, so memory stays bounded whatever
        // the size of the log. A failed write returns false and stops the reading.
        return kept.size() < kRotatePiece || flush();
    });
    if (!error.empty()) {
        return error;
    }
    if (lines) {
        lines->Finish(kept);
    }
    // `wrote` comes first: after a failed write during the reading nothing more is written.
    // Otherwise the remainder goes out, and Finish puts it on the disk before the rename can
    // replace the old log.
    if (!wrote || !flush() || !out.Finish()) {
        return failure("Unable to write temporary file to rotate log: ", out.Error());
    }
    const std::string temporaryPath = out.Path();
    // The new handle is opened before the rename, so that no step can leave the log without
    // a handle on the file that carries its name.
    platform::HANDLE appended = platform::openAppendOnlyFile(temporaryPath);
    if (appended == platform::INVALID_HANDLE_VALUE) {
        return failure("Unable to open log file after rotation: ", platform::GetLastError());
    }
    if (!platform::MoveFileExW(wide(temporaryPath).c_str(), wide(m_path).c_str(),
                               platform::MOVEFILE_REPLACE_EXISTING)) {
        const platform::DWORD code = platform::GetLastError();
        platform::CloseHandle(appended);
        return failure("Unable to replace log file after rotation: ", code);
    }
    // The temporary name is gone now; this keeps the destructor from trying to delete it.
    out.Keep();
    platform::CloseHandle(m_handle);
    m_handle = appended;
    m_size = written;
    // Also ends a postponement that an earlier failure has set.
    m_nextRotation = m_rotateAbove;
    return std::string();
}
