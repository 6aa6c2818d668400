/*
 * Builds a private Kerberos realm by writing its configuration, pointing this process's
 * environment at it, creating the database and then starting krb5kdc. Tools run later find the
 * realm through that same environment, so the variables must be set before the first tool runs.
 * Principals are added by kadmin.local straight in the database, while kinit goes over TCP to the
 * running KDC and therefore needs a user added earlier. The destructor stops the KDC and puts the
 * environment back.
 */
#include "testing/support/kerberos_realm.h"
#include "testing/support/announcing_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

const char* const kTools[] = {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"};

// Administrative programs live in sbin, which a test's PATH may lack.
std::string findProgram(const char* name) {
    // An unset PATH leaves a leading ":", whose empty entry the loop skips. The fixed folders come
    // last, so a program found through the caller's PATH wins.
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    // With "/a:/b" (size 5) the first pass ends at 2 and the second at 5; start then becomes 6 and
    // the loop stops.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

// Makes one shell word of a path or a whole kadmin query, spaces included. The text is wrapped as
// it is, so it must hold no single quote.
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

}  // namespace

std::string KerberosRealm::missingTools() {
    std::string missing;
    for (const char* tool : kTools) {
        if (findProgram(tool).empty()) {
            missing += missing.empty() ? tool : std::string(" ") + tool;
        }
    }
    return missing;
}

std::string KerberosRealm::program(const char* name) const {
    std::string path = findProgram(name);
    if (path.empty()) {
        throw std::runtime_error(std::string("not installed: ") + name);
    }
    return path;
}

KerberosRealm::KerberosRealm() {
    const std::string dir = m_dir.path().string();
    const std::string realm = kRealm;
    // The port is picked before the KDC exists, because both configuration files must name it:
    // krb5.conf for clients, kdc.conf for the listener.
    m_port = freeLoopbackPort();
    const std::string kdc = "127.0.0.1:" + std::to_string(m_port);

    // TCP only (udp_preference_limit), no DNS, and service names taken as written so that
    // "HTTP@localhost" is HTTP/localhost without a lookup.
    writeWhole(m_dir / "krb5.conf",
               "[libdefaults]\n"
               "  default_realm = " +
                   realm +
                   "\n"
                   "  dns_lookup_realm = false\n"
                   "  dns_lookup_kdc = false\n"
                   "  dns_canonicalize_hostname = false\n"
                   "  rdns = false\n"
                   "  udp_preference_limit = 1\n"
                   "  kdc_timeout = 2000\n"
                   "  max_retries = 1\n"
                   "[realms]\n"
                   "  " +
                   realm +
                   " = {\n"
                   "    kdc = " +
                   kdc +
                   "\n"
                   "  }\n"
                   "[domain_realm]\n"
                   "  localhost = " +
                   realm + "\n");
    // An empty kdc_listen turns UDP off, leaving the TCP address that krb5.conf gives to clients.
    writeWhole(m_dir / "kdc.conf",
               "[kdcdefaults]\n"
               "  kdc_listen = \"\"\n"
               "  kdc_tcp_listen = " +
                   kdc +
                   "\n"
                   "[realms]\n"
                   "  " +
                   realm +
                   " = {\n"
                   "    database_name = " +
                   dir +
                   "/principal\n"
                   "    key_stash_file = " +
                   dir +
                   "/stash\n"
                   "    acl_file = " +
                   dir +
                   "/kadm5.acl\n"
                   "    kdc_listen = \"\"\n"
                   "    kdc_tcp_listen = " +
                   kdc +
                   "\n"
                   "  }\n"
                   "[logging]\n"
                   "  kdc = FILE:" +
                   dir + "/kdc.log\n");
    // kadmin.local opens the database directly and is not subject to this list, so it can stay
    // empty.
    writeWhole(m_dir / "kadm5.acl", "");
    writeWhole(mechanismConfig(), "");

    const std::pair<const char*, std::string> environment[] = {
        {"KRB5_CONFIG", dir + "/krb5.conf"},
        {"KRB5_KDC_PROFILE", dir + "/kdc.conf"},
        {"KRB5CCNAME", "FILE:" + credentialCache().string()},
        {"KRB5_KTNAME", "FILE:" + keytab().string()},
        {"KRB5RCACHETYPE", "none"},
        {"GSS_MECH_CONFIG", mechanismConfig().string()}};
    // The old value is copied before setenv, which may invalidate getenv's pointer. nullopt
    // records a variable that was unset, as distinct from one set to "".
    for (const auto& [name, value] : environment) {
        const char* previous = std::getenv(name);
        m_previousEnvironment.emplace_back(
            name, previous ? std::optional<std::string>(previous) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

    // The master key only guards this folder's database.
    runCommand(quoted(program("kdb5_util")) + " create -s -r " + realm +
               " -P veltan-master-key >/dev/null 2>&1");

    std::string kdcPath = program("krb5kdc");
    std::string log = dir + "/krb5kdc.out";
    SpawnOptions options;
    options.input = Redirection::inherited();
    options.output = Redirection::file(log);
    options.error = Redirection::sameAsOutput();
    // -n keeps krb5kdc in the foreground, so the spawned pid is the KDC itself and can be
    // terminated later.
    m_kdc = spawnProcess({kdcPath, "-n", "-r", kRealm}, options);
    if (!waitUntilReady(m_kdc, [this] { return loopbackAccepts(m_port); })) {
        m_kdc = -1;
        throw std::runtime_error("krb5kdc exited: " + readWhole(log));
    }
}

KerberosRealm::~KerberosRealm() {
    // Runs before m_dir is destroyed, so the KDC ends while its database folder still exists.
    if (m_kdc > 0) {
        terminateProcess(m_kdc, SIGTERM);
    }
    for (const auto& [name, previous] : m_previousEnvironment) {
        if (previous)
            ::setenv(name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

// The command passes the shell as one word and is then split by kadmin.local itself, so double
// quotes inside it reach that parser.
void KerberosRealm::kadmin(const std::string& command) {
    runCommand(quoted(program("kadmin.local")) + " -r " + kRealm + " -q " + quoted(command) +
               " >/dev/null 2>&1");
}

// For "alice" and "a b" the query is addprinc -pw "a b" alice; the inner quotes keep a password
// with spaces whole.
void KerberosRealm::addUser(const std::string& user, const std::string& password) {
    kadmin("addprinc -pw \"" + password + "\" " + user);
}

// The principal must exist before ktadd, which by default gives it a fresh random key while
// writing that key to the keytab.
void KerberosRealm::addService(const std::string& principal) {
    kadmin("addprinc -randkey " + principal);
    kadmin("ktadd -k " + keytab().string() + " " + principal);
}

// The password arrives on standard input, where kinit reads it when there is no terminal. Passing
// it as an argument to "%s" keeps a percent sign or backslash in it literal.
void KerberosRealm::kinit(const std::string& user, const std::string& password) {
    runCommand("printf '%s\\n' " + quoted(password) + " | " + quoted(program("kinit")) + " " +
               user + " >/dev/null 2>&1");
}

}  // namespace testing_support
