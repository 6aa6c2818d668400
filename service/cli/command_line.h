// The command line: "brellocsvc <command> [arguments]" drives the running service over the
// pipe. Each command returns a result code; the process exit status keeps the codes that fit
// in 8 bits as they are and maps the others (ExitStatusFor), printing the full code.
//
// Secrets (passwords, proxy credentials, sign-in codes) are taken as "-" (a line of standard
// input, read without echo at a terminal) or "/fd:N" (a line of descriptor N); a secret given
// on the command line itself still works but is warned about, since other users can read it.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/userids.h"

// The launcher's entry: argv[0] the program, argv[1] the command.
int RunCommandLine(int argc, char** argv);

namespace brelloc::cli {

// Exit statuses besides the result codes that are kept (0-5, 120, 160).
inline constexpr int kExitTimedOut = 124;    // result 1460: the service did not answer
inline constexpr int kExitOtherError = 125;  // any other code: the code goes to stderr
// A command given arguments it cannot use (ERROR_BAD_ARGUMENTS).
inline constexpr int kBadArguments = 160;

// Text from the UTF-8 bytes the pipe and the platform hand over.
inline wxString Text(const std::string& utf8) {
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

struct CliIo {
    std::istream& in;
    int inFd;  // the descriptor behind `in`, for the no-echo prompt; -1 when none
    std::ostream& out;
    std::ostream& err;
};

// Runs one command; args[0] is the program. Returns the command's result code.
int Dispatch(const std::vector<std::string>& args, CliIo& io);

int ExitStatusFor(int result);

// The text of a result code: the result table's message for the system's own codes, else the
// system's text of a Windows error code.
std::string ResultText(int result);

// A command's handler: the whole argument vector in, its result code out.
using CommandHandler = int (*)(const std::vector<std::string>& args, CliIo& io);

// Commands whose work lives in the service's own library, handed in by the launcher.
struct HostCommands {
    // The handler of a store command's word (command_words.h), or null.
    CommandHandler (*storeCommand)(const std::string& word) = nullptr;
    bool (*secureService)() = nullptr;
    // Makes a drive path or a "\\server\share" the local backup destination.
    bool (*setLocalBackupDrive)(const std::string& destination) = nullptr;
    // Records the user name that the local backup signs on to `share` with.
    bool (*storeLocalBackupShareUser)(const std::string& share, const std::string& user) = nullptr;
};
void SetHostCommands(const HostCommands& commands);
const HostCommands& GetHostCommands();

// What a library's entry does first, before any thread starts: the stop signals go to the
// control thread alone, the priority (per thread) is inherited by every later thread, and the
// heap keeps one arena.
void PrepareHostProcess();

// A command line's whole run in a library (after PrepareHostProcess and, in the service library,
// its configuration's registration): the toolkit, branding and settings opened, the command run
// with `host`'s commands, the settings closed. Returns the exit status.
int RunCommandLineHost(int argc, char** argv, const HostCommands& host);

// Results and texts that several commands share.
inline constexpr int kTimeoutResult = 1460;  // ERROR_TIMEOUT: no answer from the service
// What a command reserved to administrators tells anyone else.
inline constexpr const char* kAdministratorsOnly =
    "You must run this command as an administrator.\n";
inline constexpr const char* kNoResponse =
    "Did not receive a response from the backup service. The service may not be running or is "
    "unresponsive.";

// A secret argument: "-" reads a line of standard input (without echo at a terminal), "/fd:N"
// a line of descriptor N; anything else is the secret itself, with a warning. False (with a
// message) when it could not be read.
bool ReadSecret(const std::string& argument, const char* what, CliIo& io, wxString& secret);

// The user behind the command: SUDO_UID when running as root under sudo, else the real uid.
uid_t CommandUser();

// Command words and switches compare without regard to ASCII case.
std::string AsciiLower(std::string text);

}  // namespace brelloc::cli
