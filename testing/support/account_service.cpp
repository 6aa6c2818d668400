/*
 * Runs the Python account service as a child process for the length of one object's life. The
 * constructor writes the state file, starts the script and takes over its process id, input pipe
 * and port; the destructor gives them up again. Tests call available() or missing() first, as the
 * constructor does not repeat those checks. Requests come back through a file in the temporary
 * directory, read afresh on each call.
 */
#include "testing/support/account_service.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "testing/support/http_peers.h"
#include "testing/support/json_text.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

fs::path serviceProgram() {
    return sourceDir() / "testing/servers/account_service.py";
}

}  // namespace

const std::string& AccountService::python() {
    // Evaluated once per process, so the trial import runs a single time and a negative answer is
    // remembered as well.
    static const std::string found = [] {
        const std::string& candidate = pythonProgram();
        try {
            if (!candidate.empty()) {
                runCommand(candidate + " -c 'import oauthlib' 2>/dev/null");
                return candidate;
            }
        } catch (const std::exception&) {
        }
        return std::string();
    }();
    return found;
}

bool AccountService::available() {
    return missing().empty();
}

std::string AccountService::missing() {
    if (!fs::exists(serviceProgram())) {
        return serviceProgram().string() +
               " is not found (run through ctest, or set BRELLOC_SOURCE_DIR to the source folder)";
    }
    if (python().empty()) {
        return "python3 with oauthlib is missing (scripts/install-deps.sh)";
    }
    return std::string();
}

AccountService::AccountService(const std::string& stateJson) {
    // The certificate travels in the state beside the caller's members.
    std::string state = stateJson;
    std::size_t open = state.find('{');
    if (open == std::string::npos) {
        throw std::runtime_error("account service state is not a JSON object");
    }
    // Decides whether a comma must follow the inserted members. For `{}` both searches stop at
    // index 1, so none is added; for `{"a":1}` they give 1 and 6, so one is.
    bool empty = state.find_first_not_of(" \t\r\n", open + 1) == state.find('}', open + 1);
    state.insert(open + 1, "\"cert\":" + jsonString(m_certificates.certificate().string()) +
                               ",\"key\":" + jsonString(m_certificates.key().string()) +
                               (empty ? "" : ","));
    writeWhole(m_dir / "state.json", state);
    AnnouncingPeer peer =
        startAnnouncingPeer({python(), serviceProgram().string(), (m_dir / "state.json").string(),
                             m_dir.path().string()},
                            m_dir / "service.log", "account service");
    m_pid = peer.pid;
    m_input = peer.input;
    m_port = peer.port;
}

AccountService::~AccountService() {
    ::close(m_input);
    // The signal goes out in the destructor's body, before the members are destroyed, so the
    // temporary directory is still there when the child is told to stop.
    terminateProcess(m_pid, SIGTERM);
}

std::string AccountService::uri(const std::string& path) const {
    return "https://localhost:" + std::to_string(m_port) + path;
}

std::vector<std::string> AccountService::requests() const {
    std::vector<std::string> lines;
    std::istringstream in(readWhole(m_dir / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace testing_support
