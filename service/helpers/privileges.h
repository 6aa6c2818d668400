// Privileges, identities, file ACLs and random bytes for the service's jobs and the pipe.
//
// Privileges are those of the calling thread (capabilities are per thread on Linux, like an
// impersonation token): "SeBackupPrivilege", "SeRestorePrivilege", "SeSecurityPrivilege" and
// "SeTcbPrivilege" (platform/privileges.h gives their capabilities). A PrivilegeHelper lives in
// one scope of one thread and drops at its end what it enabled.
//
// SIDs keep their binary Windows layout and text form. Users and groups of the machine are
// "S-1-22-1-<uid>" and "S-1-22-2-<gid>"; the well-known SIDs of the table in privileges.cpp
// stand for root (local system), the administrators' group ("sudo") and the "users" group
// where a Linux identity is needed.
//
// Nothing here throws (std::bad_alloc aside); failures are results, some of them logged.
// SharedSid copies share one immutable buffer and may cross threads.
#pragma once

#include <wx/buffer.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/userids.h"
#include "service/results/errorcodes.h"

// Well-known SID types that CreateWellKnownSidCompat builds.
enum WellKnownSidType {
    WinWorldSid = 1,
    WinInteractiveSid = 11,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinBuiltinBackupOperatorsSid = 33,
};

class SharedSid {
public:
    SharedSid() = default;

    // A copy of the binary SID at `sid`; null for a null or malformed SID.
    static SharedSid FromSid(const void* sid);
    static SharedSid FromWellKnownType(int type);
    // "S-1-5-18" and the like; null for a text that is not a SID.
    static SharedSid FromString(const wxString& text);
    static SharedSid FromUser(uid_t uid);
    static SharedSid FromGroup(gid_t gid);

    // Empty for a null SharedSid.
    wxString ToString() const;
    bool Equals(const SharedSid& other) const;
    void Release() { m_sid.reset(); }

    bool IsNull() const { return m_sid == nullptr; }
    const void* Get() const { return m_sid ? m_sid->data() : nullptr; }
    std::size_t Length() const { return m_sid ? m_sid->size() : 0; }

    // The Linux identity the SID names: a user (uid) or a group (gid). False when the SID
    // stands for nothing on this machine.
    bool ToLinuxIdentity(bool* isGroup, unsigned* id) const;

private:
    std::shared_ptr<const std::vector<std::uint8_t>> m_sid;
};

// Bytes of a valid binary SID at `sid`, 0 when it is malformed ("GetLengthSid").
std::size_t GetSidLength(const void* sid);

// Privileges of the calling thread.
bool SetTokenPrivilege(const wxString& name, bool enable);
bool IsTokenPrivilegeEnabled(const wxString& name);

class PrivilegeHelper {
public:
    PrivilegeHelper() = default;
    PrivilegeHelper(const PrivilegeHelper&) = delete;
    PrivilegeHelper& operator=(const PrivilegeHelper&) = delete;
    // Disables what this helper enabled; failures are ignored.
    ~PrivilegeHelper();

    // True when "SeSecurityPrivilege" is enabled afterwards.
    bool AcquireSecurityPrivilege();

private:
    std::vector<std::string> m_enabled;
};

// Whether the user the calling thread acts as is root or in the administrators' group.
bool IsUserAdministrator();
// The login session of the process (0 for a service outside any session).
std::uint32_t GetCurrentSessionId();
// The user the calling thread acts as.
SharedSid GetCurrentUserSid();
// True when state "mauid", the SID of the machine's registered user, names `uid`.
bool IsRegisteredUser(uid_t uid);

// `size` in: the buffer's bytes, out: the SID's. Both set the thread's last error
// (platform::GetLastError) as the Windows functions do.
bool CreateWellKnownSidCompat(int type, std::uint32_t* size, void* buffer);
bool CreateSidFromString(std::uint32_t* size, const wxString& text, void* buffer);

// The file (UTF-8 path; a final symbolic link is refused) keeps only what its folder hands
// down: the folder's default ACL, or without one its plain mode.
bool ResetFileDacl(const wxString& path);
// Adds write permission for the SID's user or group to the file's ACL (Linux has no right for
// attributes alone: changing times needs write access). Returns a Windows error code:
// ERROR_INVALID_PARAMETER (87) for a null path, ERROR_INVALID_SID (1337) for a SID that names
// no user or group here.
std::uint32_t GrantFileWriteAttributes(const char* path, const SharedSid& sid);

// Fills `buffer` with random bytes: exactly `minimum` of them when `maximum` is 0 or not above
// the minimum, else between minimum and maximum - 1. EC_SUCCESS, EC_CRYPTO_FAILURE or
// EC_OUT_OF_MEMORY.
BrellocErrorCode GenerateRandomBytes(std::uint32_t maximum, std::uint32_t minimum,
                                     wxMemoryBuffer& buffer);
