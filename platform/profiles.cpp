/*
 * Looks up people's accounts, file owners, resolved paths, the host name and a home's configured
 * folders, through independent functions that read the system anew on each call. Accounts from a
 * passwd file and from getpwent both go through isPerson, so they follow the same rule. Failures
 * come back as an empty list, string or optional. The one piece of shared state is the mutex
 * around the getpwent walk.
 */
#include "platform/profiles.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/errors.h"

namespace platform {

namespace {

constexpr uid_t kFirstPersonUid = 1000;
// Lies above kFirstPersonUid, so the lower bound alone would let it through.
constexpr uid_t kNobody = 65534;

bool isPerson(uid_t uid, const std::string& home) {
    return uid >= kFirstPersonUid && uid != kNobody && !home.empty() && home[0] == '/';
}

}  // namespace

std::vector<UserProfile> readUserProfiles(const std::string& passwdFile) {
    std::vector<UserProfile> profiles;
    if (!passwdFile.empty()) {
        std::ifstream in(passwdFile);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');)
                fields.push_back(field);
            // The home is the sixth field. getline yields no field after a final colon, so
            // "ann:x:1000:1000::" has five and is skipped.
            if (fields.size() < 6)
                continue;
            char* end = nullptr;
            const unsigned long uid = std::strtoul(fields[2].c_str(), &end, 10);
            // strtoul turns "-1" into its largest value, which the upper bound rejects; `*end`
            // rejects "12a".
            if (fields[2].empty() || *end != '\0' || uid > 0x7fffffffUL)
                continue;
            if (isPerson(static_cast<uid_t>(uid), fields[5]))
                profiles.push_back({static_cast<uid_t>(uid), fields[0], fields[5]});
        }
        return profiles;
    }
    // getpwent keeps one cursor per process.
    static std::mutex cursor;
    // An entry points into storage that the next getpwent call may reuse, so its strings are
    // copied into the profile while the lock is held.
    std::lock_guard<std::mutex> guard(cursor);
    setpwent();
    while (passwd* entry = getpwent())
        if (isPerson(entry->pw_uid, entry->pw_dir ? entry->pw_dir : ""))
            profiles.push_back({entry->pw_uid, entry->pw_name, entry->pw_dir});
    endpwent();
    return profiles;
}

std::optional<uid_t> ownerOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    return st.st_uid;
}

std::optional<std::string> resolvedPath(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    // Drops one trailing name at a time until realpath succeeds, saving the names in `rest`. If
    // /home/ann links to /data/ann and holds no "new", then "/home/ann/new/sub" moves "sub" and
    // "new" to `rest` and yields "/data/ann/new/sub".
    std::string existing = path;
    std::string rest;
    while (true) {
        char resolved[PATH_MAX];
        if (::realpath(existing.c_str(), resolved) != nullptr) {
            std::string result = resolved;
            if (!rest.empty())
                result += (result == "/" ? "" : "/") + rest;
            return result;
        }
        const std::size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos || existing == "/")
            return std::nullopt;
        const std::string last = existing.substr(slash + 1);
        if (last == "..") {
            // What ".." climbs out of is not known when its folder does not exist.
            setLastErrorFromErrno(ENOENT);
            return std::nullopt;
        }
        if (!last.empty() && last != ".")
            rest = rest.empty() ? last : last + "/" + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is kept out of the call and stays zero, so a cut name is still terminated.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

}  // namespace platform

namespace platform {

std::vector<std::pair<std::string, std::string>> readUserDirs(const std::string& home) {
    std::vector<std::pair<std::string, std::string>> dirs;
    std::ifstream in(home + "/.config/user-dirs.dirs", std::ios::binary);
    if (!in)
        return dirs;
    std::string text(64 * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        const std::size_t equals = line.find('=', start);
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(start, equals - start);
        std::string value = line.substr(equals + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
            value.pop_back();
        // The size check keeps a lone quote, which is both first and last character, from passing
        // as a quoted value.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            continue;
        value = value.substr(1, value.size() - 2);
        // Replaced only as a whole first component: with home "/home/ann", "$HOME/Docs" becomes
        // "/home/ann/Docs", while "$HOMES/x" stays as it is and is skipped below as not absolute.
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
            value = home + value.substr(5);
        if (value.empty() || value[0] != '/')
            continue;
        while (value.size() > 1 && value.back() == '/')
            value.pop_back();
        dirs.emplace_back(key, value);
    }
    return dirs;
}

}  // namespace platform
