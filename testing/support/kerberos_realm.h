// A throw-away Kerberos realm for tests of Negotiate authentication: a database in a private
// folder, a KDC (krb5kdc, in the foreground as a child process) on a free loopback TCP port, and
// the Kerberos environment variables of this process pointing at the realm's files.
//
// The constructor sets KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME (a file cache in the folder,
// initially absent), KRB5_KTNAME (the service keytab), KRB5RCACHETYPE (none) and
// GSS_MECH_CONFIG (an empty mechanism list, so that no plugin mechanism such as NTLM joins
// SPNEGO unless a test adds it). GSSAPI reads them on each call, but a test process should hold
// one realm at a time. The destructor stops the KDC and removes the folder; the variables stay.
//
// Throws std::runtime_error when a tool fails. Tests call `missingTools` first and skip.
// One thread; not copyable.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/testing.h"

namespace testing_support {

class KerberosRealm {
public:
    // The realm's name; every principal below lives in it.
    static constexpr const char* kRealm = "VELTAN.TEST";

    // Names of the programs the realm needs that are not installed ("" when all are).
    static std::string missingTools();

    KerberosRealm();
    ~KerberosRealm();
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    // Adds a user principal ("alice") with a password.
    void addUser(const std::string& user, const std::string& password);
    // Adds a service principal with a random key ("HTTP/localhost") and exports its keys to
    // the keytab.
    void addService(const std::string& principal);
    // Obtains initial tickets for a user into the credential cache (KRB5CCNAME), as a signed-in
    // user has them.
    void kinit(const std::string& user, const std::string& password);

    int port() const { return m_port; }
    std::filesystem::path keytab() const { return m_dir / "http.keytab"; }
    std::filesystem::path credentialCache() const { return m_dir / "ccache"; }
    std::filesystem::path mechanismConfig() const { return m_dir / "mech.conf"; }
    const std::filesystem::path& dir() const { return m_dir.path(); }

private:
    void kadmin(const std::string& command);
    std::string program(const char* name) const;

    TempDir m_dir;
    int m_port = 0;
    pid_t m_kdc = -1;
    // The variables the realm set, with their values before it, put back when it ends.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_previousEnvironment;
};

}  // namespace testing_support
