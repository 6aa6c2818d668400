/*
 * Decides who may use the account, and keeps count of the request threads so that a stop can wait
 * for them. The count follows the life of the thread object, from constructor to destructor, and
 * not just the run of its body. Start either leaves the object to its detached thread or deletes
 * it.
 */
#include "service/app/account_request.h"

#include <wx/log.h>

#include <condition_variable>
#include <string>

#include "service/settings/statesettings.h"
#include "veltan/iomanager_iocp.h"

namespace brelloc::app {

namespace {

std::mutex g_runningLock;
std::condition_variable g_runningChanged;
int g_running = 0;

}  // namespace

bool MayUseAccount(const pipe::PipeRequestContext& context, const char* request) {
    if (context.admin) {
        return true;
    }
    const wxString registered = StateSettings::GetMauId();
    // The registered uid is stored as text, so uid 1000 is compared as "1000". With none
    // registered, only administrators pass.
    if (!registered.empty() &&
        registered == wxString::Format("%u", static_cast<unsigned>(context.uid))) {
        return true;
    }
    wxLogWarning("Ignoring %s from uid %u, who is neither an administrator nor the registered user",
                 request, static_cast<unsigned>(context.uid));
    return false;
}

std::mutex& SignInLock() {
    static std::mutex lock;
    return lock;
}

AccountRequestThread::AccountRequestThread(const pipe::PipeRequestContext& context)
    : CancellableThread(wxTHREAD_DETACHED), m_context(context) {
    std::lock_guard lock(g_runningLock);
    ++g_running;
}

AccountRequestThread::~AccountRequestThread() {
    std::lock_guard lock(g_runningLock);
    if (--g_running == 0) {
        g_runningChanged.notify_all();
    }
}

bool AccountRequestThread::Start(AccountRequestThread* thread) {
    if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) {
        wxLogError("Unable to start a request thread");
        // A detached wxThread deletes itself only after it has run; this one never did. Deleting
        // it also lowers the count, or WaitForAccountRequests would block forever.
        delete thread;
        return false;
    }
    return true;
}

void AccountRequestThread::Reply(std::unique_ptr<pipe::PipeMessageBase> message) const {
    m_context.Reply(std::move(message));
}

wxThread::ExitCode AccountRequestThread::Body() {
    try {
        Veltan::IOManager iom;
        // The work refers to iom, a local, so it must be over before iom goes out of scope.
        iom.schedule([this, &iom] {
            try {
                Work(iom);
            } catch (...) {
                wxLogError("Request thread: unexpected exception");
            }
        });
        iom.stop();
    } catch (...) {
        wxLogError("Request thread: unable to start its I/O manager");
    }
    return nullptr;
}

void WaitForAccountRequests() {
    std::unique_lock lock(g_runningLock);
    g_runningChanged.wait(lock, [] { return g_running == 0; });
}

}  // namespace brelloc::app
