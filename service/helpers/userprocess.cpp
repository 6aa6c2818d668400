/*
 * Finds processes by name and session, and starts programs as the user of a session or of another
 * process. CreateProcessInSession splits the command line into words, settles which user to act
 * for, looks that user up and starts the program detached. It returns false at the first step that
 * fails, before anything is started.
 */
#include "service/helpers/userprocess.h"

#include "platform/errors.h"
#include "platform/privileges.h"
#include "platform/sessions.h"
#include "platform/userprocess.h"
#include "service/helpers/syserror.h"

namespace {

// Folds only the letters A to Z; other bytes, including those of UTF-8 letters, must match
// exactly.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        // A backslash is special only before a quote: \" gives a literal quote, while C:\dir keeps
        // its backslash.
        if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
            word += '"';
            inWord = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            // Marks a word even if nothing follows inside the quotes, so a "" b gives three words,
            // the middle one empty.
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // Adds the last word, which has no blank after it. An unclosed quote runs to the end of the
    // line.
    if (inWord)
        words.push_back(word);
    return words;
}

std::int32_t GetCurrentProcessSessionId() {
    platform::DWORD session = 0;
    if (!platform::processSessionId(0, &session)) {
        LogSystemError("Failed to determine current process's session");
        return -1;
    }
    return static_cast<std::int32_t>(session);
}

bool FindProcessInSession(const wxString& name, std::uint32_t session, std::uint32_t& processId) {
    std::vector<platform::ProcessEntry> processes;
    if (!platform::listProcesses(&processes)) {
        LogSystemError("Failed to enumerate processes");
        return false;
    }
    const std::string wanted = name.utf8_string();
    // The first match in listing order wins; processId is left untouched when nothing matches.
    for (const auto& process : processes) {
        if (session != kAnySession && process.session != session)
            continue;
        if (EqualsIgnoringCase(process.name, wanted)) {
            processId = static_cast<std::uint32_t>(process.pid);
            return true;
        }
    }
    return false;
}

bool CreateProcessInSession(const wxString& commandLine, std::uint32_t session,
                            std::uint32_t sourceProcess) {
    const std::vector<std::string> argv = SplitCommandLine(commandLine.utf8_string());
    if (argv.empty()) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    // With neither a session nor a source process given, no user is looked up or passed on.
    if (session == kAnySession && sourceProcess == kOwnProcess)
        return platform::startDetachedProcess(argv, nullptr);

    uid_t uid = 0;
    std::map<std::string, std::string> desktop;
    if (sourceProcess != kOwnProcess &&
        !platform::processOwner(static_cast<pid_t>(sourceProcess), &uid))
        return false;
    if (session != kAnySession) {
        // Acting for a session's user needs the right to change identity, as placing a process
        // in another session needs SeTcbPrivilege.
        if (!platform::adjustThreadPrivilege("SeTcbPrivilege", true))
            return false;
        // A true result is not enough; the last error must also show that the privilege was
        // granted.
        if (platform::GetLastError() != platform::ERROR_SUCCESS)
            return false;
        uid_t owner = 0;
        if (!platform::sessionUser(session, &owner, &desktop))
            return false;
        // When both are given they must agree: a source process of user 1000 and a session of user
        // 1001 are refused.
        if (sourceProcess != kOwnProcess && owner != uid) {
            platform::SetLastError(platform::ERROR_ACCESS_DENIED);
            return false;
        }
        uid = owner;
    }
    platform::UserIdentity user;
    if (!platform::lookupUser(uid, &user))
        return false;
    // The desktop variables are filled only from a session; with just a source process the map is
    // empty.
    return platform::startDetachedProcess(argv, &user, desktop);
}
