/*
 * Tracks one pending web sign-in per user, from its start to the exchange of its code. Begin
 * stores the state and verifier, Accept checks a browser's answer against that state and marks it
 * answered, and only then does Verifier give the verifier out.
 */
#include "service/signon/web_sign_in.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "veltan/uri.h"

namespace brelloc::app {

std::string WebSignIns::Begin(uid_t uid, NetworkCredHelper::WebAuthRequest request) {
    std::lock_guard lock(m_lock);
    // Without an address nothing can be opened, so an older sign-in of the user ends too.
    if (request.address.empty()) {
        m_pending.erase(uid);
        return std::string();
    }
    m_pending[uid] = Pending{std::move(request.state), std::move(request.codeVerifier), false};
    return request.address;
}

bool WebSignIns::Accept(uid_t uid, const std::string& answer, std::string& code) {
    Veltan::URI::QueryString fields;
    try {
        fields = Veltan::URI::QueryString("code=" + answer);
    } catch (const std::invalid_argument&) {
        return false;
    }
    auto codeField = fields.find("code");
    auto stateField = fields.find("state");
    if (fields.count("code") != 1 || fields.count("state") != 1 || codeField->second.empty()) {
        return false;
    }
    const std::string& state = stateField->second;
    std::lock_guard lock(m_lock);
    auto pending = m_pending.find(uid);
    // The lengths must match first, as CRYPTO_memcmp reads state.size() bytes from both; it takes
    // the same time wherever they differ.
    if (pending == m_pending.end() || pending->second.answered ||
        pending->second.state.size() != state.size() ||
        CRYPTO_memcmp(pending->second.state.data(), state.data(), state.size()) != 0) {
        return false;
    }
    // The entry stays, because Verifier still needs it.
    pending->second.answered = true;
    code = codeField->second;
    return true;
}

std::string WebSignIns::Verifier(uid_t uid) const {
    std::lock_guard lock(m_lock);
    auto pending = m_pending.find(uid);
    return pending != m_pending.end() && pending->second.answered ? pending->second.verifier
                                                                  : std::string();
}

}  // namespace brelloc::app
