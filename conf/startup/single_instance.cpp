/*
 * Keeps one running copy per socket path. Claim first sends a "show" request to whoever listens
 * there; if that is answered with 0 this copy is done, otherwise it tries to listen itself. A
 * successful listener runs a thread that accepts one request at a time, lets Handle check the
 * sender and call the matching callback, and sends the result back as the answer. Release, also
 * run by the destructor, ends that thread and closes the socket.
 */
#include "conf/startup/single_instance.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include <wx/log.h>

#include "platform/desktopsocket.h"
#include "platform/errors.h"
#include "platform/localrequest.h"
#include "platform/locations.h"
#include "platform/sharedlibrary.h"
#include "service/settings/cancellablethread.h"

namespace brelloc::conf {

namespace {

constexpr platform::DWORD kAnswerWaitMs = 5000;

// The tab a "show" request names (none for anything else).
StartTab ShownTab(const std::string& request) {
    // Skips the five characters of "show ". The min keeps substr in range for a bare "show", which
    // leaves an empty number and so ends as tab 0.
    const std::string rest = request.substr(std::min(request.size(), std::size_t{5}));
    const std::string number = rest.substr(0, rest.find(' '));
    int tab = 0;
    // stoi throws for text without a number and for one too large for an int; both mean tab 0.
    try {
        tab = std::stoi(number);
    } catch (const std::exception&) {
        tab = 0;
    }
    // Keeps the cast within the declared tabs: "show 9" gives 0, not an unknown enumerator.
    if (tab < 0 || tab > static_cast<int>(StartTab::FileSelection)) {
        tab = 0;
    }
    return static_cast<StartTab>(tab);
}

// The item a "show N <path>" request names; empty for none.
wxString ShownPath(const std::string& request) {
    // The path is everything after the second space, so its own spaces survive: "show 1
    // /home/ann/my report.pdf" yields "/home/ann/my report.pdf".
    const std::size_t tab = request.find(' ');
    const std::size_t path = tab == std::string::npos ? tab : request.find(' ', tab + 1);
    return path == std::string::npos ? wxString() : wxString::FromUTF8(request.substr(path + 1));
}

}  // namespace

std::filesystem::path InstanceSocketPath() {
    return platform::desktopProgramSocket(platform::effectiveUserId(),
                                          platform::productCodeName() + "conf");
}

class SingleInstance::Listener : public CancellableThread {
public:
    Listener(HandOver onHandOver, CloseRequest onClose)
        : m_onHandOver(std::move(onHandOver)), m_onClose(std::move(onClose)) {}
    platform::DesktopProgramListener socket;

protected:
    ExitCode Body() override {
        std::string line;
        uid_t peer = 0;
        // A timeout or a cancelled wait only leads back to this test; any other error ends the
        // thread.
        while (!TestDestroy()) {
            // Bounded, for a thread whose cancel event could not be made.
            if (socket.Accept(GetCancelEvent(), 1000, &line, &peer)) {
                socket.Answer(Handle(line, peer));
            } else if (platform::GetLastError() != platform::WAIT_TIMEOUT &&
                       platform::GetLastError() != platform::ERROR_OPERATION_ABORTED) {
                return nullptr;  // the socket failed: later copies start as first ones
            }
        }
        return nullptr;
    }

private:
    // The request's answer: 0 once handled, a Windows error code otherwise.
    platform::DWORD Handle(const std::string& request, uid_t peer) {
        // Only root and the user this program runs as get past this point.
        if (peer != 0 && peer != platform::effectiveUserId()) {
            return platform::ERROR_ACCESS_DENIED;
        }
        // The space in the prefix keeps a longer word that merely starts with the request's name
        // from matching.
        if (request == platform::kShowRequest ||
            request.rfind(std::string(platform::kShowRequest) + " ", 0) == 0) {
            m_onHandOver(ShownTab(request), ShownPath(request));
            return 0;
        }
        if (request == platform::kCloseRequest ||
            (request == platform::kReinstallCloseRequest && peer == 0)) {
            if (m_onClose) {
                m_onClose();
            }
            return 0;
        }
        // A reinstall close gets here only when the sender is not root, hence the denial; an
        // unknown request is reported as an invalid function.
        return request == platform::kReinstallCloseRequest ? platform::ERROR_ACCESS_DENIED
                                                           : platform::ERROR_INVALID_FUNCTION;
    }

    HandOver m_onHandOver;
    CloseRequest m_onClose;
};

SingleInstance::SingleInstance(std::filesystem::path path) : m_path(std::move(path)) {}

SingleInstance::~SingleInstance() {
    Release();
}

SingleInstance::Outcome SingleInstance::Claim(StartTab tab, HandOver onHandOver,
                                              CloseRequest onClose, const wxString& path) {
    if (m_path.empty()) {
        return Outcome::Failed;
    }
    std::string request =
        std::string(platform::kShowRequest) + " " + std::to_string(static_cast<int>(tab));
    // A request is one line, so a line break in the path would cut it short. Such a path is left
    // out and only the tab is sent.
    if (!path.empty() && !path.Contains("\n") && !path.Contains("\r")) {
        request += ' ';
        request += path.utf8_string();
    }
    request += "\n";
    std::error_code error;
    // The error is not looked at here: without the folder, listening fails below and is reported
    // there.
    std::filesystem::create_directories(m_path.parent_path(), error);
    // Two tries: a copy that ends between our send and our listen leaves the place free.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uid_t self = platform::effectiveUserId();
        std::string answer;
        // Only a listener of the same user is accepted, and only the answer "0" counts as handed
        // over. Silence or another answer leads on to the attempt to listen.
        if (platform::askLocalSocket(
                m_path.string(), request, [self](uid_t peer) { return peer == self; },
                kAnswerWaitMs, &answer) &&
            answer == "0") {
            return Outcome::HandedOver;
        }
        // The callbacks are copied, not moved, because a second try needs them again.
        auto listener = std::make_unique<Listener>(onHandOver, onClose);
        // The socket listens before the thread starts, so Body has a socket to accept on from its
        // first pass.
        if (listener->socket.ListenAt(m_path.string())) {
            m_listener = std::move(listener);
            m_listener->Run();
            return Outcome::First;
        }
        // An occupied place is worth another try, since its owner may answer this time; other
        // errors would not change by asking again.
        if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) {
            wxLogError("Cannot listen for other copies of the program at %s (error %u)",
                       m_path.string(), static_cast<unsigned>(platform::GetLastError()));
            return Outcome::Failed;
        }
    }
    return Outcome::Failed;
}

void SingleInstance::Release() {
    // A copy that never became the first, or was already released, has no listener, so repeated
    // calls do nothing.
    if (m_listener) {
        // The thread is stopped first because Body uses the socket without a lock.
        m_listener->Delete();
        m_listener->socket.Close();
        m_listener.reset();
    }
}

}  // namespace brelloc::conf
