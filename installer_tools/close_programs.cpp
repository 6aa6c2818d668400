// CloseBrellocApps and CloseOldBrellocApps: the running programs and the service out of the
// way before the package's files are replaced.

#include <set>
#include <vector>

#include "installer_tools/setup_actions.h"
#include "platform/crtstring.h"
#include "platform/desktopsocket.h"
#include "platform/errors.h"
#include "platform/service.h"
#include "platform/servicecontrol.h"
#include "platform/sessions.h"
#include "platform/systemstate.h"
#include "platform/thread.h"

namespace brelloc::setup {

namespace {

std::vector<platform::ProcessEntry> processesNamed(const std::string& image) {
    std::vector<platform::ProcessEntry> all;
    std::vector<platform::ProcessEntry> found;
    if (!platform::listProcesses(&all))
        return found;
    for (auto& process : all) {
        if (!process.image.empty() && platform::_stricmp(process.image.c_str(), image.c_str()) == 0)
            found.push_back(std::move(process));
    }
    return found;
}

uid_t ownerOf(pid_t pid) {
    uid_t uid = 0;
    return platform::processOwner(pid, &uid) ? uid : static_cast<uid_t>(-1);
}

// Sends `request` to the program `image` of every user who runs it: each user has one socket
// per program, whichever of their processes listens on it. Reports each answer.
void askToClose(MSIHANDLE session, const char* action, const std::string& image,
                const char* request) {
    std::set<uid_t> users;
    for (const auto& process : processesNamed(image)) {
        const uid_t uid = ownerOf(process.pid);
        if (uid == static_cast<uid_t>(-1) || !users.insert(uid).second)
            continue;
        if (platform::sendDesktopProgramRequest(uid, process.image, request,
                                                closingLimits().answerMs))
            logMessage(session, formatText("%s: %s of user %u answered the %s request", action,
                                           image.c_str(), uid, request));
        else
            logMessage(session,
                       formatText("%s: %s of user %u did not answer the %s request: %u", action,
                                  image.c_str(), uid, request, platform::GetLastError()));
    }
}

// Waits a bounded time for each program to end by itself, then ends the ones that stay.
void endPrograms(MSIHANDLE session, const char* action, const std::string& image) {
    for (const auto& process : processesNamed(image)) {
        if (platform::waitForProcessEnd(process.pid, closingLimits().exitMs)) {
            logMessage(session,
                       formatText("%s: %s (process %d) ended", action, image.c_str(), process.pid));
        } else if (platform::terminateProcessAndWait(process.pid, closingLimits().terminateMs)) {
            logMessage(session, formatText("%s: %s (process %d) did not end; terminated", action,
                                           image.c_str(), process.pid));
        } else {
            logMessage(session,
                       formatText("%s: %s (process %d) could not be terminated: %u", action,
                                  image.c_str(), process.pid, platform::GetLastError()));
        }
    }
}

// Asks the service to stop and waits, bounded, until its launcher reports it stopped.
void stopService(MSIHANDLE session, const char* action, const std::string& name) {
    if (!platform::stopService(name)) {
        const DWORD error = platform::GetLastError();
        if (error == platform::ERROR_SERVICE_DOES_NOT_EXIST ||
            error == platform::ERROR_SERVICE_NOT_ACTIVE)
            logMessage(session, formatText("%s: service %s is not running", action, name.c_str()));
        else
            logMessage(session, formatText("%s: service %s did not take the stop request: %u",
                                           action, name.c_str(), error));
        return;
    }
    const auto deadline = platform::GetTickCount64() + closingLimits().serviceStopMs;
    DWORD state = 0;
    while (platform::queryServiceState(name, &state) && state != platform::SERVICE_STOPPED &&
           platform::GetTickCount64() < deadline) {
        // The launcher has no notification of the stop: ask again shortly.
        platform::Sleep(100);
    }
    if (state == platform::SERVICE_STOPPED)
        logMessage(session, formatText("%s: service %s stopped", action, name.c_str()));
    else
        logMessage(session, formatText("%s: service %s did not report a stop in time (state %u)",
                                       action, name.c_str(), state));
}

// The common steps for one code name: the status program is asked to close twice (its window,
// then the installer's request that ends a running backup first), the configuration program
// once; then both are waited for and, if they stay, ended; then the service is stopped.
void closeProducts(MSIHANDLE session, const char* action, const std::string& codeName) {
    const std::string status = codeName + "stat";
    const std::string configuration = codeName + "conf";
    askToClose(session, action, status, platform::kCloseRequest);
    askToClose(session, action, status, platform::kReinstallCloseRequest);
    askToClose(session, action, configuration, platform::kCloseRequest);
    stopService(session, action, codeName + "backup");
    endPrograms(session, action, status);
    endPrograms(session, action, configuration);
}

}  // namespace

ClosingLimits& closingLimits() {
    static ClosingLimits limits;
    return limits;
}

DWORD CloseBrellocApps(MSIHANDLE session) {
    std::string codeName;
    if (!readProperty(session, "APPCODENAME", &codeName) &&
        !readProperty(session, "CustomActionData", &codeName)) {
        logMessage(session, "CloseBrellocApps: missing APPCODENAME or CustomActionData");
        return kActionFailed;
    }
    closeProducts(session, "CloseBrellocApps", codeName);
    return kActionSucceeded;
}

DWORD CloseOldBrellocApps(MSIHANDLE session) {
    std::string location;
    if (!readProperty(session, "OLDBRANDCONFAPPLOC", &location)) {
        logMessage(session, "CloseOldBrellocApps: missing OLDBRANDCONFAPPLOC");
        return kActionFailed;
    }
    // The old code name: the program's file name less "conf" ("<code>conf", or
    // "<code>conf.exe" as the old installer recorded it).
    std::string file = location.substr(location.find_last_of("/\\") + 1);
    if (file.ends_with(".exe"))
        file.resize(file.size() - 4);
    if (file.size() <= 4 || !file.ends_with("conf")) {
        logMessage(session,
                   formatText("CloseOldBrellocApps: no code name in %s", location.c_str()));
        return kActionSucceeded;
    }
    closeProducts(session, "CloseOldBrellocApps", file.substr(0, file.size() - 4));
    return kActionSucceeded;
}

}  // namespace brelloc::setup
