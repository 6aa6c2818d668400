/*
 * Translates backed-up paths to store paths and back, and gives threads a sleep and a stop test
 * that heed a stop request. Both directions split a path into components and refuse a malformed
 * one with an empty result, which callers must test for. The escaping of the share folder's name
 * is done in one direction and undone in the other, so the two must change together.
 */
#include "service/localbackup/local_backup_paths.h"

#include <wx/thread.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "service/helpers/filesystem.h"
#include "service/settings/cancellablethread.h"

namespace localbackup {

namespace {

// "_*NTLM" as a whole component.
bool looksLikeShareTree(const std::string& component) {
    // Whatever follows the leading underscores must be exactly "NTLM": "__NTLM" matches, "_NTLM2"
    // does not, and a name of underscores alone finds no start.
    std::size_t at = component.find_first_not_of('_');
    return at != std::string::npos && component.compare(at, std::string::npos, "NTLM") == 0;
}

bool splitComponents(const std::string& text, std::vector<std::string>& parts) {
    std::size_t at = 0;
    // The bound includes the end of the text so that a trailing slash is seen: "a/" yields "a",
    // then an empty part at position 2, and is refused.
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        parts.push_back(std::move(part));
        at = end + 1;
    }
    return !parts.empty();
}

std::string join(const std::vector<std::string>& parts, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string MapToStorePath(const wxString& path) {
    const std::string text = PathBytes(path);
    std::vector<std::string> parts;
    // Tested before the single slash, since "//server/share" would otherwise start with an empty
    // component and be refused. "//server" alone has one part and maps to nothing.
    if (text.rfind("//", 0) == 0) {
        if (!splitComponents(text.substr(2), parts) || parts.size() < 2)
            return {};
        return "NTLM/" + join(parts, 0);
    }
    if (text.empty() || text[0] != '/' || !splitComponents(text.substr(1), parts))
        return {};
    if (looksLikeShareTree(parts[0]))
        parts[0] = "_" + parts[0];
    return join(parts, 0);
}

wxString StorePathToOriginalPath(const std::string& storePath) {
    std::vector<std::string> parts;
    if (!splitComponents(storePath, parts))
        return {};
    if (parts[0] == "NTLM") {
        if (parts.size() < 3)
            return {};
        return PathFromBytes("//" + join(parts, 1));
    }
    // The bare name was handled above, so at least one underscore is here to remove: "_NTLM/x"
    // becomes "/NTLM/x".
    if (looksLikeShareTree(parts[0]))
        parts[0].erase(0, 1);
    return PathFromBytes(std::string(1, '/').append(join(parts, 0)));
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool TestDestroyCurrentThread() {
    if (wxThread::IsMain())
        return false;
    wxThread* thread = wxThread::This();
    return thread != nullptr && thread->TestDestroy();
}

bool InterruptibleSleep(unsigned milliseconds) {
    wxThread* thread = wxThread::IsMain() ? nullptr : wxThread::This();
    if (thread == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return true;
    }
    if (auto* cancellable = dynamic_cast<CancellableThread*>(thread)) {
        if (platform::HANDLE event = cancellable->GetCancelEvent()) {
            if (cancellable->TestDestroy())
                return false;
            // Only a full timeout counts as having slept; a signalled event or a failed wait
            // returns false.
            return platform::WaitForSingleObject(event, milliseconds) == platform::WAIT_TIMEOUT;
        }
    }
    // Sleeping 120 ms takes steps of 50, 50 and 20, with the stop test before each, so a stop
    // during the last step goes unreported.
    for (unsigned passed = 0; passed < milliseconds; passed += 50) {
        if (thread->TestDestroy())
            return false;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(50u, milliseconds - passed)));
    }
    return true;
}

void SetThreadName(const char* name) {
    platform::setThreadName(platform::GetCurrentThreadId(), name);
}

}  // namespace localbackup
