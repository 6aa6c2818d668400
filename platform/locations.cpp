/*
 * Composes folder paths from the environment, the password database and one process-wide product
 * name. A root that is set wins over everything else; one that is set but relative gives an empty
 * path instead of falling back to the machine's folders. Without a root, service folders are
 * fixed, while the caller's own configuration and cache folders go through the XDG variable, then
 * HOME, then the password entry. Nothing is cached, so a changed variable or name shows in the
 * next call.
 */
#include "platform/locations.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

// Both the getter and the setter work on this one string, which is built on first use. It has no
// lock, so a write while another thread reads would be a data race.
std::string& codeName() {
    static std::string name = "brelloc";
    return name;
}

// An environment value usable as a base folder: set, non-empty and absolute.
fs::path absoluteFromEnv(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value != '/')
        return {};
    return fs::path(value);
}

fs::path locationRoot() {
    return absoluteFromEnv(kLocationRootVariable);
}

// Kept apart from locationRoot() so that "relative/root" counts as set though it is unusable. An
// empty variable counts as unset.
bool rootIsSet() {
    const char* value = std::getenv(kLocationRootVariable);
    return value != nullptr && *value != '\0';
}

fs::path homeOf(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid is not an error to getpwuid_r: it returns 0 and leaves `found` null, so both
    // are tested.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return fs::path(found->pw_dir);
}

// $XDG_<kind>_HOME, else <home>/<fallback>, for the calling user.
fs::path xdgHome(const char* variable, const char* fallback) {
    fs::path fromEnv = absoluteFromEnv(variable);
    if (!fromEnv.empty())
        return fromEnv;
    fs::path home = absoluteFromEnv("HOME");
    if (home.empty())
        home = homeOf(geteuid());
    return home.empty() ? fs::path() : home / fallback;
}

// Under BRELLOC_ROOT when it is set (a relative root gives an empty path), else the machine's.
fs::path located(const char* underRoot, const char* asMachine) {
    if (rootIsSet()) {
        fs::path root = locationRoot();
        // Appending to an empty root would give the relative path "etc/brelloc", which depends on
        // the working directory.
        return root.empty() ? fs::path() : root / underRoot / codeName();
    }
    return fs::path(asMachine) / codeName();
}

}  // namespace

const std::string& productCodeName() {
    return codeName();
}

void setProductCodeName(const std::string& name) {
    // Letters, digits, "_" and "-" leave no way to write "/" or "..", so the name stays a single
    // path component.
    bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    if (!valid)
        throw std::invalid_argument("product code name must be [A-Za-z0-9_-]+");
    codeName() = name;
}

fs::path serviceConfigDir() {
    return located("etc", "/etc");
}

fs::path serviceDataDir() {
    return located("var/lib", "/var/lib");
}

fs::path serviceLogDir() {
    fs::path data = serviceDataDir();
    return data.empty() ? fs::path() : data / "logs";
}

fs::path runtimeDir() {
    return located("run", "/run");
}

fs::path userConfigDir(uid_t uid) {
    if (rootIsSet()) {
        fs::path root = locationRoot();
        return root.empty() ? fs::path() : root / "home" / std::to_string(uid) / codeName();
    }
    if (uid == geteuid() && geteuid() != 0) {
        fs::path base = xdgHome("XDG_CONFIG_HOME", ".config");
        return base.empty() ? fs::path() : base / codeName();
    }
    // Another user's (or root's own) folder: their environment is not ours to read.
    fs::path home = homeOf(uid);
    return home.empty() ? fs::path() : home / ".config" / codeName();
}

fs::path userCacheDir() {
    if (rootIsSet()) {
        fs::path root = locationRoot();
        return root.empty() ? fs::path()
                            : root / "home" / std::to_string(geteuid()) / "cache" / codeName();
    }
    fs::path base = xdgHome("XDG_CACHE_HOME", ".cache");
    return base.empty() ? fs::path() : base / codeName();
}

fs::path userRuntimeDir(uid_t uid) {
    if (!rootIsSet())
        return fs::path("/run/user") / std::to_string(uid);
    fs::path root = locationRoot();
    return root.empty() ? fs::path() : root / "run" / "user" / std::to_string(uid);
}

fs::path loginSessionsDir() {
    const fs::path machine = "/run/systemd/sessions";
    if (!rootIsSet())
        return machine;
    fs::path root = locationRoot();
    if (root.empty())
        return {};
    // The sessions are the machine's: a root holds records of its own only when it was given
    // them (a test's stand-in sessions).
    std::error_code error;
    // The overload taking an error code reports a missing folder as false instead of throwing.
    fs::path own = root / "run" / "systemd" / "sessions";
    return fs::is_directory(own, error) ? own : machine;
}

}  // namespace platform
