// The web sign-ins in progress, one per local user: what proves that an authorisation code
// answers the sign-in that user started, and the PKCE verifier its exchange must show.
//
// Kept in memory only; a user's newer sign-in replaces the older one.
//
// Threads: any thread (one lock).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/userids.h"
#include "service/signon/network_cred_helper.h"

namespace brelloc::app {

class WebSignIns {
public:
    // Starts `request` as `uid`'s sign-in and gives the address to open (empty: none).
    std::string Begin(uid_t uid, NetworkCredHelper::WebAuthRequest request);
    // `answer` is what follows "?code=" in the address the browser returns to: the code, then
    // "&state=..." and perhaps other parameters. True, with the code, when it carries the state
    // of `uid`'s sign-in; a state is taken once.
    bool Accept(uid_t uid, const std::string& answer, std::string& code);
    // The verifier of `uid`'s sign-in once its code was accepted; empty otherwise.
    std::string Verifier(uid_t uid) const;

private:
    struct Pending {
        std::string state;
        std::string verifier;
        bool answered = false;
    };
    mutable std::mutex m_lock;
    std::map<uid_t, Pending> m_pending;
};

}  // namespace brelloc::app
