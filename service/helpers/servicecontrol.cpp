/*
 * Asks a service's launcher to stop it, then polls its state until it is stopped, the time budget
 * runs out or the calling thread is asked to end. Services seen to stop are remembered in order,
 * and the restart, also run by the destructor, walks that list.
 */
#include "service/helpers/servicecontrol.h"

#include <wx/log.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include "platform/errors.h"
#include "platform/servicecontrol.h"

namespace {

constexpr int kStopBudgetMs = 120000;
constexpr int kPollMs = 250;

// This() is null on the main thread and on threads the toolkit did not create, so there the wait
// can end only by state, error or budget.
bool AskedToEnd() {
    wxThread* thread = wxThread::This();
    return thread != nullptr && thread->TestDestroy();
}

// False when the calling toolkit thread is asked to end.
bool InterruptibleSleep(int milliseconds) {
    // Asking before and after the sleep keeps the delay in noticing an end request to about one
    // poll.
    if (AskedToEnd())
        return false;
    wxMilliSleep(milliseconds);
    return !AskedToEnd();
}

}  // namespace

ServiceControl::~ServiceControl() {
    if (m_restartOnDestruction)
        RestartStopped();
}

bool ServiceControl::Stop(const wxString& name) {
    const std::string service = name.utf8_string();
    if (!platform::stopService(service)) {
        const platform::DWORD error = platform::GetLastError();
        // The service was not running beforehand, so returning here keeps it off the list and the
        // restart will not start it.
        if (error == platform::ERROR_SERVICE_DOES_NOT_EXIST ||
            error == platform::ERROR_SERVICE_NOT_ACTIVE)
            return true;
        wxLogError("Failed to stop service '%s': %d", name, static_cast<int>(error));
        return false;
    }
    int budget = kStopBudgetMs;
    platform::DWORD state = 0;
    if (!platform::queryServiceState(service, &state)) {
        wxLogError("Fail to query status for '%s', last error: %d", name,
                   static_cast<int>(platform::GetLastError()));
        return false;
    }
    while (state != platform::SERVICE_STOPPED) {
        // Read before sleeping, since the sleep may change the last error that the timeout message
        // reports.
        const platform::DWORD remembered = platform::GetLastError();
        if (budget < 0 || !InterruptibleSleep(kPollMs)) {
            wxLogError("Timeout waiting for '%s' to stop; current state: %d, last error: %d", name,
                       static_cast<int>(state), static_cast<int>(remembered));
            return false;
        }
        budget -= kPollMs;
        if (!platform::queryServiceState(service, &state)) {
            wxLogError("Fail to query status for '%s', last error: %d", name,
                       static_cast<int>(platform::GetLastError()));
            return false;
        }
    }
    m_stopped.push_back(service);
    return true;
}

bool ServiceControl::RestartStopped() {
    bool result = true;
    for (const auto& service : m_stopped) {
        if (!platform::startService(service)) {
            wxLogWarning("Failed to restart service: %d",
                         static_cast<int>(platform::GetLastError()));
            result = false;
        }
    }
    return result;
}
