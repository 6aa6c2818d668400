// A restore job in a process of its own, for the test that kills a job in the middle of a file:
// runs the next pending request of the queue under BRELLOC_ROOT as an administrator's, against
// the storage test service at argv[1] (trusting the authority argv[2]), with the AES key whose
// hexadecimal text is argv[3]. Exits with the job's result (low byte).

#include <cstdlib>
#include <string>

#include <wx/init.h>

#include "service/db/restore_queue.h"
#include "service/db/settings_access.h"
#include "service/restore/restore_agent.h"
#include "service/restore/restore_test_support.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    wxInitializer toolkit;
    MemoryDatabaseSettings settings;
    SetDatabaseSettings(&settings);
    using namespace brelloc::restore;
    RestoreRequest request;
    RestoreQueue queue;
    wxString machine;
    std::string key;
    if (!queue.GetNextRequest(request.files, machine, key, request.restoreId,
                              request.internalFlags)) {
        return 3;
    }
    std::string aes;
    const std::string hex = argv[3];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        aes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    request.keys.aes = aes;
    request.requesterIsAdmin = true;
    const std::string uri = argv[1];
    auto tls = test_support::TrustingAuthority(argv[2]);
    brelloc::pipe::JobToken token;
    RestoreAgent agent(std::move(request), token, nullptr, [uri, tls] {
        return std::make_unique<test_support::TestDownloads>(uri, tls);
    });
    return agent.Entry() & 0xff;
}
