// The people of the machine and what they own, for expanding per-user folders.
//
// Profiles are the accounts of the password database with a uid of 1000 or more (the system's
// own accounts have none), read with getpwent, or from a file in passwd(5) format when one is
// given (tests). Thread safety: any thread; nothing is cached. Nothing throws (std::bad_alloc
// aside).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct UserProfile {
    uid_t uid = 0;
    std::string name;
    std::string home;
};

// In database order; an empty `passwdFile` means the system's database.
std::vector<UserProfile> readUserProfiles(const std::string& passwdFile = "");

// The owner of `path` (lstat: a link's own owner); none when it cannot be looked up.
std::optional<uid_t> ownerOf(const std::string& path);

// `path` with every link and "." or ".." of its longest existing leading part resolved (the
// part that does not exist yet is appended as written); none for a relative path.
std::optional<std::string> resolvedPath(const std::string& path);

// The machine's host name; empty when it cannot be read.
std::string hostName();

}  // namespace platform

namespace platform {

// The folders of a home's ~/.config/user-dirs.dirs ("XDG_DOCUMENTS_DIR" -> "/home/ann/Docs"),
// with "$HOME" replaced by `home`; values that are not absolute or not quoted are skipped.
// At most 64 KiB of the file are read; empty when there is none.
std::vector<std::pair<std::string, std::string>> readUserDirs(const std::string& home);

}  // namespace platform
