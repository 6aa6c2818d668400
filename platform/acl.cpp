/*
 * Changes a file's POSIX ACL and copies its attributes through open descriptors. Resetting and
 * granting both open the path once, build the new ACL in memory and apply it to that same
 * descriptor, so a path that is renamed meanwhile does not redirect the change. Copying is a read
 * into a list followed by a write from it, and the two halves share nothing but that list. The ACL
 * functions return their error code, while the attribute functions return false and put a failed
 * system call's code in the last error.
 */
#include "platform/acl.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

namespace {

// Closes the descriptor on every return path. Keep one instance per descriptor, since a copy would
// close it a second time.
struct AclFd {
    int fd;
    ~AclFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Acl {
    acl_t acl;
    ~Acl() {
        if (acl != nullptr)
            acl_free(acl);
    }
};

DWORD codeFromErrno(int err) {
    // O_NOFOLLOW on a final link fails with ELOOP: the caller meant a file, not a link.
    return err == ELOOP ? ERROR_ACCESS_DENIED : errorFromErrno(err);
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the process's controlling one.
int openNoFollow(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

DWORD resetFileAcl(const std::string& path) {
    DWORD injected = 0;
    if (takeInjectedFault("SetNamedSecurityInfoW", &injected))
        return injected;
    AclFd file{openNoFollow(path)};
    if (file.fd < 0)
        return codeFromErrno(errno);
    // A folder without a default ACL yields an empty ACL rather than null, hence the count of
    // entries below. A failed read takes the same branch as an empty one.
    Acl inherited{acl_get_file(parentOf(path).c_str(), ACL_TYPE_DEFAULT)};
    Acl result{nullptr};
    if (inherited.acl != nullptr && acl_entries(inherited.acl) > 0) {
        result.acl = acl_dup(inherited.acl);
    } else {
        // The owner, group and others entries as they are (the mode's group bits would give
        // the mask, not the group's own permissions); every named entry and the mask go.
        result.acl = acl_get_fd(file.fd);
        // Entries are collected first and deleted afterwards, so that deletions do not disturb the
        // walk. For example, owner rw-, user 1000 rw-, group r--, mask rw-, others --- becomes
        // owner rw-, group r--, others ---.
        std::vector<acl_entry_t> named;
        acl_entry_t entry = nullptr;
        for (int which = ACL_FIRST_ENTRY;
             result.acl != nullptr && acl_get_entry(result.acl, which, &entry) == 1;
             which = ACL_NEXT_ENTRY) {
            acl_tag_t tag = ACL_UNDEFINED_TAG;
            if (acl_get_tag_type(entry, &tag) == 0 &&
                (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_MASK))
                named.push_back(entry);
        }
        for (acl_entry_t gone : named)
            acl_delete_entry(result.acl, gone);
    }
    if (result.acl == nullptr)
        return codeFromErrno(errno);
    if (acl_set_fd(file.fd, result.acl) != 0)
        return codeFromErrno(errno);
    return ERROR_SUCCESS;
}

DWORD grantFileAcl(const std::string& path, bool group, unsigned id, unsigned permissions) {
    DWORD injected = 0;
    if (takeInjectedFault("GetNamedSecurityInfoW", &injected) ||
        takeInjectedFault("SetNamedSecurityInfoW", &injected))
        return injected;
    AclFd file{openNoFollow(path)};
    if (file.fd < 0)
        return codeFromErrno(errno);
    Acl acl{acl_get_fd(file.fd)};
    if (acl.acl == nullptr)
        return codeFromErrno(errno);
    const acl_tag_t tag = group ? ACL_GROUP : ACL_USER;
    acl_entry_t found = nullptr;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t entryTag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &entryTag) != 0 || entryTag != tag)
            continue;
        void* qualifier = acl_get_qualifier(entry);
        if (qualifier == nullptr)
            continue;
        // The id is copied out by the type that belongs to the tag, because the qualifier is a
        // separate allocation freed before the comparison.
        const unsigned qualifierId =
            group ? *static_cast<gid_t*>(qualifier) : *static_cast<uid_t*>(qualifier);
        acl_free(qualifier);
        if (qualifierId == id) {
            found = entry;
            break;
        }
    }
    // A new entry starts with no permissions, while an existing one keeps its own. The additions
    // below therefore only widen: r-- with write granted becomes rw-.
    if (found == nullptr) {
        // Adding an entry may move the ACL in memory, so the call takes the address of the owned
        // pointer and the destructor frees the current one.
        if (acl_create_entry(&acl.acl, &found) != 0 || acl_set_tag_type(found, tag) != 0)
            return codeFromErrno(errno);
        const id_t qualifier = id;
        if (acl_set_qualifier(found, &qualifier) != 0)
            return codeFromErrno(errno);
        acl_permset_t empty = nullptr;
        if (acl_get_permset(found, &empty) != 0 || acl_clear_perms(empty) != 0)
            return codeFromErrno(errno);
    }
    acl_permset_t permset = nullptr;
    if (acl_get_permset(found, &permset) != 0)
        return codeFromErrno(errno);
    if (((permissions & ACL_PERM_READ) && acl_add_perm(permset, ACL_READ) != 0) ||
        ((permissions & ACL_PERM_WRITE) && acl_add_perm(permset, ACL_WRITE) != 0) ||
        ((permissions & ACL_PERM_EXECUTE) && acl_add_perm(permset, ACL_EXECUTE) != 0) ||
        acl_set_permset(found, permset) != 0)
        return codeFromErrno(errno);
    // The mask becomes the union of the group entries and the named entries. This has to follow
    // the permission changes, or the mask could withhold what was just granted, and precede the
    // validity check, because an ACL with named entries needs a mask.
    if (acl_calc_mask(&acl.acl) != 0)
        return codeFromErrno(errno);
    if (acl_valid(acl.acl) != 0)
        return ERROR_INVALID_PARAMETER;
    if (acl_set_fd(file.fd, acl.acl) != 0)
        return codeFromErrno(errno);
    return ERROR_SUCCESS;
}

bool readFileAttributes(int from, FileAttributes* attributes) {
    attributes->entries.clear();
    std::vector<char> names;
    for (;;) {
        const ssize_t length = ::flistxattr(from, nullptr, 0);
        if (length < 0 && errno == ENOTSUP)
            return true;  // nothing to copy on a file system without them
        if (length < 0) {
            SetLastError(errorFromErrno(errno));
            return false;
        }
        names.resize(static_cast<std::size_t>(length));
        // Asked with a size of 0 the call would report a length instead of filling the buffer, so
        // an empty list skips it.
        const ssize_t got = length == 0 ? 0 : ::flistxattr(from, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {  // ERANGE: attributes were added meanwhile
            SetLastError(errorFromErrno(errno));
            return false;
        }
    }
    std::vector<char> value;
    // The names lie one after another, each with its terminator: for "user.a" and "user.b" the
    // position goes 0, 7, 14 and the loop ends.
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const std::string_view view(name);
        at += view.size() + 1;
        if (view != "system.posix_acl_access" && view.rfind("user.", 0) != 0)
            continue;
        ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length >= 0) {
            value.resize(static_cast<std::size_t>(length));
            length = ::fgetxattr(from, name, value.data(), value.size());
        }
        if (length < 0) {
            if (errno == ENODATA)  // removed meanwhile
                continue;
            SetLastError(errorFromErrno(errno));
            return false;
        }
        attributes->entries.emplace_back(
            std::string(view), std::string(value.data(), static_cast<std::size_t>(length)));
    }
    return true;
}

bool writeFileAttributes(int to, const FileAttributes& attributes) {
    if (takeInjectedFault("SetFileSecurityW"))
        return false;
    for (const auto& [name, value] : attributes.entries) {
        // Creates or replaces each attribute. Those that `to` has and the list lacks stay, and so
        // do the ones written before a failure.
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0 && errno != ENOTSUP &&
            errno != EOPNOTSUPP) {
            SetLastError(errorFromErrno(errno));
            return false;
        }
    }
    return true;
}

bool copyFileAttributes(int from, int to) {
    FileAttributes attributes;
    return readFileAttributes(from, &attributes) && writeFileAttributes(to, attributes);
}

}  // namespace platform
