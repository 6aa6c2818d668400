#include "testing/support/certificates.h"

#include <fstream>

namespace testing_support {

namespace fs = std::filesystem;

TestCertificates::TestCertificates() {
    fs::create_directories(m_dir / "db");
    std::ofstream(m_dir / "db/index.txt");
    std::ofstream(m_dir / "db/serial") << "01\n";
    std::ofstream(m_dir / "ca.cnf") << "[ca]\ndefault_ca = test\n[test]\n"
                                       "database = db/index.txt\nnew_certs_dir = db\n"
                                       "serial = db/serial\ndefault_md = sha256\n"
                                       "policy = any\nunique_subject = no\n"
                                       "copy_extensions = none\n[any]\n"
                                       "commonName = optional\norganizationName = optional\n";
}

void TestCertificates::makeAuthority(const std::string& name, const std::string& subject) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        name + ".key -out " + name + ".pem -days 30 -subj " + subject);
}

void TestCertificates::makeRequest(const std::string& name, const std::string& subject) {
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
        ".key -out " + name + ".csr -subj " + subject);
}

void TestCertificates::sign(const std::string& name, const std::string& request,
                            const std::string& ca, const std::string& altNames,
                            const std::string& dates) {
    std::string ext = name + ".ext";
    std::ofstream(m_dir / ext) << (altNames.empty() ? "" : "subjectAltName=" + altNames) << "\n";
    run("openssl ca -batch -config ca.cnf -notext -cert " + ca + ".pem -keyfile " + ca + ".key " +
        dates + " -in " + request + ".csr -out " + name + ".pem -extfile " + ext);
    if (name != request) {
        fs::copy_file(m_dir / (request + ".key"), m_dir / (name + ".key"),
                      fs::copy_options::overwrite_existing);
    }
}

void TestCertificates::run(const std::string& command) {
    runCommand("cd " + m_dir.path().string() + " && " + command + " 2>&1");
}

LocalhostCertificates::LocalhostCertificates() {
    makeAuthority("ca", "/CN=Test\\ CA");
    makeRequest("server", "/CN=localhost");
    sign("server", "server", "ca", "DNS:localhost,IP:127.0.0.1");
}

}  // namespace testing_support
