/*
 * Turns a command line into one setup step and an exit code. runActionCommand first handles the
 * two service commands, then reads NAME=VALUE pairs into a map, applies APPCODENAME, and either
 * works off the pending deletions or looks up an action and runs it. The action reaches a
 * PackageSession through a handle; the session answers property reads from that map and prints
 * messages. It also keeps the last logged line, which is repeated on standard error if the action
 * fails.
 */
#include "installer_tools/package_session.h"

#include <cstdio>
#include <map>
#include <string>

#include "installer_tools/setup_actions.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/servicecontrol.h"

namespace brelloc::setup {

namespace {

class PackageSession : public platform::InstallerSession {
public:
    explicit PackageSession(std::map<std::string, std::string> properties)
        : properties_(std::move(properties)) {}

    // An unset property and an empty one look the same to the caller.
    std::string property(const std::string& name) override {
        const auto found = properties_.find(name);
        return found == properties_.end() ? std::string() : found->second;
    }
    void setProperty(const std::string& name, const std::string& value) override {
        properties_[name] = value;
    }
    DWORD doAction(const std::string& action) override {
        if (action == "RollbackRemoveTempDirectories") {
            print(
                "Rollback of the temporary folders' removal noted: a package is never rolled "
                "back");
            return platform::ERROR_SUCCESS;
        }
        if (action != "ExecRemoveTempDirectories")
            return platform::ERROR_FUNCTION_NOT_CALLED;
        // A scheduled action finds its data in the property bearing its own name. The new session
        // starts with that data alone, so the action can't read the outer properties, and its last
        // line isn't passed to the outer session.
        PackageSession deferred({{"CustomActionData", property(action)}});
        const MSIHANDLE handle = platform::openInstallerSession(&deferred);
        const DWORD result = RemoveTempDirectories(handle);
        platform::MsiCloseHandle(handle);
        return result == kActionSucceeded ? platform::ERROR_SUCCESS : result;
    }
    int processMessage(int type, const std::vector<std::string>& fields) override {
        // The top byte holds the message kind; the lower bits, such as the choice of buttons, are
        // masked off.
        if ((type & 0xFF000000) == platform::INSTALLMESSAGE_USER) {
            print(fields.empty() ? std::string() : fields[0]);
            print("(answered No: the package asks nothing)");
            return platform::IDNO;
        }
        // The text is taken from fields[1]; a message with fewer than two fields prints nothing.
        if (fields.size() > 1) {
            print(fields[1]);
            lastLine_ = fields[1];
        }
        return 0;
    }
    const std::string& lastLine() const { return lastLine_; }

private:
    static void print(const std::string& line) {
        std::fprintf(stdout, "%s\n", line.c_str());
        // Flushing each line keeps it ahead of later standard error output when both streams go to
        // one file.
        std::fflush(stdout);
    }

    std::map<std::string, std::string> properties_;
    std::string lastLine_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: brellocsetup-run ACTION [NAME=VALUE]...\n"
                 "       brellocsetup-run --start-service NAME\n"
                 "       brellocsetup-run --end-service NAME\n"
                 "       brellocsetup-run --pending-deletions [APPCODENAME=CODE]\n");
    return 2;
}

}  // namespace

int runActionCommand(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string action = argv[1];
    // Handled before the pairs are parsed: argv[2] is a bare name here and would be rejected for
    // having no '='.
    if (action == "--start-service") {
        if (argc != 3)
            return usage();
        if (platform::startService(argv[2])) {
            std::fprintf(stdout, "Service %s started\n", argv[2]);
            return 0;
        }
        const DWORD error = platform::GetLastError();
        // Without a launcher waiting, the system's service manager starts it.
        if (error == platform::ERROR_SERVICE_DOES_NOT_EXIST ||
            error == platform::ERROR_SERVICE_ALREADY_RUNNING) {
            std::fprintf(stdout, "Service %s: no stopped launcher to start (%u)\n", argv[2], error);
            return 0;
        }
        std::fprintf(stderr, "Service %s did not start: %u\n", argv[2], error);
        return 1;
    }
    if (action == "--end-service") {
        if (argc != 3)
            return usage();
        if (platform::endServiceLauncher(argv[2], closingLimits().serviceStopMs)) {
            std::fprintf(stdout, "Service %s: launcher ended\n", argv[2]);
            return 0;
        }
        std::fprintf(stderr, "Service %s: launcher did not end: %u\n", argv[2],
                     platform::GetLastError());
        return 1;
    }
    std::map<std::string, std::string> properties;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        // Splits at the first '=': "A=b=c" gives A the value "b=c", "A=" gives an empty value, and
        // "=b" is refused. A repeated name keeps its last value.
        const size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0)
            return usage();
        properties[argument.substr(0, equals)] = argument.substr(equals + 1);
    }
    // The service's folders (and the deletion list) follow the product's code name.
    const auto code = properties.find("APPCODENAME");
    // Has to come before the deletions and the action, which would otherwise run under another
    // code name. An empty code changes nothing.
    if (code != properties.end() && !code->second.empty()) {
        try {
            platform::setProductCodeName(code->second);
        } catch (const std::invalid_argument&) {
            std::fprintf(stderr, "brellocsetup-run: not a code name: %s\n", code->second.c_str());
            return 2;
        }
    }
    if (action == "--pending-deletions") {
        // Paths that were kept are reported but don't change the exit code.
        const size_t remaining = processPendingDeletions();
        std::fprintf(stdout, "Pending deletions done, %zu path(s) kept\n", remaining);
        return 0;
    }
    const CustomAction run = findCustomAction(action);
    if (run == nullptr) {
        std::fprintf(stderr, "brellocsetup-run: no action %s\n", action.c_str());
        return 2;
    }
    PackageSession session(std::move(properties));
    // The handle refers to the local session, so it is closed before that session goes away.
    const MSIHANDLE handle = platform::openInstallerSession(&session);
    const DWORD result = run(handle);
    platform::MsiCloseHandle(handle);
    if (result == kActionSucceeded)
        return 0;
    std::fprintf(stderr, "%s failed (%u): %s\n", action.c_str(), result,
                 session.lastLine().c_str());
    return 1;
}

}  // namespace brelloc::setup
