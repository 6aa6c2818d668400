/*
 * Derives stable identifiers of the machine from its computer name, machine id file and network
 * addresses, and keeps each one after it is first computed. The public getters take one lock and
 * run a helper that fills its cache field if needed; the combined machine id is a hash built from
 * the other three. The rest turns bytes into hex, reads the domain override and cuts directory
 * names.
 */
#include "service/settings/machineidentity.h"

#include <openssl/evp.h>
#include <wx/log.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/machineinfo.h"
#include "service/settings/rootsettings.h"

namespace {

// The mutex guards every field, the source paths included. Empty text means "not computed yet".
struct Identity {
    std::mutex mutex;
    std::string machineIdPath = "/etc/machine-id";
    std::string netRoot = "/sys/class/net";
    wxString computerName, sidHash, macHash;
    std::optional<wxString> machineId;
};

Identity& identity() {
    static Identity kept;
    return kept;
}

std::string sha1(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr))
        throw std::bad_alloc();  // only an allocation can fail for an in-memory SHA-1
    return std::string(reinterpret_cast<char*>(digest), length);
}

wxString hex(const std::string& bytes) {
    return LowerCaseHex(bytes.data(), bytes.size());
}

// Expects pairs of hex digits, as LowerCaseHex writes them: stoi throws on a pair that does not
// start with one, and an odd last digit is dropped.
std::string unhex(const wxString& text) {
    std::string bytes;
    const std::string digits = text.utf8_string();
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

wxString computerNameLocked(Identity& id) {
    // A failed read leaves the field empty, so the next call tries again and logs again.
    if (id.computerName.empty()) {
        id.computerName = wxString::FromUTF8(platform::computerName());
        if (id.computerName.empty())
            wxLogSysError("Failed to read computer name");
    }
    return id.computerName;
}

wxString sidHashLocked(Identity& id) {
    if (id.sidHash.empty())
        id.sidHash = hex(sha1(platform::readMachineId(id.machineIdPath)));
    return id.sidHash;
}

wxString macHashLocked(Identity& id) {
    // The addresses are joined in the order they are returned, so another order would give another
    // hash. With no addresses the digest is still 40 digits long, so the field counts as filled.
    if (id.macHash.empty()) {
        std::string all;
        for (const std::string& address : platform::physicalNetworkAddresses(id.netRoot))
            all += address;
        id.macHash = hex(sha1(all));
    }
    return id.macHash;
}

}  // namespace

// std::mutex is not recursive, so code passed in here must call the Locked helpers and not the
// public getters, which would lock again.
template <class Compute>
wxString underLock(Compute compute) {
    Identity& id = identity();
    std::lock_guard lock(id.mutex);
    return compute(id);
}

wxString GetComputerNameCached() {
    return underLock(computerNameLocked);
}

wxString GetMachineSidHash() {
    return underLock(sidHashLocked);
}

wxString GetMacAddressHash() {
    return underLock(macHashLocked);
}

wxString ComputeMachineId() {
    return underLock([](Identity& id) {
        if (!id.machineId) {
            std::string input = computerNameLocked(id).utf8_string();
            // The hashes go in as 20 raw bytes each, not as 40 hex digits; changing that would
            // change the id of every machine.
            input += unhex(sidHashLocked(id));
            input += unhex(macHashLocked(id));
            id.machineId = hex(sha1(input));
        }
        return *id.machineId;
    });
}

wxString LowerCaseHex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    wxString text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0x4F gives "4", then "f".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

wxString GetDomainId() {
    wxString overridden = RootSettings::GetDomainIdOverride();
    if (!overridden.empty())
        wxLogInfo("Using domain override from registry: %s", overridden);
    return overridden;
}

wxString GetDnsDomainName() {
    return wxString();
}

wxString GetComputerOU() {
    return wxString();
}

wxString GetUserOU() {
    return wxString();
}

wxString GetUserPrincipalName() {
    return wxString();
}

// Cuts at the first comma that is not escaped: "CN=Doe\, Jane,OU=Sales" gives "OU=Sales". A name
// without such a comma comes back whole.
wxString StripFirstRelativeName(const wxString& name) {
    size_t backslashes = 0;
    for (size_t i = 0; i < name.length(); ++i) {
        if (name[i] == '\\') {
            ++backslashes;
            continue;
        }
        // An even run of backslashes escapes only itself, so the comma after it still separates;
        // an odd run escapes the comma.
        if (name[i] == ',' && backslashes % 2 == 0)
            return name.Mid(i + 1);
        backslashes = 0;
    }
    return name;
}

void SetMachineIdentitySourcesForTesting(const std::string& machineIdPath,
                                         const std::string& netRoot) {
    Identity& id = identity();
    std::lock_guard lock(id.mutex);
    id.machineIdPath = machineIdPath.empty() ? "/etc/machine-id" : machineIdPath;
    id.netRoot = netRoot.empty() ? "/sys/class/net" : netRoot;
    // Values computed from the old sources must go too, or the getters would keep returning them.
    id.computerName.clear();
    id.sidHash.clear();
    id.macHash.clear();
    id.machineId.reset();
}
