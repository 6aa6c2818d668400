// Corporate auto-configuration: sets up the account of a machine that is not configured yet,
// without the sign-in wizard. One run at a time in the whole service (a pipe request, the
// scheduler and the backup job take turns); a run on a configured machine returns 0 and
// writes nothing.
//
// A run resets the sign-on settings, gets the account token, stores the credentials it was
// given (only those: a run without a user name or password keeps the stored ones), reads the
// machine's record, downloads and applies the server configuration, chooses the user key by the
// server's key-source policy, tells the server the encryption (or takes back the key it keeps
// for this machine), downloads the initial manifest, marks the machine configured and imports
// the queued backup sets. The VSS file list is then built and waited for after the run's lock
// is released.
//
// Threads: any thread with an I/O manager of its own; the run blocks on the account service.
// Nothing throws but std::bad_alloc.
#pragma once

#include <wx/string.h>

#include <functional>
#include <string>

#include "service/pipe/pipe_server.h"
#include "service/requests/request_threads.h"
#include "service/setup/account_setup.h"

namespace Veltan {
class IOManager;
}

namespace brelloc::app {

struct AutoConfigureEnvironment {
    AccountSetupFactory calls = MakeServiceAccountSetupCalls;
    // Starts the VSS file list build (empty: none is built).
    std::function<void()> startVssList;
    // True when the caller is asked to end (ends the wait for the VSS list).
    std::function<bool()> stopping;
};

// The environment of the runs that do not pass one (scheduler, backup job): start-up sets it.
void SetAutoConfigureEnvironment(AutoConfigureEnvironment environment);

// 0 on success or on a configured machine; -17 without an I/O manager; else the code of the
// step that failed.
int CorpAutoConfigure(const wxString& user, const std::string& password,
                      Veltan::IOManager* ioManager, const AutoConfigureEnvironment& environment);
// On an I/O manager of its own, with the start-up environment.
int CorpAutoConfigure(const wxString& user, const std::string& password);

// QM_REQUEST_ACTIVATION (`assisted` false) and QM_REQUEST_ASSISTED_ACTIVATION: answers
// QM_ACTIVATE_RESULT at once on a configured machine (0) or when the branding does not enable the
// request (-17), 0x80000014 when no user name is known; otherwise starts an AutoConfigureThread
// in `threads`. Administrators only (5 otherwise).
void DispatchActivationRequest(const wxString& user, const std::string& password, bool assisted,
                               const pipe::PipeRequestContext& context, RequestThreadGroup& threads,
                               const AutoConfigureEnvironment& environment);

// The request thread of an activation: one run, answered with QM_ACTIVATE_RESULT. The wait for
// the VSS file list ends when the service stops.
class AutoConfigureThread : public RequestThread {
public:
    AutoConfigureThread(const pipe::PipeRequestContext& context, const wxString& user,
                        const std::string& password, const AutoConfigureEnvironment& environment)
        : RequestThread(context), m_user(user), m_password(password), m_environment(environment) {}

protected:
    void Work(Veltan::IOManager& iom) override;

private:
    wxString m_user;
    std::string m_password;
    AutoConfigureEnvironment m_environment;
};

}  // namespace brelloc::app
