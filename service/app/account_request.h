// The frame of the account request threads: each request that needs the account service runs
// on a detached thread of its own, with its own I/O manager and account wrapper, answers the
// asking connection once and deletes itself.
//
// Who may ask: account, key and token requests come only from administrators or from the
// machine's registered user (state "mauid" holds that user's uid); MayUseAccount decides from
// the peer's kernel-reported credentials, never from what the message says.
//
// Sign-ins and token refreshes that replace stored credentials hold SignInLock for their whole
// run, so two of them never mix the credentials of two accounts.
//
// Threads: Start may be called from any thread (the pipe server's); the body runs on the new
// thread. WaitForAccountRequests blocks until none runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "service/pipe/pipe_server.h"
#include "service/settings/cancellablethread.h"

namespace Veltan {
class IOManager;
}

namespace brelloc::app {

// Result of a request refused for missing rights.
inline constexpr std::uint32_t kAccessDenied = 5;

// True for an administrator or the registered user; otherwise logs the refusal with the uid.
bool MayUseAccount(const pipe::PipeRequestContext& context, const char* request);

// Held by every request that replaces the stored sign-in, token or account values.
std::mutex& SignInLock();

class AccountRequestThread : public CancellableThread {
public:
    explicit AccountRequestThread(const pipe::PipeRequestContext& context);
    ~AccountRequestThread() override;

    // Creates and runs the thread, which owns itself from then on. When it cannot start, the
    // object is deleted and false returned (the client gets no answer, as with a lost reply).
    static bool Start(AccountRequestThread* thread);

protected:
    // Runs on a fiber of the thread's own I/O manager; must post the one reply (if any).
    virtual void Work(Veltan::IOManager& iom) = 0;
    void Reply(std::unique_ptr<pipe::PipeMessageBase> message) const;

    pipe::PipeRequestContext m_context;

private:
    ExitCode Body() final;
};

// Blocks until every account request thread has ended (tests, orderly stop).
void WaitForAccountRequests();

}  // namespace brelloc::app
