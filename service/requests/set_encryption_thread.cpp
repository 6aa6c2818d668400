/*
 * Work collects the stored encryption type, the SHA-1 from UserKeyDigest and, for escrow, the key
 * itself, and sends them in one setEncryption call.
 */
#include "service/requests/set_encryption_thread.h"

#include <openssl/sha.h>
#include <wx/log.h>

#include "service/connect/qvl.h"
#include "service/results/translate.h"
#include "service/secrets/userkeys.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::app {

std::string UserKeyDigest() {
    const std::string key = GetUserKeyText();
    if (key.empty()) {
        return {};
    }
    std::string digest(SHA_DIGEST_LENGTH, '\0');
    ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

void SetEncryptionThread::Work(Veltan::IOManager& iom) {
    QVL qvl(&iom, false);
    wxLogMessage("Setting encryption type on servers...");
    std::string escrowKey;
    // When the key cannot be loaded an empty escrow key is sent, whatever the failed load left in
    // the string.
    if (StateSettings::GetEscrow() && !LoadUserKey(false, nullptr, nullptr, &escrowKey)) {
        escrowKey.clear();
    }
    std::string digest;
    // The digest goes along only when the type's lowest bit is set: 1 and 3 send it, 2 sends an
    // empty string.
    if ((UserInfoSettings::GetEncryptionType() & 1) != 0) {
        digest = UserKeyDigest();
    }
    try {
        Cobrin::QVL::setEncryption(
            qvl.GetRequestBroker(), GetQVLBaseURI(), RootSettings::GetMachineId().utf8_string(),
            static_cast<Cobrin::QVL::EncryptionType>(UserInfoSettings::GetEncryptionType()), digest,
            escrowKey);
        // Reached only when the call did not throw; a throw skips both lines and so keeps the
        // request pending.
        StateSettings::SetSetEncrypt(false);
        StateSettings::SetEscrow(false);
    } catch (...) {
        TranslateCurrentException("Cobrin::QVL::setEncryption");
    }
}

}  // namespace brelloc::app
