/*
 * Talks to the change monitor and gives it the rules for which paths to watch. Each
 * FilterDriverClient method goes through Call, which takes the device lock, opens a fresh
 * connection, sends one request and closes the connection again. UpdateFilterRules gathers the
 * included and excluded paths from the configuration, and SetFilterTypePaths turns each group into
 * a rule file, moves it into place and hands its name to the monitor. The shared state is the
 * replaceable device opener, the device lock and a flag that keeps a missing monitor from being
 * logged again and again.
 */
#include "service/changes/filter_driver_client.h"

#include <wx/log.h>

#include <atomic>
#include <filesystem>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/filemove.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "platform/namedpipe.h"
#include "platform/ntstatus.h"
#include "platform/sharedlibrary.h"
#include "service/changes/change_log_line.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/selection/default_exclusions.h"
#include "service/selection/volume_location.h"

namespace {

// Room for the path the monitor answers with, in bytes: at two bytes a unit, 4096 UTF-16 units
// including any terminator.
constexpr std::size_t kPathAnswerBytes = 8192;

// A function-local static is built on first use, so the opener can be set from another file's
// static initialisation.
std::mutex& OpenerLock() {
    static std::mutex lock;
    return lock;
}

// Access only with OpenerLock held. An empty function means that the monitor's socket is used.
FilterDeviceOpener& Opener() {
    static FilterDeviceOpener opener;
    return opener;
}

// The monitor's control socket (runtimeDir()/"<code>filter"): a connection is one open
// handle; it answers first whether the device was free, then one answer per request.
class SocketFilterDevice : public FilterDevice {
public:
    // Takes ownership of the socket; the destructor closes it.
    explicit SocketFilterDevice(platform::HANDLE socket) : m_socket(socket) {}
    ~SocketFilterDevice() override { platform::CloseHandle(m_socket); }

    static std::unique_ptr<FilterDevice> Open(platform::DWORD& error) {
        const std::wstring name = L"\\\\.\\pipe\\" +
                                  wxString::FromUTF8(platform::productCodeName()).ToStdWstring() +
                                  L"filter";
        platform::HANDLE socket = platform::openNamedPipe(name.c_str(), false);
        if (socket == platform::INVALID_HANDLE_VALUE) {
            error = platform::GetLastError();
            return nullptr;
        }
        // Wrapped before the checks that follow, so each early return below closes the socket.
        auto device = std::make_unique<SocketFilterDevice>(socket);
        // Only root's monitor (or, for a service run by a user, that user's) may be told
        // where to write logs and which files to read.
        platform::PipePeer peer{};
        if (!platform::getNamedPipePeer(socket, &peer) ||
            (peer.uid != 0 && peer.uid != platform::effectiveUserId())) {
            error = platform::ERROR_ACCESS_DENIED;
            return nullptr;
        }
        std::uint8_t answer[4];
        // The monitor speaks first: four bytes, zero when this connection got the device. They
        // must be consumed here, or Control would take them for the start of its answer.
        if (!device->ReadExactly(answer, 4)) {
            error = platform::ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        if (LittleDword(answer) != 0) {
            error = platform::ERROR_BUSY;
            return nullptr;
        }
        return device;
    }

    // Sends one frame and reads one answer. The frame holds the code, the input length and the
    // largest output accepted, each as four bytes with the lowest first, and then the input. The
    // answer holds a status, a length and that many bytes.
    bool Control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                 std::size_t outputLength, std::vector<std::uint8_t>& output,
                 platform::DWORD& error) override {
        std::vector<std::uint8_t> frame;
        auto put = [&](std::uint32_t v) {
            // Written byte by byte, so the frame does not depend on the machine's byte order: 8
            // goes out as 08 00 00 00.
            for (int i = 0; i < 4; ++i)
                frame.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        put(code);
        put(static_cast<std::uint32_t>(input.size()));
        put(static_cast<std::uint32_t>(outputLength));
        frame.insert(frame.end(), input.begin(), input.end());
        platform::DWORD written = 0;
        if (!platform::WriteFile(m_socket, frame.data(), static_cast<platform::DWORD>(frame.size()),
                                 &written, nullptr) ||
            written != frame.size()) {
            error = platform::GetLastError();
            return false;
        }
        std::uint8_t head[8];
        if (!ReadExactly(head, 8)) {
            error = platform::ERROR_BROKEN_PIPE;
            return false;
        }
        const std::uint32_t status = LittleDword(head);
        const std::uint32_t length = LittleDword(head + 4);
        // Checked before the buffer is sized, so the length in the answer cannot make it larger
        // than the caller asked for.
        if (length > outputLength) {
            error = platform::ERROR_INVALID_DATA;
            return false;
        }
        output.assign(length, 0);
        // The body is read before the status is judged, because a failed request can carry one
        // too; `output` is therefore filled even when the result is false.
        if (length > 0 && !ReadExactly(output.data(), length)) {
            error = platform::ERROR_BROKEN_PIPE;
            return false;
        }
        if (status != 0) {
            error = platform::RtlNtStatusToDosError(status);
            return false;
        }
        return true;
    }

private:
    static std::uint32_t LittleDword(const std::uint8_t* b) {
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    // A read may return fewer bytes than asked for, so it is repeated until `length` is reached. A
    // read of zero bytes means the peer has closed, and counts as failure.
    bool ReadExactly(std::uint8_t* buffer, std::size_t length) {
        std::size_t got = 0;
        while (got < length) {
            platform::DWORD n = 0;
            if (!platform::ReadFile(m_socket, buffer + got,
                                    static_cast<platform::DWORD>(length - got), &n, nullptr) ||
                n == 0)
                return false;
            got += n;
        }
        return true;
    }

    platform::HANDLE m_socket;
};

// Opens the device through the installed opener, or else the socket. The opener is copied under
// its lock and called outside it, so a call in progress does not hold up SetFilterDeviceOpener.
std::unique_ptr<FilterDevice> OpenDevice(platform::DWORD& error) {
    FilterDeviceOpener opener;
    {
        std::lock_guard lock(OpenerLock());
        opener = Opener();
    }
    // Set beforehand, so an opener that returns null without giving a reason still yields an
    // error.
    error = platform::ERROR_FILE_NOT_FOUND;
    std::unique_ptr<FilterDevice> device = opener ? opener(error) : SocketFilterDevice::Open(error);
    if (device)
        error = 0;
    return device;
}

// A missing monitor is reported once until the device opens again: the handler asks every
// 10 seconds.
std::atomic<bool> g_openFailureReported{false};

// The exchange returns the old value, so only the first failure since the last successful open
// gets true, even with several threads asking. All requests share the flag: once GetStatus has
// reported the failure, RotateLog stays quiet.
bool FirstOpenFailure() {
    return !g_openFailureReported.exchange(true);
}

// Encodes a path as UTF-16 with the low byte first, ending in a zero unit: "a" becomes 61 00 00
// 00.
std::vector<std::uint8_t> PathInput(const wxString& path) {
    const std::u16string text = Utf8ToUtf16(path.utf8_string());
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

wxString PathOutput(const std::vector<std::uint8_t>& bytes) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0)
            break;
        text += c;
    }
    if (text.rfind(u"\\??\\", 0) == 0)
        text.erase(0, 4);
    std::string utf8;
    if (!Utf16ToUtf8(text, utf8))
        return wxString();
    return wxString::FromUTF8(utf8);
}

// One control call under the device lock; false with `error` when the device cannot be opened
// (`opened` false) or the call failed.
bool Call(std::uint32_t code, const std::vector<std::uint8_t>& input, std::size_t outputLength,
          std::vector<std::uint8_t>& output, platform::DWORD& error, bool& opened) {
    // Declared before the device, so it is released after the device is closed: the next caller
    // does not meet a connection from this process that is still open.
    std::lock_guard lock(FilterDeviceLock());
    std::unique_ptr<FilterDevice> device = OpenDevice(error);
    opened = device != nullptr;
    if (!device)
        return false;
    // Reset on each successful open, even if the request then fails, so the next outage is logged
    // again.
    g_openFailureReported = false;
    output.assign(outputLength, 0);
    return device->Control(code, input, outputLength, output, error);
}

// Reads four bytes, lowest first. An answer too short to hold them reads as 0, so callers need not
// check its length.
std::uint32_t Dword(const std::vector<std::uint8_t>& b, std::size_t at) {
    if (b.size() < at + 4)
        return 0;
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

void SetFilterDeviceOpener(FilterDeviceOpener opener) {
    std::lock_guard lock(OpenerLock());
    Opener() = std::move(opener);
}

// Recursive, so a thread that holds it across several requests can still call the client's
// methods, which lock it again in Call.
std::recursive_mutex& FilterDeviceLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Returns 0 on failure. `openError` tells the cases apart: it is nonzero when the device could not
// be opened, and 0 when it opened but the request failed.
std::int64_t FilterDriverClient::GetVersion(platform::DWORD* openError) {
    std::vector<std::uint8_t> out;
    platform::DWORD error = 0;
    bool opened = false;
    const bool answered = Call(IOCTL_ZRD_GET_VERSION, {}, 8, out, error, opened);
    if (openError != nullptr)
        *openError = opened ? 0 : error;
    if (!answered) {
        if (!opened && FirstOpenFailure())
            wxLogError("Unable to open filter device to retrieve version: %d", error);
        return 0;
    }
    // The low half comes first in the answer: halves 2 and 1 give 0x100000002.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(Dword(out, 0)) |
                                     (static_cast<std::uint64_t>(Dword(out, 4)) << 32));
}

FilterDriverStatus FilterDriverClient::GetStatus() {
    std::vector<std::uint8_t> out;
    platform::DWORD error = 0;
    bool opened = false;
    FilterDriverStatus status;
    // The local codes are -2 when the device could not be opened and -3 when the request failed;
    // otherwise `error` is the value the monitor reported.
    if (!Call(IOCTL_ZRD_GET_STATUS, {}, 8, out, error, opened)) {
        if (!opened) {
            if (FirstOpenFailure())
                wxLogError("Unable to open filter device: %d", error);
            status.error = -2;
        } else {
            wxLogError("GetStatus IOCTL failed: %d", error);
            status.error = -3;
        }
        return status;
    }
    status.error = static_cast<std::int32_t>(Dword(out, 0));
    status.status = Dword(out, 4);
    return status;
}

bool FilterDriverClient::RotateLog(const wxString& newLog, wxString& previous) {
    // Cleared first, so a failed rotation never leaves an older path in `previous`. It can also be
    // empty after success, when the answer holds no readable path.
    previous.clear();
    std::vector<std::uint8_t> out;
    platform::DWORD error = 0;
    bool opened = false;
    if (!Call(IOCTL_ZRD_ROTATE_LOG, PathInput(newLog), kPathAnswerBytes, out, error, opened)) {
        if (!opened) {
            if (FirstOpenFailure())
                wxLogError("Unable to open filter device to set log file: %d", error);
        } else {
            wxLogError("Failed to rotate filter log, new file %s: %d", newLog, error);
        }
        return false;
    }
    previous = PathOutput(out);
    return true;
}

bool FilterDriverClient::SetRuleFile(const wxString& ruleFile, FilterRuleKind kind,
                                     wxString& previous) {
    previous.clear();
    std::vector<std::uint8_t> out;
    platform::DWORD error = 0;
    bool opened = false;
    const std::uint32_t code =
        kind == kFilterExclude ? IOCTL_ZRD_SET_BLACKLIST_FILE : IOCTL_ZRD_SET_FILTER_FILE;
    if (!Call(code, PathInput(ruleFile), kPathAnswerBytes, out, error, opened)) {
        if (!opened) {
            if (FirstOpenFailure())
                wxLogError("Unable to open filter device to set filter file: %d", error);
        } else {
            wxLogError("Setting filter file fails: %d", error);
        }
        return false;
    }
    previous = PathOutput(out);
    return true;
}

// Names one file per kind in the service's configuration folder, ending in .blk for exclusions and
// .flt for inclusions. The result is empty when there is no such folder.
wxString GetFilterRuleFilePath(FilterRuleKind kind) {
    const std::filesystem::path folder = platform::serviceConfigDir();
    if (folder.empty())
        return wxString();
    const std::string name =
        platform::productCodeName() + (kind == kFilterExclude ? ".blk" : ".flt");
    return wxString::FromUTF8((folder / name).string());
}

// Builds the monitor's rule for one path, mount and rest joined by a colon. An empty result means
// the path gets no rule: it is a UNC path, cannot be split at its volume, or has nothing on one
// side of the split.
wxString FilterRuleLine(const wxString& path) {
    if (VolumeLocationHelper::IsUNCPath(path))
        return wxString();
    // The monitor names a file system by its whole mount (else its first): a path reached
    // through a bind mount is named as the monitor will log it, or no event would match.
    wxString named =
        VolumeLocationHelper::GetPathFromDevice(VolumeLocationHelper::GetVolumeLocation(path));
    // No device path is known for it, so the path is used as it was given.
    if (named.empty())
        named = path;
    wxString root, rest;
    if (!VolumeLocationHelper::SplitAtVolume(named, root, rest) || root.empty() || rest.empty())
        return wxString();
    wxString mount = root;
    // A trailing slash is dropped from the mount, but the root "/" keeps its only character.
    if (mount.length() > 1 && mount.EndsWith("/"))
        mount.RemoveLast();
    // The monitor splits a rule at its only ":": colons in names are escaped as well.
    auto escape = [](const wxString& name) {
        std::string out;
        for (char c : EncodeLogName(name.utf8_string())) {
            if (c == ':')
                out += "%3A";
            else
                out += c;
        }
        return out;
    };
    return wxString::FromUTF8(escape(mount) + ":" + escape(rest));
}

bool SetFilterTypePaths(const std::set<wxString>& paths, FilterRuleKind kind) {
    // Must come before the loop, since FilterRuleLine looks volumes up: a file system mounted
    // since the last update would otherwise be missed.
    VolumeLocationHelper::UpdateVolumeMaps();
    const wxString ruleFile = GetFilterRuleFilePath(kind);
    if (ruleFile.empty()) {
        wxLogError("Unable to open %s to write filter paths: %d", ruleFile,
                   platform::ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::error_code ignored;
    // A failure here is not examined, because creating the file below then fails and is logged.
    std::filesystem::create_directories(std::filesystem::path(ruleFile.utf8_string()).parent_path(),
                                        ignored);
    const wxString temporary = ruleFile + ".tmp";
    // std::set<wxString> sorts by code point, the same order as UTF-16 units for the paths of
    // one plane, and holds each path once.
    std::string bytes;
    // An empty set still goes through all the steps and yields an empty file, which replaces the
    // rules of an earlier call.
    for (const wxString& path : paths) {
        const wxString line = FilterRuleLine(path);
        if (line.empty())
            continue;
        // Each rule ends in a newline and is stored as UTF-16 with the low byte first, without a
        // byte order mark: "/" becomes 2F 00 and the newline 0A 00.
        for (char16_t c : Utf8ToUtf16(line.utf8_string() + "\n")) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>(c >> 8);
        }
    }
    platform::HANDLE file =
        platform::CreateFileW(temporary.wc_str(), platform::GENERIC_WRITE, 0, nullptr,
                              platform::CREATE_ALWAYS, platform::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == platform::INVALID_HANDLE_VALUE) {
        wxLogError("Unable to open %s to write filter paths: %d", temporary,
                   platform::GetLastError());
        return false;
    }
    platform::DWORD written = 0;
    if (!bytes.empty() &&
        (!platform::WriteFile(file, bytes.data(), static_cast<platform::DWORD>(bytes.size()),
                              &written, nullptr) ||
         written != bytes.size())) {
        // Fetched before the handle is closed and the file deleted, since either call may replace
        // the last error.
        const platform::DWORD error = platform::GetLastError();
        platform::CloseHandle(file);
        wxLogError("Unable to write to filter file %s: %d", temporary, error);
        platform::DeleteFileW(temporary.wc_str());
        return false;
    }
    platform::CloseHandle(file);
    // The rules are written under a temporary name and moved only after the handle is closed, so
    // the rule file's own name never stands for half-written rules. The monitor is told last, when
    // the new file is in place.
    if (!platform::MoveFileExW(temporary.wc_str(), ruleFile.wc_str(),
                               platform::MOVEFILE_REPLACE_EXISTING)) {
        wxLogError("Unable to move filter file %s into place: %d", temporary,
                   platform::GetLastError());
        return false;
    }
    wxString previous;
    return FilterDriverClient::SetRuleFile(ruleFile, kind, previous);
}

// Gathers the included paths from the selected sets, the base folders and `extraPaths`, and the
// excluded ones from the defaults, then writes both files. The outcome of the first write is not
// looked at, so the exclusions are still sent when the inclusions fail.
void UpdateFilterRules(ConfigurationStore& store, const std::set<wxString>& extraPaths) {
    BackupFilesystem watched(1);
    std::set<wxString> include = extraPaths;
    auto add = [&](const BackupFilesystem& tree) {
        for (const BackupFilesystemEntry& entry : tree.GetEntries(1)) {
            // Either bit of 0x120 is enough to take an entry over, and it then gets both: an entry
            // with only 0x100 arrives in `watched` with 0x120 set.
            if ((entry.flags & 0x120) != 0 && !VolumeLocationHelper::IsUNCPath(entry.path))
                watched.SetFlags(entry.path, 0x120);
        }
    };
    if (store.sets) {
        for (const BackupSet& set : store.sets->sets) {
            if (set.selected && !set.excluded)
                add(set.paths);
        }
    }
    if (store.fileSystem)
        add(*store.fileSystem);
    for (const BackupFilesystemEntry& entry : watched.GetEntries(0)) {
        if ((entry.flags & 0x20) != 0)
            include.insert(entry.path);
    }
    std::set<wxString> drives;
    VolumeLocationHelper::GetMappedDrives(drives);
    // Mapped drives are asked for by path as well as taken from the entries. A drive already
    // inserted is not doubled, since `include` is a set.
    for (const wxString& drive : drives) {
        if ((watched.GetFlags(drive) & 0x120) != 0)
            include.insert(drive);
    }
    SetFilterTypePaths(include, kFilterInclude);

    std::set<wxString> exclude;
    if (BackupFilesystem* defaults = GetDefaultExclusionFilesystem()) {
        for (const BackupFilesystemEntry& entry : defaults->GetEntries(0)) {
            // Stricter than the test for inclusions: the flags must equal 0x120 exactly, so 0x20
            // alone or 0x121 does not exclude.
            if (entry.flags == 0x120)
                exclude.insert(entry.path);
        }
        for (const wxString& drive : drives) {
            if ((defaults->GetFlags(drive) & 0x20) != 0)
                exclude.insert(drive);
        }
        // Gives back the reference obtained above, after the last use of the tree.
        defaults->Release();
    }
    // Also runs when there are no defaults; the empty set then clears the exclusions of an earlier
    // call.
    SetFilterTypePaths(exclude, kFilterExclude);
}
