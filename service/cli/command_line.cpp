/*
 * Turns an argument vector into one command's run and its result code. Dispatch lowers the command
 * word, finds its row in kCommands and calls the handler with the whole vector; a row without a
 * handler is looked up through g_host, so SetHostCommands has to come first for store commands to
 * work. Some handlers just post a message and report whether it was sent, others open a
 * CliServiceLink, wait for the answer and pass it through Reported, and a few answer locally.
 * RunCommandLine supplies the real streams and narrows the result to an exit status.
 */
#include "service/cli/command_line.h"

#include <wx/filename.h>
#include <wx/log.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/sharedlibrary.h"
#include "service/cli/cli_log.h"
#include "service/cli/seeding_commands.h"
#include "service/cli/service_link.h"
#include "service/cli/settings_commands.h"
#include "service/cli/support_bundle.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_server.h"
#include "service/pipe/service_state.h"
#include "service/results/errorcodes.h"
#include "service/settings/cachesettings.h"

namespace brelloc::cli {

using pipe::PipeMessage;
using Id = pipe::PipeMessageId;

namespace {

constexpr int kTimeout = kTimeoutResult;
constexpr int kNotAvailable = 120;  // ERROR_CALL_NOT_IMPLEMENTED

// The ten seconds are fixed text, not computed from the connect limit: the tests shorten that
// limit and still expect this wording.
const char* const kNoConnection =
    "Could not connect to backup service within 10 seconds. The service may not be running or "
    "is unresponsive.";

// Takes ownership of the messages and hands them over as one list. The comma fold appends them
// from left to right, so they keep the order in which the caller wrote them. unique_ptr cannot be
// copied out of an initializer list, hence the push_back.
template <class... Messages>
bool Post(std::chrono::milliseconds limit, Messages... messages) {
    std::vector<std::unique_ptr<pipe::PipeMessageBase>> list;
    (list.push_back(std::move(messages)), ...);
    return PostToService(limit, std::move(list));
}

constexpr std::chrono::milliseconds kOneShotLimit{5000};

// Tells whether the request left, not what the service made of it: 0 when sent, 1 when not.
int SentOrFailed(bool sent) {
    return sent ? 0 : 1;
}

using Handler = CommandHandler;

// The service's answer to a request that has no answer message of its own, or its failure.
int Reported(const std::optional<std::uint32_t>& result, CliIo& io) {
    // An empty optional means that no answer came, which must stay distinct from an answer of 0.
    // It becomes 1460, and ExitStatusFor later turns that into 124.
    if (!result) {
        io.err << kNoResponse << "\n";
        return kTimeout;
    }
    // The pipe carries results unsigned, while the result codes may be negative. The cast restores
    // the sign: 4294967287 becomes -9.
    const int code = static_cast<std::int32_t>(*result);
    if (code != 0) {
        io.err << "Error: " << ResultText(code) << "\n";
    }
    return code;
}

// Runs the test and waits for its end, which every client is told of; a test already running
// is followed to its end as well.
int TestBandwidth(const Args&, CliIo& io) {
    CliServiceLink link;
    if (!link.SendAndDrain(PipeMessage(Id::QM_START_BANDWIDTH_TEST))) {
        return Reported(std::nullopt, io);
    }
    std::optional<ReplyClock::time_point> began;
    std::uint64_t bytes = 0;
    // One deadline covers the whole test. It is fixed before the loop, so progress messages do not
    // push it back.
    const auto deadline = ReplyClock::now() + kReplyLimit;
    while (auto message = link.Thread().NextMessage(deadline)) {
        // This is the direct answer to our own request. A busy answer is no failure here, unlike
        // in Backup, because the loop goes on to follow the test already running.
        if (auto started = RequestResultOf(*message, Id::QM_START_BANDWIDTH_TEST)) {
            if (*started != 0 && *started != pipe::kJobBusy) {
                return Reported(started, io);
            }
            continue;
        }
        // The cast below is valid for generic messages alone, so other classes have to be skipped
        // before it.
        if (message->type != pipe::PipeMessageType::PM_GENERIC) {
            continue;
        }
        const auto& generic = static_cast<const PipeMessage&>(*message);
        // Clock and count start together, so that the rate covers one and the same span. Bytes
        // counted before the start message are dropped.
        if (generic.id == Id::QM_START_BANDWIDTH_TEST) {
            began = ReplyClock::now();
            bytes = 0;
        } else if (generic.id == Id::QM_BANDWIDTH_TEST_PROGRESS) {
            bytes += generic.value;
        } else if (generic.id == Id::QM_FINISH_BANDWIDTH_TEST) {
            if (generic.int1 != 0) {
                return Reported(generic.int1, io);
            }
            // Without a start message there is no span to measure; 0 then selects the plain
            // finishing line below.
            const double seconds =
                began ? std::chrono::duration<double>(ReplyClock::now() - *began).count() : 0;
            // Guards the division and keeps a meaningless rate from being printed. As an example,
            // 1048576 bytes in 2 seconds are 8388608 bits, 4194304 a second, printed as 4194
            // kbit/s: a kilobit is 1000 bits and the fraction is cut off.
            if (seconds > 0 && bytes > 0) {
                io.out << "Upload bandwidth: "
                       << static_cast<long long>(static_cast<double>(bytes) * 8 / seconds / 1000)
                       << " kbit/s\n";
            } else {
                io.out << "Bandwidth test finished\n";
            }
            return 0;
        }
    }
    // Reached when NextMessage returned nothing before the test's end was reported; the command
    // then counts as unanswered.
    return Reported(std::nullopt, io);
}

int Backup(const Args& args, CliIo& io) {
    // The status travels in the start message: 0 by default, 1 for /status and all bits set for
    // /nostatus. The option is lowered first, so /NOSTATUS works as well.
    std::uint32_t status = 0;
    if (args.size() == 3) {
        const std::string option = AsciiLower(args[2]);
        if (option == "/nostatus") {
            status = static_cast<std::uint32_t>(-1);
        } else if (option == "/status") {
            status = 1;
        }
    }
    CliServiceLink link;
    const std::optional<std::uint32_t> result =
        AskForResult(link, PipeMessage(Id::QM_START_BACKUP, status), Id::QM_START_BACKUP);
    // A busy answer has to be caught before Reported, which would print it as an error. The text
    // goes to the normal output, but the result is still nonzero.
    if (result && *result == pipe::kJobBusy) {
        // Nothing was started: a caller that waits for the backup it asked for must know.
        io.out << "A backup is already running\n";
        return static_cast<int>(pipe::kJobBusy);
    }
    return Reported(result, io);
}

// Asks for the end of backup, restore and bandwidth test alike without finding out which of them
// runs. All three go in one list, and the result says whether they were sent.
int Cancel(const Args&, CliIo&) {
    return SentOrFailed(Post(kOneShotLimit, std::make_unique<PipeMessage>(Id::QM_FINISH_BACKUP),
                             std::make_unique<PipeMessage>(Id::QM_FINISH_RESTORE),
                             std::make_unique<PipeMessage>(Id::QM_FINISH_BANDWIDTH_TEST)));
}

// The user is optional: a missing or empty argument sends the request without any text.
int AutoActivate(const Args& args, CliIo&) {
    auto message = args.size() >= 3 && !args[2].empty()
                       ? std::make_unique<PipeMessage>(Id::QM_REQUEST_ACTIVATION, Text(args[2]))
                       : std::make_unique<PipeMessage>(Id::QM_REQUEST_ACTIVATION);
    return SentOrFailed(SendOneToService(std::move(message)));
}

int SetProxyAuth(const Args& args, CliIo& io) {
    wxString text;
    // The count is checked first because args[2] exists only then. A wrong count returns 1 without
    // a message, whereas a failed read has already printed its own.
    if (args.size() != 3 || !ReadSecret(args[2], "proxy credentials", io, text)) {
        return 1;
    }
    // Made after the secret has been read, so no link is held open while someone types at the
    // prompt.
    CliServiceLink link;
    return Reported(
        AskForResult(link, pipe::SetProxyAuthInfoPipeMessage(text), Id::QM_SET_PROXY_AUTH_INFO),
        io);
}

int AssistedActivate(const Args& args, CliIo& io) {
    if (args.size() != 3 && args.size() != 4) {
        return 1;
    }
    // The secret is the last argument in both forms. With "/assistedactivate bob -" there are four
    // words, so bob is the user and - the password; with three words the user stays empty.
    const wxString user = args.size() == 4 ? Text(args[2]) : wxString();
    wxString password;
    if (!ReadSecret(args.back(), "password", io, password)) {
        return 1;
    }
    return SentOrFailed(SendOneToService(
        std::make_unique<pipe::RequestAssistedActivationPipeMessage>(user, password)));
}

int ExtractKey(const Args& args, CliIo& io) {
    if (args.size() != 3) {
        return 1;
    }
    // Refused here, before a link is made, with result 2 to tell it from the 1 of a wrong argument
    // count.
    if (!platform::callerIsAdministrator()) {
        io.err << "Error: only an administrator may extract the encryption key\n";
        return 2;
    }
    // The service does not share our working folder: name the file absolutely.
    wxFileName target(Text(args[2]));
    // Resolved against the caller's folder: key.bin given in /tmp is sent as /tmp/key.bin.
    target.MakeAbsolute();
    CliServiceLink link;
    const int result =
        Reported(AskForResult(link, PipeMessage(Id::QM_EXTRACT_KEY, target.GetFullPath()),
                              Id::QM_EXTRACT_KEY),
                 io);
    if (result == 0) {
        io.out << "The encryption key was written to " << target.GetFullPath().utf8_string()
               << "\n";
    }
    return result;
}

int WebAuthCode(const Args& args, CliIo& io) {
    if (args.size() != 3) {
        io.err << "Invalid number of parameters sent with /webauthcode\n";
        return 1;
    }
    wxString url;
    if (!ReadSecret(args[2], "sign-in address", io, url)) {
        return 1;
    }
    // Both sides are lowered for the comparison, but the code is cut from the address as given,
    // because its case matters. AfterFirst splits at the first equals sign, so a code AbC=d
    // arrives whole.
    const wxString prefix = Text(platform::productCodeName()).Lower() + ":?code=";
    wxString code;
    if (url.Lower().StartsWith(prefix)) {
        code = url.AfterFirst('=');
    } else {
        // The code stays empty in this case and is still sent, so the result below depends on the
        // sending alone.
        io.err << "The sign-in address does not begin with " << prefix.utf8_string() << "\n";
    }
    return SentOrFailed(
        SendOneToService(std::make_unique<pipe::NetworkCredAuthCodePipeMessage>(code)));
}

int CurrentState(const Args&, CliIo& io) {
    CliServiceLink link;
    // No request is made: the command waits for a state message to arrive on the new link.
    auto message = WaitForServiceReply<pipe::StatePipeMessage>(link);
    if (!message) {
        io.err << kNoConnection << "\n";
        return kTimeout;
    }
    pipe::ServiceState state;
    state.FromStateMessage(*message);
    // One word is printed, and the order decides which: a running backup hides a restore, and a
    // running restore hides queued ones. Scripts compare these words.
    io.out << (state.backingUp        ? "backingup"
               : state.restoring      ? "restoring"
               : state.restoresQueued ? "restorequeued"
                                      : "idle")
           << "\n";
    return 0;
}

int Quota(const Args&, CliIo& io) {
    // Read from the settings in this process, without the pipe, so it works while no service runs.
    // The settings must have been opened before.
    io.out << CacheSettings::GetQuota() << "\n";
    return 0;
}

// Shared by the whole process and not locked: set it before commands run. The hooks start out
// null, so each use has to check its hook first.
HostCommands g_host;

int SecureService(const Args&, CliIo& io) {
    if (g_host.secureService && g_host.secureService()) {
        return 0;
    }
    io.err << "Failed to configure service with least privileges.\n";
    return 1;
}

// The service reads every session's idle time from the login manager, so it never starts a
// per-session agent; a "wts" call has no shared memory to report into.
int Wts(const Args& args, CliIo& io) {
    if (args.size() != 5) {
        return 1;
    }
    io.err << "No per-session agent runs on this system.\n";
    return 2;
}

// One row of the table. The word is written in lower case without its slash, because Dispatch
// compares it with a lowered word; a row with a capital letter would not be found.
struct Command {
    const char* word;
    // Null: a store command (command_words.h), the service library's; not part of this
    // version where none is installed.
    Handler handler;
    // The command's form, one line of the list printed after an unknown word.
    const char* usage;
};

// In the order words are compared.
const Command kCommands[] = {
    {"testbandwidth", TestBandwidth, "/testbandwidth"},
    {"backup", Backup, "/backup [/nostatus|/status]"},
    {"cancel", Cancel, "/cancel"},
    {"autoactivate", AutoActivate, "/autoactivate [user]"},
    {"secureservice", SecureService, "/secureservice"},
    {"restore", nullptr, "/restore file version folder/file"},
    {"setproxyauth", SetProxyAuth, "/setproxyauth text|-|/fd:N"},
    {"vssinfo", nullptr, "/vssinfo"},
    {"assistedactivate", AssistedActivate, "/assistedactivate [user] password|-|/fd:N"},
    {"extractkey", ExtractKey, "/extractkey file"},
    {"wts", Wts, "/wts pid mapping mutex"},
    {"userdisplayname", nullptr, "/userdisplayname name"},
    {"activate", nullptr,
     "/activate email password [/defaultkey|/customkeytext t|/customkeyfile "
     "f|/adminkey|/randomkey|/escrowedkey]"},
    {"keylessactivate", nullptr, "/keylessactivate /email e /pass p [switches] [/partnerid id]"},
    {"addbackupset", nullptr, "/addbackupset file"},
    {"listloggers", nullptr, "/listloggers"},
    {"listconfigvars", nullptr, "/listconfigvars"},
    {"cancelseeding", CancelSeedingCommand, "/cancelseeding"},
    {"finishseeding", FinishSeedingCommand, "/finishseeding"},
    {"collectlog", CollectLogCommand, "/collectlog folder"},
    {"schedule", ScheduleCommand,
     "/schedule auto | \"daily|day|interval|HH:MM:SS\" | \"weekly|day|interval|HH:MM:SS\""},
    {"throttle", ThrottleCommand, "/throttle start:end:rate:days[,...]"},
    {"performance", PerformanceCommand, "/performance 0-100"},
    {"lastbackup", nullptr, "/lastbackup"},
    {"nextbackup", NextBackupCommand, "/nextbackup"},
    {"filesbackedup", nullptr, "/filesbackedup"},
    {"lastbackupresult", nullptr, "/lastbackupresult"},
    {"currentstate", CurrentState, "/currentstate"},
    {"dumpbackupset", nullptr, "/dumpbackupset name"},
    {"rmbackupset", nullptr, "/rmbackupset name"},
    {"suspend", SuspendCommand, "/suspend hours"},
    {"quota", Quota, "/quota"},
    {"quotaused", nullptr, "/quotaused"},
    {"backedupfiles", nullptr, "/backedupfiles file.csv"},
    {"switchsuspendedmode", SwitchSuspendedModeCommand, "/switchsuspendedmode"},
    {"enablelocalbackup", nullptr, "/enablelocalbackup"},
    {"disablelocalbackup", nullptr, "/disablelocalbackup"},
    {"localbackup", LocalBackupCommand, "/localbackup drive | //server/share [/user u /pwd p]"},
    {"dsunc", DsUncCommand, "/dsunc //server/share /dsuser u /dspwd p"},
    {"webauthcode", WebAuthCode, "/webauthcode url"},
    {"userauthenticate", nullptr, "/userauthenticate [subdomain]"},
    {"userassistedauthenticate", nullptr, "/userassistedauthenticate [subdomain]"},
};

// After a word that is no command (`--help`, `/help` and `/?` among them): what the words are.
void PrintCommands(CliIo& io) {
    io.err << "Commands:\n";
    // Store commands are listed too, even where running one would answer that it is not available.
    for (const Command& command : kCommands) {
        io.err << "  " << command.usage << "\n";
    }
}

}  // namespace

// On failure secret is left untouched. The text in what names the secret in the prompt, the
// warning and the error, so it should read well after "the".
bool ReadSecret(const std::string& argument, const char* what, CliIo& io, wxString& secret) {
    std::string line;
    bool ok;
    if (argument == "-") {
        // The prompt needs a descriptor that is a terminal. Piped input, and streams that have no
        // descriptor (-1), are read as an ordinary line instead.
        if (io.inFd >= 0 && platform::isTerminal(io.inFd)) {
            const std::string prompt = std::string(what) + ": ";
            ok = platform::readSecretLine(io.inFd, prompt.c_str(), line);
        } else {
            ok = static_cast<bool>(std::getline(io.in, line));
            // getline removes the line feed but leaves the carriage return of a CRLF line, which
            // would otherwise become part of the secret.
            if (ok && !line.empty() && line.back() == '\r') {
                line.pop_back();
            }
        }
    } else if (argument.rfind("/fd:", 0) == 0) {
        char* end = nullptr;
        const long fd = std::strtol(argument.c_str() + 4, &end, 10);
        // For a bare "/fd:" strtol yields 0 with nothing left over, so without the length check
        // descriptor 0 would be read. The end check refuses "/fd:7x", and the range check makes
        // the cast to int lossless. Reading comes last, after all checks have passed.
        ok = argument.size() > 4 && *end == '\0' && fd >= 0 && fd <= 65535 &&
             platform::readSecretLine(static_cast<int>(fd), nullptr, line);
    } else {
        io.err << "Warning: other users of this machine can read the " << what
               << " on the command line; pass - to read it from standard input.\n";
        secret = Text(argument);
        return true;
    }
    if (!ok) {
        // On the stream path, input that ends before any line fails, while an empty line is
        // accepted as an empty secret.
        io.err << "Could not read the " << what << ".\n";
        return false;
    }
    secret = Text(line);
    return true;
}

uid_t CommandUser() {
    // Any user can set SUDO_UID in the environment, so it counts only when the command runs as
    // root.
    if (platform::effectiveUserId() == 0) {
        if (const char* sudo = std::getenv("SUDO_UID")) {
            long long uid = 0;
            // The bound leaves out 4294967295, which is -1 as a uid and stands for no user. A
            // value that does not parse or is out of range falls back to the real uid.
            if (ParseWholeNumber(sudo, uid) && uid >= 0 && uid < 0xFFFFFFFFLL) {
                return static_cast<uid_t>(uid);
            }
        }
    }
    return platform::realUserId();
}

// Works on bytes without the locale: anything outside A to Z, the bytes of UTF-8 sequences
// included, stays as it is.
std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

int Dispatch(const Args& args, CliIo& io) {
    if (args.size() < 2) {
        io.err << "No arguments specified\n";
        return 1;
    }
    if (args[1].empty() || args[1][0] != '/') {
        io.err << "Unknown command: " << args[1] << "\n";
        PrintCommands(io);
        return 1;
    }
    // A lone "/" leaves an empty word, which matches no row and ends at the message for
    // unrecognized options.
    const std::string word = AsciiLower(args[1].substr(1));
    for (const Command& command : kCommands) {
        if (word == command.word) {
            Handler handler = command.handler;
            // The table's own handler has precedence; the host is asked for rows without one. If
            // neither has a handler, the result is 120.
            if (handler == nullptr && g_host.storeCommand != nullptr) {
                handler = g_host.storeCommand(word);
            }
            if (handler == nullptr) {
                io.err << "Error: " << word << " is not available in this version\n";
                return kNotAvailable;
            }
            // Caught here once for all handlers, so that a request too long for the pipe ends as
            // result 160 instead of ending the process.
            try {
                return handler(args, io);
            } catch (const pipe::PipeMessageTooLong&) {
                io.err << "Error: the arguments are too long for a request to the service\n";
                return kBadArguments;
            }
        }
    }
    io.err << "Error: " << word << " is not a recognized option\n";
    PrintCommands(io);
    return 1;
}

// Replaces all hooks at once: one left null in the new set is gone, even if it was set before.
void SetHostCommands(const HostCommands& commands) {
    g_host = commands;
}

const HostCommands& GetHostCommands() {
    return g_host;
}

std::string ResultText(int result) {
    // The pipe's 5 is the system's "access denied", not the server's code of that value.
    const auto code = static_cast<BrellocErrorCode>(result);
    // A name beginning with EC_ marks a code of the result table. If the table has no text for it,
    // the code goes on to the system's wording below.
    if (result != 5 && ErrorCodeName(code).rfind("EC_", 0) == 0) {
        const wxString text = GetErrorMessage(code);
        if (!text.empty()) {
            return text.utf8_string();
        }
    }
    if (result == pipe::kNotSupported) {
        return "the service does not support this";
    }
    // Callers add their own line end, so the one a system text may carry is removed. A code
    // without any text is still shown by its number.
    std::string text = platform::errorMessageText(static_cast<platform::DWORD>(result));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(result) : text;
}

// A process exit status keeps the low 8 bits, so passing 512 through would read as 0, a success,
// and -9 as 247. Codes not named here therefore share one status.
int ExitStatusFor(int result) {
    switch (result) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case kNotAvailable:
        case kBadArguments:
            return result;
        case kTimeout:
            return kExitTimedOut;
        default:
            return kExitOtherError;
    }
}

}  // namespace brelloc::cli

int RunCommandLine(int argc, char** argv) {
    using namespace brelloc::cli;
    std::vector<std::string> args(argv, argv + argc);
    // Descriptor 0 is the one behind std::cin; it lets ReadSecret recognize a terminal and prompt
    // there.
    CliIo io{std::cin, 0, std::cout, std::cerr};
    int result;
    {
        // The log lives for the command alone: this block closes it before the result code line is
        // written.
        CommandLineLog log(std::cerr);
        result = Dispatch(args, io);
    }
    const int status = ExitStatusFor(result);
    // The full code is printed when the status cannot carry it: 1460 exits as 124 but still
    // appears on the error stream.
    if (status != result) {
        std::cerr << "Result code: " << result << " (" << ResultText(result) << ")\n";
    }
    std::cout.flush();
    return status;
}
