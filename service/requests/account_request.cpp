/*
 * Decides which pipe peers may use the account and puts the requests that replace credentials in
 * line on one process-wide mutex. A waiting sign-in counts itself and cancels the registered
 * holder; a new holder registers and then reads the count. g_yieldLock covers both pairs of steps,
 * so neither side misses the other.
 */
#include "service/requests/account_request.h"

#include <wx/log.h>

#include "service/connect/qvl.h"
#include "service/helpers/privileges.h"
#include "service/settings/refusallog.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

bool MayUseAccount(const pipe::PipeRequestContext& context, const char* request) {
    if (context.admin || IsRegisteredUser(context.uid)) {
        return true;
    }
    ServiceRefusals().Warn(
        context.uid, request,
        wxString::Format(
            "Ignoring %s from uid %u, who is neither an administrator nor the registered user",
            request, static_cast<unsigned>(context.uid)));
    return false;
}

std::mutex& SignInLock() {
    static std::mutex lock;
    return lock;
}

namespace {

// Guards the two below: a sign-in that begins to wait and a holder that gives way see each other
// whichever comes first.
std::mutex g_yieldLock;
YieldingSignInLock* g_yielding = nullptr;  // while it holds SignInLock
int g_waitingSignIns = 0;

}  // namespace

std::unique_lock<std::mutex> LockSignInForUser() {
    {
        std::lock_guard guard(g_yieldLock);
        // The guard ends with this block. Waiting for SignInLock with g_yieldLock held would
        // deadlock, as the holder's destructor needs g_yieldLock before it can let go.
        ++g_waitingSignIns;
        if (g_yielding != nullptr) {
            g_yielding->GiveWay();
        }
    }
    std::unique_lock lock(SignInLock());
    std::lock_guard guard(g_yieldLock);
    --g_waitingSignIns;
    return lock;
}

YieldingSignInLock::YieldingSignInLock(CancellableThread& holder)
    : m_holder(holder), m_lock(LockSignInForUser()) {
    std::lock_guard guard(g_yieldLock);
    g_yielding = this;
    // A sign-in that began to wait while this one waited too.
    if (g_waitingSignIns > 0) {
        GiveWay();
    }
}

YieldingSignInLock::~YieldingSignInLock() {
    std::lock_guard guard(g_yieldLock);
    // Runs while m_lock is still held, since members are released after this body; no successor
    // can have registered yet.
    if (g_yielding == this) {
        g_yielding = nullptr;
    }
}

void YieldingSignInLock::GiveWay() {
    // Several sign-ins may ask in turn; the exchange lets just the first cancel the thread.
    if (!m_gaveWay.exchange(true)) {
        m_holder.RequestCancel();
    }
}

int RenewBackupToken(QVL& qvl, const wxString& user, const wxMemoryBuffer& password,
                     std::pair<std::string, std::string>& token) {
    const auto previous = UserInfoSettings::GetBackupToken();
    UserInfoSettings::SetBackupToken(std::string(), std::string());
    const int code = qvl.GetAuthToken(user, password, token, false);
    if (code != 0) {
        UserInfoSettings::SetBackupToken(previous.first, previous.second);
    }
    return code;
}

}  // namespace brelloc::app
