// The data one backup job builds while it scans and chooses its files, shared by the job's
// steps and the upload pipeline. The job's thread owns every map; steps receive them by
// reference and keep nothing after they return. Plain values, no locks: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <wx/string.h>

#include "service/db/history.h"
#include "service/db/job_files.h"
#include "service/db/path_string.h"
#include "service/db/set_contents.h"

// A path as the key of the job's maps: folder (with its trailing "/") and name.
using InternedPath = PathString;

// One selected file: attributes, last-write time (FILETIME units), size and the job's flags.
using BackupFileRecord = BackupCandidate;
// Every selected file of the job.
using BackupFileMap = CandidateMap;
// Per file, the positions (in the job's list of inclusion sets) of the sets that select it.
using SetMembershipMap = SetReferenceMap;
// What a walk hands to the scan cache.
using ScanRecord = SetContents::ScanRecord;

// Paths walked again although the change log covers them (directories moved into place,
// attached external drives, reachable shares).
using RescanPathSet = std::set<wxString>;
// Logical path -> the path it is read from (inside a snapshot).
using SnapshotPathMap = std::unordered_map<wxString, wxString>;
// The selected roots of all inclusion sets, set by set in configuration order.
using SetRootList = std::vector<wxString>;

// One file of a snapshot writer's component.
struct VssComponentFile {
    wxString logicalDirectory;
    wxString readDirectory;
    wxString fileName;
    std::uint64_t size = 0;

    // Directory and name joined by exactly one "/".
    wxString LogicalPath() const;
    wxString ReadPath() const;
};
// Index of the requesting set in the configuration's set list -> its component files.
using VssComponentFileMap = std::map<std::uint16_t, std::vector<VssComponentFile>>;

// Joins a folder and a name with exactly one "/" between them.
wxString JoinPath(const wxString& folder, const wxString& name);

// Bits of HistoryDetailsEntry::flags. Each step sets its own; the values are stored in
// state.dat and read by the programs.
namespace details_flags {
inline constexpr std::uint32_t kPrepared = 0x1;
inline constexpr std::uint32_t kSent = 0x2;
inline constexpr std::uint32_t kWhole = 0x4;
inline constexpr std::uint32_t kPatch = 0x8;
// Taken from a file that could not be opened (which gains kUnreadable); rows of earlier jobs
// may hold it.
inline constexpr std::uint32_t kReadable = 0x10;
inline constexpr std::uint32_t kNotSentWhole = 0x20;
inline constexpr std::uint32_t kSendWholeNext = 0x40;    // the stored baseline was refused
inline constexpr std::uint32_t kSendInterrupted = 0x80;  // the connection dropped while sending
inline constexpr std::uint32_t kLockedSkipped = 0x100;   // open elsewhere: skipped this time
inline constexpr std::uint32_t kServiceFile = 0x200;
// kServiceFile's bit: neither kind is counted among the files a job shows.
inline constexpr std::uint32_t kUnreadable = 0x200;
inline constexpr std::uint32_t kUnreachableShare = 0x2000;
inline constexpr std::uint32_t kThroughSnapshot = 0x4000;  // read through the job's snapshot
inline constexpr std::uint32_t kWriterFailed = 0x8000;
inline constexpr std::uint32_t kNotSentSeeded = 0x20000;
inline constexpr std::uint32_t kDeleted = 0x40000;
inline constexpr std::uint32_t kExternalDriveSummary = 0x80000;
inline constexpr std::uint32_t kNameNotStorable = 0x800000;
}  // namespace details_flags

// Bits of BackupFileRecord::flags: the scan's own, then what the file-state synchronisation
// adds before the files are chosen.
namespace file_flags {
inline constexpr std::uint32_t kKnown = 0x2;
inline constexpr std::uint32_t kStateWhole = 0x10;
inline constexpr std::uint32_t kStateDelta = 0x20;
inline constexpr std::uint32_t kWriterComponent = 0x100;
inline constexpr std::uint32_t kServiceFile = 0x200;
inline constexpr std::uint32_t kChanged = 0x400;
inline constexpr std::uint32_t kRebased = 0x8000;
}  // namespace file_flags

// The job's own files, added by name to every scan and never chosen as user files.
bool IsJobServiceFileName(const wxString& path);
// The same question of a key's folder and name in place: nothing whole is made per file.
bool IsJobServiceFileName(const PathString& path);

// Stored size of `size` bytes in blocks of `blockSize` (8 or 16): the next multiple, a whole
// block more when the size is one already.
std::uint64_t EncryptedSize(std::uint64_t size, unsigned blockSize);

// The UTF-16 code units of a text (characters beyond U+FFFF as surrogate pairs).
std::u16string ToUtf16Units(const wxString& text);
// Whether a text has a character beyond U+FFFF (a surrogate pair in UTF-16).
bool HasCharacterBeyondBmp(const wxString& text);
// kListingLineFeedMark (service/db/manifest_entry.h) as text.
const wxString& ListingLineFeedMark();
// Whether the path cannot travel in the backup's formats: it holds the line-feed mark, which
// the storage service's listing gives back as a line feed (another name). Characters beyond
// U+FFFF, line ends and bytes that are not UTF-8 all travel. Asked of the key's folder and name
// in place.
bool IsPathNotStorable(const PathString& path);

// Whether `path` names the file of the verbose scan trace: longer than that file name and
// ending with it (case-sensitive). False when no path of interest is set.
bool MatchesVerboseLogFile(const wxString& path);
