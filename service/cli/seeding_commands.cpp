/*
 * Runs the commands that choose a local backup drive or share, store a share for seeding, and
 * cancel or finish a seeding. The two share commands check their argument layout, turn slashes
 * into backslashes and pass the path to a helper that checks path and rights before anything is
 * stored. LocalBackupShare has the service validate the credentials over one link and then hands
 * it the password, while StoreSeedingShare writes to StateSettings without using the link.
 * Cancelling and finishing share SeedingRequest, which sends one message and waits for the reply
 * with the matching id.
 */
#include "service/cli/seeding_commands.h"

#include <wx/log.h>

#include <filesystem>

#include "platform/console.h"
#include "platform/errors.h"
#include "service/cli/service_link.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/statesettings.h"

namespace brelloc::cli {

using pipe::PipeMessage;
using Id = pipe::PipeMessageId;

namespace {

std::string ProgramName(const Args& args) {
    return std::filesystem::path(args[0]).filename().string();
}

// Works on its own copy and replaces every slash, so "//srv/data" becomes "\\srv\data", the form
// UncProblem accepts.
std::string WithBackslashes(std::string share) {
    for (char& c : share) {
        if (c == '/') {
            c = '\\';
        }
    }
    return share;
}

int LocalBackupUsage(const Args& args, CliIo& io) {
    const std::string program = ProgramName(args);
    io.err << "Usage:\n\t" << program << " /localbackup \"X:\"\n\t" << program
           << " /localbackup \"\\\\server\\shareA\" [/user \"username\" /pwd \"password\"]\n";
    return 1;
}

// Expects backslashes already in place. The order matters: validate through the service, store the
// user, send the password, and switch the backup path last, so a failure before the last step
// leaves the path as it was.
int LocalBackupShare(const std::string& share, const std::string& user, const wxString& password,
                     CliIo& io) {
    if (std::string problem = UncProblem(share); !problem.empty()) {
        io.err << "Invalid UNC path: " << share << problem << "\n";
        return 1;
    }
    if (!platform::callerIsAdministrator()) {
        io.err << kAdministratorsOnly;
        return platform::ERROR_ACCESS_DENIED;
    }
    const wxString shareText = wxString::FromUTF8(share);
    CliServiceLink link;
    if (!link.SendAndDrain(pipe::ValidateShareCredentialsPipeMessage(
            shareText, wxString::FromUTF8(user), password))) {
        return kTimeoutResult;
    }
    // Progress of a running job may come first: only the validation's answer counts.
    std::unique_ptr<PipeMessage> reply;
    // Each pass starts a new wait with the full reply limit, so skipped messages extend the total
    // time. A null reply ends the loop and means that the connection failed or ended, or that the
    // limit ran out.
    while ((reply = WaitForServiceReply<PipeMessage>(link)) &&
           reply->id != Id::QM_VALIDATE_SHARE_CREDS_RESULT) {
    }
    if (!reply) {
        io.err << kNoResponse << "\n";
        return kTimeoutResult;
    }
    // A nonzero int1 means the share was refused. int2 is only printed as the error number; the
    // command's own result is 5 whatever int2 holds.
    if (reply->int1 != 0) {
        io.err << "Unable to connect. Verify that the path, username and password are correct. "
                  "Error "
               << reply->int2 << "\n";
        return 5;
    }
    const HostCommands& host = GetHostCommands();
    if (host.storeLocalBackupShareUser) {
        host.storeLocalBackupShareUser(share, user);
    }
    if (!link.SendAndDrain(pipe::SetNetworkSharePasswordPipeMessage(shareText, password))) {
        io.err << "Unable to communicate with the backup service. The service may not be running "
                  "or is unresponsive.\n";
        return kTimeoutResult;
    }
    // A host without this function counts as a failure, whereas a missing
    // storeLocalBackupShareUser above is simply skipped.
    if (!host.setLocalBackupDrive || !host.setLocalBackupDrive(share)) {
        io.err << "Unable to change the local backup path\n";
        return 1;
    }
    io.out << "Succeed in storing settings, which will be cleaned once seeding is done\n";
    return 0;
}

// Needs all seven arguments, which DsUncCommand has checked, because the password is args[6]. It
// is read only after the user, path and administrator checks have passed.
bool StoreSeedingShare(const std::string& share, const std::string& user, const Args& args,
                       CliIo& io) {
    if (user.empty()) {
        io.err << "Empty username\n";
        return false;
    }
    // Must come before UncProblem: "\\a\" has four characters and a backslash at index 3, so
    // UncProblem alone would accept it.
    if (share.size() <= 4) {
        io.err << "UNC path is empty\n";
        return false;
    }
    if (std::string problem = UncProblem(share); !problem.empty()) {
        io.err << "Invalid UNC path: " << share << problem << "\n";
        return false;
    }
    if (!platform::callerIsAdministrator()) {
        io.err << kAdministratorsOnly;
        return false;
    }
    wxString password;
    if (!ReadSecret(args[6], "share password", io, password)) {
        return false;
    }
    if (!StateSettings::SetEdsCredentials(wxString::FromUTF8(share), wxString::FromUTF8(user),
                                          password)) {
        io.err << "Fail to store setting.\n";
        return false;
    }
    io.out << "Succeed in storing settings, which will be cleaned once seeding is done\n";
    return true;
}

// Sends `request` and returns the service's code from the first reply of id `resultId`; other
// messages (progress of a running job, broadcasts) are skipped.
int SeedingRequest(Id request, Id resultId, const char* done, CliIo& io) {
    // Refuses without printing anything; the caller sees only the access-denied code.
    if (!platform::callerIsAdministrator()) {
        return platform::ERROR_ACCESS_DENIED;
    }
    CliServiceLink link;
    if (!link.SendAndDrain(PipeMessage(request))) {
        return kTimeoutResult;
    }
    while (auto reply = WaitForServiceReply<PipeMessage>(link)) {
        if (reply->id == resultId) {
            wxLogMessage("%s", done);
            return static_cast<int>(reply->int1);
        }
    }
    io.err << kNoResponse << "\n";
    return kTimeoutResult;
}

}  // namespace

// Tests the form only, not whether the share exists. The search starts at index 3 to skip the two
// leading backslashes and at least one server character: "\\srv\data" matches at index 5, while
// "\\srv" has no match and is reported as lacking a share folder.
std::string UncProblem(const std::string& share) {
    if (share.rfind("\\\\", 0) != 0) {
        return ". Path should start with '\\\\'";
    }
    if (share.size() < 4 || share.find('\\', 3) == std::string::npos) {
        return ". Share folder is not specified";
    }
    return std::string();
}

int LocalBackupCommand(const Args& args, CliIo& io) {
    if (args.size() < 3) {
        return LocalBackupUsage(args, io);
    }
    // Two leading slashes of either kind mark a share. Any other text is passed unchanged to the
    // host as a drive, and then no further arguments are accepted.
    const std::string& first = args[2];
    if (first.rfind("\\\\", 0) != 0 && first.rfind("//", 0) != 0) {
        if (args.size() != 3) {
            return 1;
        }
        const HostCommands& host = GetHostCommands();
        if (!host.setLocalBackupDrive || !host.setLocalBackupDrive(first)) {
            io.err << "Failed to set the local backup path\n";
            return 1;
        }
        return 0;
    }
    std::string user;
    wxString password;
    // The full form has seven arguments, counting the program name and the command word. With
    // exactly three, user and password stay empty and are sent to the service that way; other
    // counts or switches get the usage text.
    if (args.size() == 7 && AsciiLower(args[3]) == "/user" && AsciiLower(args[5]) == "/pwd") {
        user = args[4];
        if (!ReadSecret(args[6], "share password", io, password)) {
            return 1;
        }
    } else if (args.size() != 3) {
        return LocalBackupUsage(args, io);
    }
    return LocalBackupShare(WithBackslashes(first), user, password, io);
}

// The usage text and result 1 follow every failure, so a rejected share prints its own message
// first and the usage after it.
int DsUncCommand(const Args& args, CliIo& io) {
    bool stored = false;
    if (args.size() == 7 && AsciiLower(args[3]) == "/dsuser" && AsciiLower(args[5]) == "/dspwd") {
        stored = StoreSeedingShare(WithBackslashes(args[2]), args[4], args, io);
    }
    if (stored) {
        return 0;
    }
    io.err << "Usage:\n\t" << ProgramName(args)
           << " /dsunc \"\\\\server\\shareA\" /dsuser \"username\" /dspwd \"password\"\n";
    return 1;
}

int CancelSeedingCommand(const Args&, CliIo& io) {
    const int result = SeedingRequest(Id::QM_CANCEL_DATASEED, Id::QM_CANCEL_DATASEED_RESULT,
                                      "Cancel-seeding CLI request completed successfully", io);
    if (result == kTimeoutResult) {
        wxLogError("Failed to cancel seeding from CLI: ERROR_TIMEOUT");
    }
    return result;
}

int FinishSeedingCommand(const Args&, CliIo& io) {
    return SeedingRequest(Id::QM_FINISH_DATASEED, Id::QM_FINISH_DATASEED_RESULT,
                          "Finish-seeding CLI request completed successfully", io);
}

}  // namespace brelloc::cli
