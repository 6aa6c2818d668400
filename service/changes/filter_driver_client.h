// The service's side of the change monitor's control device: one call per control code, the
// rule files that say which paths the monitor watches (include) and ignores (exclude), and
// UpdateFilterRules, which derives both lists from the backup sets at every scan.
//
// The device is reached through `FilterDevice`, one connection per call, opened by the
// process-wide opener (SetFilterDeviceOpener; tests install fakes). Paths travel as
// NUL-terminated UTF-16LE; a leading "\??\" of a returned path is removed.
//
// Every open, control call and close happens under FilterDeviceLock (re-entrant). Any thread.
// Nothing throws but std::bad_alloc; failures are logged and reported as the calls say.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/types.h"
#include "zrdfilter/control.h"

class ConfigurationStore;

// The control codes: the monitor's own contract.
using zrdfilter::IOCTL_ZRD_GET_STATUS;
using zrdfilter::IOCTL_ZRD_GET_VERSION;
using zrdfilter::IOCTL_ZRD_ROTATE_LOG;
using zrdfilter::IOCTL_ZRD_SET_BLACKLIST_FILE;
using zrdfilter::IOCTL_ZRD_SET_FILTER_FILE;
// The status word while nothing was logged since the last rotation.
inline constexpr std::uint32_t kFilterStatusNothingLogged = zrdfilter::kNothingSinceRotation;

// One open connection to the control device.
class FilterDevice {
public:
    virtual ~FilterDevice() = default;
    // Issues `code` with `input`; `output` is sized to `outputLength` (zeroed) before the call
    // and receives the answer (it may shrink to the bytes returned). False with a Windows error
    // code in `error` when the device refused or the call failed.
    virtual bool Control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                         std::size_t outputLength, std::vector<std::uint8_t>& output,
                         platform::DWORD& error) = 0;
};

// Opens the device: a connection, or null with a Windows error code in `error`
// (ERROR_FILE_NOT_FOUND when no monitor runs).
using FilterDeviceOpener = std::function<std::unique_ptr<FilterDevice>(platform::DWORD& error)>;
// Installs the opener; an empty function restores the default (no device until the monitor's
// local socket is plugged in: every open fails with ERROR_FILE_NOT_FOUND).
void SetFilterDeviceOpener(FilterDeviceOpener opener);

std::recursive_mutex& FilterDeviceLock();

enum FilterRuleKind { kFilterInclude = 0, kFilterExclude = 1 };

struct FilterDriverStatus {
    std::int32_t error = 0;    // the monitor's error code; -2 no device, -3 the call failed
    std::uint32_t status = 0;  // its status word
};

class FilterDriverClient {
public:
    // The version (little-endian 64-bit answer); 0 when the device cannot be used, with the
    // open's error in `openError` (0 when the device opened but the call failed).
    static std::int64_t GetVersion(platform::DWORD* openError = nullptr);
    static FilterDriverStatus GetStatus();
    // Switches the monitor to `newLog`; `previous` receives the log it wrote before (possibly
    // empty).
    static bool RotateLog(const wxString& newLog, wxString& previous);
    static bool SetRuleFile(const wxString& ruleFile, FilterRuleKind kind, wxString& previous);
};

// The rule file of a kind: "<prefix>.flt" (include) or "<prefix>.blk" (exclude) in the
// service's configuration folder.
wxString GetFilterRuleFilePath(FilterRuleKind kind);

// One rule line for an absolute path: the mount point holding it, ":", and the path inside
// that mount ("/home:/ann/docs"). Empty when the path is on no known mount or cannot be
// written as a rule (a ":" in the mount point).
wxString FilterRuleLine(const wxString& path);

// Writes the rule file of `kind` for `paths` (sorted, each once) and hands it to the monitor.
// The file is written beside its name and renamed over it, so the monitor never reads half a
// file. False (logged) when writing, the rename or the control call failed.
bool SetFilterTypePaths(const std::set<wxString>& paths, FilterRuleKind kind);

// Both rule files from the selected backup sets, the base folders, the mapped drives and the
// default exclusions, plus `extraPaths` to watch.
void UpdateFilterRules(ConfigurationStore& store, const std::set<wxString>& extraPaths);
