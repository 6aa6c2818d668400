/*
 * Converts security identifiers between text, bytes and Linux users or groups, and offers the
 * privilege, ACL and random-byte helpers of the service. Text goes through ParseSid and Encode
 * into bytes, and every non-null SharedSid gets its bytes in FromSid, which has GetSidLength check
 * them before the copy. Well-known types start from the text in a table and take the same path.
 * ToLinuxIdentity goes the other way and decides whom GrantFileWriteAttributes serves. Several
 * functions report through the thread's last error, so read it before another call replaces it.
 */
#include "service/helpers/privileges.h"

#include <wx/log.h>

#include <cstring>

#include "platform/acl.h"
#include "platform/admingroup.h"
#include "platform/errors.h"
#include "platform/privileges.h"
#include "platform/random.h"
#include "platform/sessions.h"
#include "service/helpers/syserror.h"
#include "service/settings/statesettings.h"

namespace {

constexpr std::uint32_t kErrorInvalidSid = 1337;
constexpr const char* kUsersGroup = "users";
constexpr std::uint64_t kUnixUserAuthority = 22;
// The longest SID is therefore 8 + 4 * 15 = 68 bytes. ParseSid and GetSidLength share this limit,
// so text and binary forms accept the same SIDs.
constexpr std::size_t kMaxSubAuthorities = 15;

struct WellKnownSid {
    int type;
    const char* text;
};

// The texts are parsed at each lookup, so a new entry must be one that ParseSid accepts.
constexpr WellKnownSid kWellKnownSids[] = {
    {WinInteractiveSid, "S-1-5-4"},
    {WinLocalSystemSid, "S-1-5-18"},
    {WinLocalServiceSid, "S-1-5-19"},
    {WinNetworkServiceSid, "S-1-5-20"},
    {WinBuiltinAdministratorsSid, "S-1-5-32-544"},
    {WinBuiltinUsersSid, "S-1-5-32-545"},
    {WinBuiltinBackupOperatorsSid, "S-1-5-32-551"},
};

// Revision 1, the count of sub-authorities, a 48-bit big-endian authority, then each
// sub-authority as 32-bit little-endian.
std::vector<std::uint8_t> Encode(std::uint64_t authority, const std::vector<std::uint32_t>& subs) {
    // The count has to fit in one byte; the callers pass 15 sub-authorities at most. "S-1-5-18"
    // becomes 01 01, then 00 00 00 00 00 05, then 12 00 00 00, which is 12 bytes.
    std::vector<std::uint8_t> bytes = {1, static_cast<std::uint8_t>(subs.size())};
    for (int shift = 40; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(authority >> shift));
    for (std::uint32_t sub : subs)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(sub >> shift));
    return bytes;
}

// Accepts decimal digits only, no sign or space, and leaves `*value` alone on failure.
bool ParseNumber(const std::string& text, std::uint64_t limit, std::uint64_t* value) {
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so the multiplication cannot overflow: with the limits used
        // here the result is below 2^48 before it is multiplied by ten.
        if (result > limit)
            return false;
    }
    *value = result;
    return true;
}

// "S-1-5-32-544" is split into "5", "32" and "544": the first is the authority, the rest are
// sub-authorities. `*bytes` is written only when every part is valid.
bool ParseSid(const wxString& text, std::vector<std::uint8_t>* bytes) {
    const std::string utf8 = text.utf8_string();
    if (utf8.compare(0, 4, "S-1-") != 0)
        return false;
    std::vector<std::string> parts;
    std::size_t start = 4;
    // Empty parts are kept, so ParseNumber refuses texts such as "S-1-" or "S-1-5--18".
    while (true) {
        const std::size_t dash = utf8.find('-', start);
        parts.push_back(utf8.substr(start, dash == std::string::npos ? dash : dash - start));
        if (dash == std::string::npos)
            break;
        start = dash + 1;
    }
    // The one extra part is the authority.
    if (parts.size() > kMaxSubAuthorities + 1)
        return false;
    std::uint64_t authority = 0;
    if (!ParseNumber(parts[0], 0xFFFFFFFFFFFFULL, &authority))
        return false;
    std::vector<std::uint32_t> subs;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::uint64_t sub = 0;
        if (!ParseNumber(parts[i], 0xFFFFFFFFULL, &sub))
            return false;
        subs.push_back(static_cast<std::uint32_t>(sub));
    }
    *bytes = Encode(authority, subs);
    return true;
}

SharedSid FromBytes(std::vector<std::uint8_t> bytes) {
    return SharedSid::FromSid(bytes.data());
}

// The sub-authorities start after the 8 bytes of revision, count and authority. `index` is not
// checked and must be below sid[1]. The bytes are widened before shifting because a high byte
// shifted by 24 may not fit an int.
std::uint32_t SubAuthority(const std::uint8_t* sid, std::size_t index) {
    const std::uint8_t* p = sid + 8 + 4 * index;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Big-endian, unlike the sub-authorities: for authority 22 only byte 7 is not zero.
std::uint64_t Authority(const std::uint8_t* sid) {
    std::uint64_t authority = 0;
    for (int i = 2; i < 8; ++i)
        authority = authority << 8 | sid[i];
    return authority;
}

bool GroupId(const char* name, unsigned* id) {
    gid_t gid = 0;
    if (!platform::groupIdOf(name, &gid))
        return false;
    *id = gid;
    return true;
}

}  // namespace

// Reads just the first two bytes. The caller must make sure that the length computed from them is
// really readable, as FromSid copies that many bytes.
std::size_t GetSidLength(const void* sid) {
    if (sid == nullptr)
        return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    if (bytes[0] != 1 || bytes[1] > kMaxSubAuthorities)
        return 0;
    return 8 + 4 * std::size_t{bytes[1]};
}

SharedSid SharedSid::FromSid(const void* sid) {
    const std::size_t length = GetSidLength(sid);
    SharedSid result;
    if (length == 0)
        return result;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    result.m_sid = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + length);
    return result;
}

// The first call has no buffer and is expected to fail, leaving the needed size in `size`; another
// error, as for a type without a table entry, gives a null SID. Both calls change the thread's
// last error.
SharedSid SharedSid::FromWellKnownType(int type) {
    std::uint32_t size = 0;
    if (CreateWellKnownSidCompat(type, &size, nullptr) ||
        platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER)
        return {};
    std::vector<std::uint8_t> bytes(size);
    if (!CreateWellKnownSidCompat(type, &size, bytes.data()))
        return {};
    return FromBytes(std::move(bytes));
}

SharedSid SharedSid::FromString(const wxString& text) {
    std::vector<std::uint8_t> bytes;
    if (!ParseSid(text, &bytes))
        return {};
    return FromBytes(std::move(bytes));
}

SharedSid SharedSid::FromUser(uid_t uid) {
    // User 1000 becomes "S-1-22-1-1000", with the last number stored as e8 03 00 00.
    return FromBytes(Encode(kUnixUserAuthority, {1, static_cast<std::uint32_t>(uid)}));
}

SharedSid SharedSid::FromGroup(gid_t gid) {
    return FromBytes(Encode(kUnixUserAuthority, {2, static_cast<std::uint32_t>(gid)}));
}

wxString SharedSid::ToString() const {
    if (IsNull())
        return wxString();
    const std::uint8_t* sid = m_sid->data();
    // The revision can be fixed text because FromSid takes no revision but 1.
    std::string text = "S-1-" + std::to_string(Authority(sid));
    for (std::size_t i = 0; i < sid[1]; ++i) {
        text += '-';
        text += std::to_string(SubAuthority(sid, i));
    }
    return wxString::FromUTF8(text);
}

bool SharedSid::Equals(const SharedSid& other) const {
    // Covers copies sharing one buffer, and also two null SIDs, which count as equal.
    if (m_sid == other.m_sid)
        return true;
    if (IsNull() || other.IsNull())
        return false;
    return *m_sid == *other.m_sid;
}

bool SharedSid::ToLinuxIdentity(bool* isGroup, unsigned* id) const {
    if (IsNull())
        return false;
    const std::uint8_t* sid = m_sid->data();
    // The count is tested first, so both sub-authorities are known to exist before they are read.
    // "S-1-22-2-100" gives group 100.
    if (Authority(sid) == kUnixUserAuthority && sid[1] == 2 &&
        (SubAuthority(sid, 0) == 1 || SubAuthority(sid, 0) == 2)) {
        *isGroup = SubAuthority(sid, 0) == 2;
        *id = SubAuthority(sid, 1);
        return true;
    }
    if (Equals(FromWellKnownType(WinLocalSystemSid))) {
        *isGroup = false;
        *id = 0;
        return true;
    }
    *isGroup = true;
    // `*isGroup` is already true here even if the lookup fails, so callers must test the result
    // before using either output. The well-known lookups also overwrite the thread's last error.
    if (Equals(FromWellKnownType(WinBuiltinAdministratorsSid)))
        return GroupId(platform::adminGroupName().c_str(), id);
    if (Equals(FromWellKnownType(WinBuiltinUsersSid)))
        return GroupId(kUsersGroup, id);
    return false;
}

bool SetTokenPrivilege(const wxString& name, bool enable) {
    const std::string privilege = name.utf8_string();
    return platform::isKnownPrivilege(privilege) &&
           platform::adjustThreadPrivilege(privilege, enable);
}

// A failed query counts as not enabled.
bool IsTokenPrivilegeEnabled(const wxString& name) {
    bool enabled = false;
    return platform::isThreadPrivilegeEnabled(name.utf8_string(), &enabled) && enabled;
}

// Acts on the thread that runs the destructor, so the helper has to be destroyed on the thread
// that acquired the privilege.
PrivilegeHelper::~PrivilegeHelper() {
    for (const auto& name : m_enabled)
        platform::adjustThreadPrivilege(name, false);
}

bool PrivilegeHelper::AcquireSecurityPrivilege() {
    const std::string name = "SeSecurityPrivilege";
    // A privilege that was already on is not recorded, so the destructor leaves it on for whoever
    // enabled it.
    if (IsTokenPrivilegeEnabled(name))
        return true;
    // The adjustment "succeeds" without the privilege when the thread does not hold it
    // (ERROR_NOT_ALL_ASSIGNED); that is a failure here, not a privilege to drop later.
    if (!platform::isKnownPrivilege(name) || !platform::adjustThreadPrivilege(name, true) ||
        platform::GetLastError() != platform::ERROR_SUCCESS) {
        LogSystemError(wxString::Format("PrivilegeHelper: Failed to acquire %s", name));
        return false;
    }
    m_enabled.push_back(name);
    return true;
}

// A failed group lookup counts as not being an administrator.
bool IsUserAdministrator() {
    bool member = false;
    return platform::isUserInGroup(platform::threadUser(), platform::adminGroupName(), &member) &&
           member;
}

std::uint32_t GetCurrentSessionId() {
    // A failure also returns 0, so only the log tells it from a process outside any session.
    platform::DWORD session = 0;
    if (!platform::processSessionId(0, &session)) {
        LogSystemError("Failed to get current session ID.");
        return 0;
    }
    return session;
}

SharedSid GetCurrentUserSid() {
    return SharedSid::FromUser(platform::threadUser());
}

// Compares text, so the setting must hold exactly the form ToString writes, such as
// "S-1-22-1-1000". The test for an empty setting keeps an unregistered machine from matching.
bool IsRegisteredUser(uid_t uid) {
    const wxString registered = StateSettings::GetMauId();
    return !registered.empty() && registered == SharedSid::FromUser(uid).ToString();
}

bool CreateSidFromString(std::uint32_t* size, const wxString& text, void* buffer) {
    std::vector<std::uint8_t> bytes;
    if (size == nullptr || !ParseSid(text, &bytes)) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    // The given size is saved before `*size` is replaced by the needed one, so a caller whose
    // buffer is too small learns what to allocate. For a text that does not parse, `*size` stays
    // as it was.
    const std::uint32_t given = *size;
    *size = static_cast<std::uint32_t>(bytes.size());
    if (given < bytes.size() || buffer == nullptr) {
        platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    platform::SetLastError(platform::ERROR_SUCCESS);
    return true;
}

// The system has no CreateWellKnownSid of its own: the table serves every caller.
bool CreateWellKnownSidCompat(int type, std::uint32_t* size, void* buffer) {
    if (size == nullptr) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    // The size check and the copy are left to CreateSidFromString, so both functions treat `size`
    // and `buffer` alike.
    for (const auto& entry : kWellKnownSids)
        if (entry.type == type)
            return CreateSidFromString(size, entry.text, buffer);
    platform::SetLastError(platform::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool ResetFileDacl(const wxString& path) {
    return platform::resetFileAcl(path.utf8_string()) == platform::ERROR_SUCCESS;
}

std::uint32_t GrantFileWriteAttributes(const char* path, const SharedSid& sid) {
    if (path == nullptr)
        return platform::ERROR_INVALID_PARAMETER;
    bool isGroup = false;
    unsigned id = 0;
    // Resolved before the file is touched, so a SID without a Linux identity changes nothing.
    if (!sid.ToLinuxIdentity(&isGroup, &id))
        return kErrorInvalidSid;
    return platform::grantFileAcl(path, isGroup, id, platform::ACL_PERM_WRITE);
}

BrellocErrorCode GenerateRandomBytes(std::uint32_t maximum, std::uint32_t minimum,
                                     wxMemoryBuffer& buffer) {
    platform::HCRYPTPROV provider = 0;
    // Only a missing key set is worth a second try, this time creating one; any other error fails
    // at once.
    if (!platform::CryptAcquireContextW(&provider, nullptr, nullptr, platform::PROV_RSA_FULL,
                                        platform::CRYPT_VERIFYCONTEXT) &&
        (platform::GetLastError() != platform::NTE_BAD_KEYSET ||
         !platform::CryptAcquireContextW(
             &provider, nullptr, nullptr, platform::PROV_RSA_FULL,
             platform::CRYPT_VERIFYCONTEXT | platform::CRYPT_NEWKEYSET))) {
        wxLogError("Unable to acquire a cryptographic context: %d",
                   static_cast<int>(platform::GetLastError()));
        return EC_CRYPTO_FAILURE;
    }
    // Declared only after the context was acquired, so it is released on every return below and
    // never without having been acquired.
    struct Release {
        platform::HCRYPTPROV provider;
        ~Release() { platform::CryptReleaseContext(provider, 0); }
    } release{provider};
    std::uint32_t length = minimum;
    // A maximum below the minimum would wrap the range to nearly 4 GiB: only a maximum above
    // the minimum draws a length.
    if (maximum != 0 && maximum > minimum) {
        std::uint32_t r = 0;
        if (!platform::CryptGenRandom(provider, sizeof r, reinterpret_cast<platform::BYTE*>(&r))) {
            wxLogError("Unable to generate random bytes: %d",
                       static_cast<int>(platform::GetLastError()));
            return EC_CRYPTO_FAILURE;
        }
        // The maximum itself is never reached: with 16 and 32, r % 16 is 0 to 15 and the length 16
        // to 31.
        length = minimum + r % (maximum - minimum);
    }
    void* room = buffer.GetWriteBuf(length);
    // A null pointer matters only when bytes were asked for; a length of 0 goes on and succeeds
    // with an empty buffer.
    if (room == nullptr && length != 0)
        return EC_OUT_OF_MEMORY;
    if (length != 0 &&
        !platform::CryptGenRandom(provider, length, static_cast<platform::BYTE*>(room))) {
        wxLogError("Unable to generate a random byte: %d",
                   static_cast<int>(platform::GetLastError()));
        // Clears whatever was partly written and sets the length to 0, so a caller that ignores
        // the error finds no bytes to use.
        std::memset(room, 0, length);
        buffer.UngetWriteBuf(0);
        return EC_CRYPTO_FAILURE;
    }
    // GetWriteBuf only reserves room; this call sets the buffer's data length.
    buffer.UngetWriteBuf(length);
    return EC_SUCCESS;
}
