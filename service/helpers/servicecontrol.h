// Stops services of the system for the length of a step and starts them again afterwards, in
// the order they were stopped. Services are run by their launchers (platform/servicecontrol.h);
// a service without a launcher that answers counts as not installed, so it is neither stopped
// nor started again. Stop waits up to two minutes for the service to stop and ends early when
// the calling toolkit thread is asked to end. Reports through its results and the log; never
// throws. One thread at a time.
#pragma once

#include <wx/string.h>

#include <string>
#include <vector>

class ServiceControl {
public:
    ServiceControl() = default;
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;
    // Starts again every service this object stopped.
    ~ServiceControl();

    // True when the service is stopped (or not installed, or was not running).
    bool Stop(const wxString& name);
    // False when any service failed to start; the others are still started.
    bool RestartStopped();

private:
    std::vector<std::string> m_stopped;
    bool m_restartOnDestruction = true;
};
