#include "service/cli/seeding_commands.h"

#include <wx/log.h>

#include <filesystem>

#include "platform/console.h"
#include "service/cli/service_link.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/statesettings.h"

namespace brelloc::cli {

using pipe::PipeMessage;
using Id = pipe::PipeMessageId;

namespace {

std::string ProgramName(const Args& args) {
    return std::filesystem::path(args[0]).filename().string();
}

bool StoreSeedingShare(const std::string& share, const std::string& user, const Args& args,
                       CliIo& io) {
    if (user.empty()) {
        io.err << "Empty username\n";
        return false;
    }
    if (share.size() <= 4) {
        io.err << "UNC path is empty\n";
        return false;
    }
    if (std::string problem = UncProblem(share); !problem.empty()) {
        io.err << "Invalid UNC path: " << share << problem << "\n";
        return false;
    }
    if (!platform::callerIsAdministrator(kAdminGroup)) {
        io.err << "You must run this command as an administrator.\n";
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
    if (!platform::callerIsAdministrator(kAdminGroup)) {
        return 5;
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

std::string UncProblem(const std::string& share) {
    if (share.rfind("\\\\", 0) != 0) {
        return ". Path should start with '\\\\'";
    }
    if (share.size() < 4 || share.find('\\', 3) == std::string::npos) {
        return ". Share folder is not specified";
    }
    return std::string();
}

int DsUncCommand(const Args& args, CliIo& io) {
    bool stored = false;
    if (args.size() == 7 && AsciiLower(args[3]) == "/dsuser" && AsciiLower(args[5]) == "/dspwd") {
        std::string share = args[2];
        for (char& c : share) {
            if (c == '/') {
                c = '\\';
            }
        }
        stored = StoreSeedingShare(share, args[4], args, io);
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
