// CloseBrellocApps and CloseOldBrellocApps: the running programs and the service out of the
// way before the package's files are replaced; RestartBrellocApps: the status programs an
// upgrade closed, started again afterwards.

#include <algorithm>
#include <set>
#include <vector>

#include "installer_tools/setup_actions.h"
#include "platform/crtstring.h"
#include "platform/desktopsocket.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/service.h"
#include "platform/servicecontrol.h"
#include "platform/sessions.h"
#include "platform/systemstate.h"
#include "platform/thread.h"
#include "platform/userfile.h"
#include "platform/userprocess.h"

namespace brelloc::setup {

namespace {

// What users' programs may hold the package manager for, all of them together.
class Deadline {
public:
    explicit Deadline(DWORD ms) : m_end(platform::GetTickCount64() + ms) {}
    DWORD Left() const {
        const platform::ULONGLONG now = platform::GetTickCount64();
        return now >= m_end ? 0 : static_cast<DWORD>(m_end - now);
    }

private:
    platform::ULONGLONG m_end;
};

bool runs(const platform::ProcessEntry& process, const std::string& image) {
    return !process.image.empty() && platform::_stricmp(process.image.c_str(), image.c_str()) == 0;
}

// Every process running `image`, held: what is waited for and ended is the process found,
// never another that took its pid since.
std::vector<platform::ProcessEntry> processesNamed(const std::string& image) {
    std::vector<platform::ProcessEntry> all;
    std::vector<platform::ProcessEntry> found;
    if (!platform::listProcesses(&all))
        return found;
    for (const auto& listed : all) {
        platform::ProcessEntry held;
        if (runs(listed, image) && platform::holdProcess(listed.pid, &held) && runs(held, image))
            found.push_back(std::move(held));
    }
    return found;
}

// A status program an upgrade closes, as it ran: its user, its login session, its command
// line (the image's whole path first) and the variables that place it on that session's
// desktop.
struct ClosedProgram {
    uid_t uid = 0;
    DWORD session = 0;
    std::vector<std::string> command;
    std::map<std::string, std::string> environment;
};

const std::vector<std::string>& desktopVariables() {
    static const std::vector<std::string> names = {
        "DISPLAY",          "WAYLAND_DISPLAY",     "XAUTHORITY", "XDG_RUNTIME_DIR",
        "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "LANG",       "DBUS_SESSION_BUS_ADDRESS"};
    return names;
}

// Root's alone, in the service's runtime folder: gone with the boot, as the sessions are.
std::string restartListPath() {
    const auto folder = platform::runtimeDir();
    return folder.empty() ? std::string() : (folder / "programs-to-restart").string();
}

// One field after another, each ending in a NUL (the list's texts never hold one): per
// program its uid, session, the count and the arguments, the count and the NAME=VALUE texts.
std::string encodeClosed(const std::vector<ClosedProgram>& programs) {
    std::string bytes;
    const auto field = [&bytes](const std::string& text) {
        bytes += text;
        bytes += '\0';
    };
    for (const auto& program : programs) {
        field(std::to_string(program.uid));
        field(std::to_string(program.session));
        field(std::to_string(program.command.size()));
        for (const auto& argument : program.command)
            field(argument);
        field(std::to_string(program.environment.size()));
        for (const auto& [name, value] : program.environment)
            field(name + "=" + value);
    }
    return bytes;
}

bool decodeClosed(const std::string& bytes, std::vector<ClosedProgram>* programs) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            return false;
        fields.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    size_t at = 0;
    const auto number = [&](unsigned long* value) {
        if (at >= fields.size() || fields[at].empty() ||
            fields[at].find_first_not_of("0123456789") != std::string::npos ||
            fields[at].size() > 9)
            return false;
        *value = std::stoul(fields[at++]);
        return true;
    };
    programs->clear();
    while (at < fields.size()) {
        ClosedProgram program;
        unsigned long uid = 0, session = 0, count = 0;
        if (!number(&uid) || !number(&session) || !number(&count) || count == 0 ||
            count > fields.size() - at)
            return false;
        program.uid = static_cast<uid_t>(uid);
        program.session = static_cast<DWORD>(session);
        program.command.assign(fields.begin() + static_cast<long>(at),
                               fields.begin() + static_cast<long>(at + count));
        at += count;
        if (!number(&count) || count > fields.size() - at)
            return false;
        for (; count > 0; --count, ++at) {
            const size_t equals = fields[at].find('=');
            if (equals == std::string::npos || equals == 0)
                return false;
            program.environment[fields[at].substr(0, equals)] = fields[at].substr(equals + 1);
        }
        programs->push_back(std::move(program));
    }
    return true;
}

std::vector<ClosedProgram> readClosed(MSIHANDLE session, const char* action) {
    std::vector<ClosedProgram> programs;
    std::string bytes;
    const std::string path = restartListPath();
    const DWORD read = path.empty() ? platform::ERROR_PATH_NOT_FOUND
                                    : platform::readFileAs(path, std::nullopt, 1 << 20, bytes);
    if (read == platform::ERROR_SUCCESS && !decodeClosed(bytes, &programs)) {
        logMessage(session, formatText("%s: %s is damaged; ignored", action, path.c_str()));
        programs.clear();
    }
    return programs;
}

// Adds the status programs that run now (each user's once) to those an earlier call of the
// same upgrade listed, for RestartBrellocApps. Root's are never started again.
void recordForRestart(MSIHANDLE session, const char* action,
                      const std::vector<platform::ProcessEntry>& processes) {
    std::vector<ClosedProgram> programs = readClosed(session, action);
    const size_t before = programs.size();
    for (const auto& process : processes) {
        const bool listed =
            std::any_of(programs.begin(), programs.end(),
                        [&](const ClosedProgram& p) { return p.uid == process.owner; });
        if (process.owner == 0 || process.owner == static_cast<uid_t>(-1) || listed)
            continue;
        ClosedProgram program;
        program.uid = process.owner;
        program.session = process.session;
        std::string image;
        if (!process.handle->ImagePath(&image) || !process.handle->CommandLine(&program.command) ||
            !process.handle->Environment(desktopVariables(), &program.environment))
            continue;  // it ended meanwhile
        if (program.command.empty())
            program.command.emplace_back();
        program.command.front() = image;
        programs.push_back(std::move(program));
    }
    if (programs.size() == before)
        return;
    const std::string path = restartListPath();
    if (path.empty() || !platform::createServiceFolder(platform::runtimeDir().string()) ||
        platform::replacePrivateFile(path, encodeClosed(programs)) != platform::ERROR_SUCCESS) {
        logMessage(session, formatText("%s: the programs to start again could not be listed: %u",
                                       action, platform::GetLastError()));
        return;
    }
    for (size_t i = before; i < programs.size(); ++i)
        logMessage(session, formatText("%s: %s of user %u (session %u) is started again after "
                                       "the upgrade",
                                       action, programs[i].command.front().c_str(), programs[i].uid,
                                       programs[i].session));
}

// Sends `request` to the program `image` of every user who runs it: each user has one socket
// per program, whichever of their processes listens on it. Reports each answer.
void askToClose(MSIHANDLE session, const char* action, const std::string& image,
                const std::vector<platform::ProcessEntry>& processes, const char* request,
                const Deadline& deadline) {
    std::set<uid_t> users;
    for (const auto& process : processes) {
        const uid_t uid = process.owner;
        if (uid == static_cast<uid_t>(-1) || !users.insert(uid).second)
            continue;
        const DWORD wait = std::min(closingLimits().answerMs, deadline.Left());
        if (wait > 0 && platform::sendDesktopProgramRequest(uid, process.image, request, wait))
            logMessage(session, formatText("%s: %s of user %u answered the %s request", action,
                                           image.c_str(), uid, request));
        else
            logMessage(session,
                       formatText("%s: %s of user %u did not answer the %s request: %u", action,
                                  image.c_str(), uid, request,
                                  wait > 0 ? platform::GetLastError() : platform::ERROR_TIMEOUT));
    }
}

// Waits, until the deadline, for each program to end by itself, then ends the ones that stay.
void endPrograms(MSIHANDLE session, const char* action, const std::string& image,
                 const Deadline& deadline) {
    std::vector<platform::ProcessEntry> terminated;
    for (auto& process : processesNamed(image)) {
        if (process.handle->WaitForEnd(deadline.Left())) {
            logMessage(session,
                       formatText("%s: %s (process %d) ended", action, image.c_str(), process.pid));
        } else if (process.handle->Terminate()) {
            terminated.push_back(std::move(process));
        } else if (platform::GetLastError() == platform::ERROR_INVALID_PARAMETER) {
            logMessage(session,
                       formatText("%s: %s (process %d) ended", action, image.c_str(), process.pid));
        } else {
            logMessage(session,
                       formatText("%s: %s (process %d) could not be terminated: %u", action,
                                  image.c_str(), process.pid, platform::GetLastError()));
        }
    }
    const Deadline killed(closingLimits().terminateMs);
    for (const auto& process : terminated) {
        if (process.handle->WaitForEnd(killed.Left()))
            logMessage(session, formatText("%s: %s (process %d) did not end; terminated", action,
                                           image.c_str(), process.pid));
        else
            logMessage(session,
                       formatText("%s: %s (process %d) could not be terminated: %u", action,
                                  image.c_str(), process.pid, platform::GetLastError()));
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
// once; then the service is stopped; then the programs are waited for and, if they stay,
// ended. Whatever the users' programs do, asking and waiting for them ends at one deadline.
void closeProducts(MSIHANDLE session, const char* action, const std::string& codeName,
                   bool restartLater) {
    const Deadline deadline(closingLimits().programsMs);
    const std::string status = codeName + "stat";
    const std::string configuration = codeName + "conf";
    const auto statusProcesses = processesNamed(status);
    if (restartLater)
        recordForRestart(session, action, statusProcesses);
    askToClose(session, action, status, statusProcesses, platform::kCloseRequest, deadline);
    askToClose(session, action, status, statusProcesses, platform::kReinstallCloseRequest,
               deadline);
    askToClose(session, action, configuration, processesNamed(configuration),
               platform::kCloseRequest, deadline);
    stopService(session, action, codeName + "backup");
    endPrograms(session, action, status, deadline);
    endPrograms(session, action, configuration, deadline);
}

bool readCodeName(MSIHANDLE session, std::string* codeName) {
    return readProperty(session, "APPCODENAME", codeName) ||
           readProperty(session, "CustomActionData", codeName);
}

}  // namespace

ClosingLimits& closingLimits() {
    static ClosingLimits limits;
    return limits;
}

DWORD CloseBrellocApps(MSIHANDLE session) {
    std::string codeName;
    if (!readCodeName(session, &codeName)) {
        logMessage(session, "CloseBrellocApps: missing APPCODENAME or CustomActionData");
        return kActionFailed;
    }
    std::string restart;
    closeProducts(session, "CloseBrellocApps", codeName,
                  readProperty(session, "RESTARTPROGRAMS", &restart) && restart == "1");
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
    closeProducts(session, "CloseOldBrellocApps", file.substr(0, file.size() - 4), false);
    return kActionSucceeded;
}

DWORD RestartBrellocApps(MSIHANDLE session) {
    constexpr const char* kAction = "RestartBrellocApps";
    std::string codeName;
    if (!readCodeName(session, &codeName)) {
        logMessage(session, "RestartBrellocApps: missing APPCODENAME or CustomActionData");
        return kActionFailed;
    }
    const std::vector<ClosedProgram> programs = readClosed(session, kAction);
    const std::string path = restartListPath();
    if (!path.empty())
        platform::deleteFileAs(path, std::nullopt);
    // A program that does not come back is its user's to start: the package is configured.
    for (const auto& program : programs) {
        const std::string& image = program.command.front();
        const std::string name = image.substr(image.rfind('/') + 1);
        const bool running = std::ranges::any_of(
            processesNamed(name),
            [&](const platform::ProcessEntry& process) { return process.owner == program.uid; });
        platform::UserIdentity user;
        if (program.uid == 0) {
            logMessage(session, formatText("%s: %s of root is not started", kAction, name.c_str()));
        } else if (running) {
            logMessage(session, formatText("%s: %s of user %u already runs", kAction, name.c_str(),
                                           program.uid));
        } else if (!platform::lookupUser(program.uid, &user) ||
                   !platform::startDetachedProcess(program.command, &user, program.environment,
                                                   true)) {
            logMessage(session, formatText("%s: %s of user %u did not start again: %u", kAction,
                                           image.c_str(), program.uid, platform::GetLastError()));
        } else {
            logMessage(session, formatText("%s: %s of user %u started again in session %u", kAction,
                                           image.c_str(), program.uid, program.session));
        }
    }
    return kActionSucceeded;
}

}  // namespace brelloc::setup
