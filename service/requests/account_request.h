// Rules shared by the requests that use the account: who may ask, and the lock of the requests
// that replace stored credentials.
//
// Who may ask: account, key and token requests come only from administrators or from the
// machine's registered user (state "mauid" holds that user's SID); MayUseAccount decides from
// the peer's kernel-reported credentials, never from what the message says.
//
// Sign-ins, token refreshes and auto-configuration that replace stored credentials hold
// SignInLock for their whole run, so two of them never mix the credentials of two accounts; a
// background holder that may retry for minutes gives way to a sign-in (YieldingSignInLock).
#pragma once

#include <wx/buffer.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "service/requests/request_threads.h"

class QVL;

namespace brelloc::app {

// Result of a request refused for missing rights.
inline constexpr std::uint32_t kAccessDenied = 5;

// True for an administrator or the registered user; otherwise logs the refusal with the uid.
bool MayUseAccount(const pipe::PipeRequestContext& context, const char* request);

// Held by every request that replaces the stored sign-in, token or account values.
std::mutex& SignInLock();

// SignInLock for a sign-in a person waits for: a holder that gives way (YieldingSignInLock) is
// asked to end first, so the sign-in waits for that holder's end, never for its retries.
std::unique_lock<std::mutex> LockSignInForUser();

// SignInLock for a request whose retries follow the scheduler's pacing (a directory token
// refresh: minutes when the sign-on host stops answering). It gives way to every sign-in that
// wants the lock, and to a newer request of its kind: `holder` is cancelled, which ends its waits
// and retries at once (its account calls stop on the thread's cancel event); then it answers
// with its failure and lets the lock go.
class YieldingSignInLock {
public:
    explicit YieldingSignInLock(CancellableThread& holder);
    ~YieldingSignInLock();
    YieldingSignInLock(const YieldingSignInLock&) = delete;
    YieldingSignInLock& operator=(const YieldingSignInLock&) = delete;

    // A sign-in or a newer holder asked this one to give way.
    bool GaveWay() const { return m_gaveWay; }

private:
    friend std::unique_lock<std::mutex> LockSignInForUser();
    void GiveWay();

    CancellableThread& m_holder;
    std::atomic<bool> m_gaveWay{false};
    std::unique_lock<std::mutex> m_lock;
};

// A new backup token pair for `user` with `password`: the stored pair is emptied so that the
// wrapper asks the server instead of reusing it, and put back when the call fails, so a stored
// pair is replaced only by a newer one. 0 or the call's code.
int RenewBackupToken(QVL& qvl, const wxString& user, const wxMemoryBuffer& password,
                     std::pair<std::string, std::string>& token);

}  // namespace brelloc::app
