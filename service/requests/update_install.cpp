/*
 * Turns a package path into the name of a systemd template instance and asks systemctl to start
 * it. StartUpdateInstallUnit builds the name with UpdateInstallUnit and treats a failed run or a
 * nonzero exit code as refusal.
 */
#include "service/requests/update_install.h"

#include <wx/log.h>

#include <chrono>
#include <cstdio>

#include "platform/capture.h"

namespace brelloc::app {

std::string UpdateInstallUnit(const std::filesystem::path& package) {
    std::string escaped;
    bool slash = true;  // leading, trailing and repeated separators fold away
    for (const char c : package.string()) {
        if (c == '/') {
            slash = true;
            continue;
        }
        if (slash && !escaped.empty()) {
            escaped += '-';
        }
        slash = false;
        // Unsigned, so that byte 0xc3 prints as \xc3 and not as a sign-extended value. A '-' is
        // escaped too (\x2d), because a bare one stands for a separator.
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                           (u >= '0' && u <= '9') || u == ':' || u == '_' ||
                           (u == '.' && !escaped.empty());
        if (plain) {
            escaped += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            escaped += hex;
        }
    }
    return "brelloc-update@" + (escaped.empty() ? std::string("-") : escaped) + ".service";
}

bool StartUpdateInstallUnit(const std::filesystem::path& package) {
    const std::string unit = UpdateInstallUnit(package);
    std::string output;
    int exitCode = -1;
    if (!platform::runAndCaptureOutput({"/usr/bin/systemctl", "start", "--no-block", unit}, &output,
                                       std::chrono::seconds(60), &exitCode) ||
        exitCode != 0) {
        wxLogError("The service manager did not start %s (exit %d).", unit, exitCode);
        return false;
    }
    // With --no-block the exit code covers only the queued start, not the installation's outcome.
    wxLogMessage("Started %s.", unit);
    return true;
}

}  // namespace brelloc::app
