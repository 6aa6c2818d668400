// The account calls of the set-up, seeding and network sign-in requests over the service's
// account wrapper.
#include <wx/log.h>

#include "platform/userprocess.h"
#include "service/connect/manifest_sync.h"
#include "service/connect/qvl.h"
#include "service/requests/network_cred_validation.h"
#include "service/requests/seeding_requests.h"
#include "service/results/translate.h"
#include "service/secrets/userkeys.h"
#include "service/settings/cachesettings.h"
#include "service/settings/machineidentity.h"
#include "service/settings/rootsettings.h"
#include "service/setup/account_setup.h"
#include "service/signon/network_cred_helper.h"
#include "veltan/streams/file.h"

namespace brelloc::app {

namespace {

// One QVL serves the whole life of an instance, so the settings made on it by Prepare,
// UseStoredLegacyCredentials or UseOAuth2Broker must come before the calls that rely on them.
// Calls that go straight to Cobrin::QVL catch what is thrown and return a translated code; the
// sign-on calls further down let exceptions through to the caller.
class ServiceAccountCalls : public NetworkSignOnCalls {
public:
    ServiceAccountCalls(Veltan::IOManager& ioManager, bool nonInteractive)
        : m_qvl(&ioManager, nonInteractive), m_ioManager(ioManager) {}

    int GetAuthToken(const wxString& user, const std::string& password) override {
        // Copied by length rather than up to a terminator, so a password with a zero byte in it
        // arrives whole.
        wxMemoryBuffer bytes;
        bytes.AppendData(password.data(), password.size());
        // The pair is a local that ends with the call: the caller gets the code, not the token.
        TokenPair pair;
        return m_qvl.GetAuthToken(user, bytes, pair, false);
    }
    void UseStoredLegacyCredentials() override { m_qvl.UseLegacyCredentials(); }

    int MachineGetInfo(Cobrin::QVL::MachineInfo& info) override {
        try {
            Cobrin::QVL::machineGetInfo(
                m_qvl.GetRequestBroker(), GetQVLBaseURI(),
                RootSettings::GetMachineId().utf8_string(), GetComputerNameCached().utf8_string(),
                GetMachineSidHash().utf8_string(), GetMacAddressHash().utf8_string(),
                RootSettings::GetRegion().utf8_string(), CacheSettings::GetCountry().utf8_string(),
                std::string(), info);
            return 0;
        } catch (...) {
            // Whatever is thrown becomes a result code here, so the caller handles a refused
            // request and a lost connection in the same way, by a value other than 0.
            return TranslateCurrentException("Cobrin::QVL::machineGetInfo");
        }
    }

    int GetConfig(const std::string& path, wxString& site, wxString& storageHost,
                  bool* seeding) override {
        // The file is opened before the server is asked: a path that cannot be written ends the
        // call with its own code and costs no request.
        Veltan::Stream::ptr stream;
        try {
            // Read back too: the answer's header is checked before it is kept.
            stream = std::make_shared<Veltan::FileStream>(path, Veltan::FileStream::READWRITE,
                                                          Veltan::FileStream::TRUNCATE_EXISTING,
                                                          &m_ioManager);
        } catch (...) {
            return TranslateCurrentException("download initial config");
        }
        const ConfigAnswer answer = m_qvl.GetConfig(
            wxString(), wxString(), RootSettings::GetRegion(), CacheSettings::GetCountry(), stream);
        const int code = answer.result;
        // The outputs are written only for result 0; after a failure the caller's variables keep
        // what they held. `seeding` may be null for a caller that does not ask.
        if (code == 0) {
            site = answer.site;
            storageHost = answer.dataRedirect;
            if (seeding) {
                *seeding = answer.dataSeed;
            }
        }
        try {
            stream->close();
        } catch (...) {
            TranslateCurrentException("download initial config");
        }
        // Branding is taken only from an answer that succeeded, and after the download's stream
        // has been closed.
        if (code == 0) {
            m_qvl.ApplyResellerBranding(answer.resellerBranding);
        }
        return code;
    }

    bool FetchUrlKey(const wxString& location, std::string& key, wxString& keyFile) override {
        std::vector<std::string> consumed;
        const bool found =
            ReadKeyFromLocation(location.utf8_string(), &consumed, key, m_qvl.GetRequestBroker());
        // keyFile follows the consumed list, not `found`: it can be set although no key was read,
        // and it keeps the caller's value when the list is empty. Of several entries the first is
        // reported.
        if (!consumed.empty()) {
            keyFile = wxString::FromUTF8(consumed.front());
        }
        return found;
    }

    void DropIdleConnections() override { m_qvl.DropIdleConnections(); }

    int GetEncryptionKeys(EscrowedKeyMap& keys) override {
        return m_qvl.GetEncryptionKeys(keys, true, 0);
    }

    int SetEncryption(const wxString& machineId, long type, const std::string& keyHash,
                      const std::string& escrowKey) override {
        try {
            // The cast checks no range, so the caller must pass a type that the server call knows.
            Cobrin::QVL::setEncryption(
                m_qvl.GetRequestBroker(), GetQVLBaseURI(), machineId.utf8_string(),
                static_cast<Cobrin::QVL::EncryptionType>(type), keyHash, escrowKey);
            return 0;
        } catch (...) {
            return TranslateCurrentException("Cobrin::QVL::setEncryption");
        }
    }

    // The leading :: in the body is needed: without it the name would find this method, which
    // takes no arguments, and the call would not compile.
    void DownloadInitialManifest() override {
        // On the request thread (a toolkit thread) whose cancellation aborts the download.
        ::DownloadInitialManifest(wxThread::This(), m_ioManager);
    }

    // Sets up the wrapper for one sign-on and asks the server nothing by itself. It belongs before
    // GetAuthTypeAndToken, which works with the languages, client token, verifier and token choice
    // left here.
    void Prepare(const std::vector<std::string>& languages, std::optional<uid_t> user, bool webAuth,
                 const std::string& codeVerifier) override {
        std::vector<wxString> names;
        for (const std::string& language : languages) {
            names.push_back(wxString::FromUTF8(language));
        }
        m_qvl.SetUILanguages(names);
        if (user) {
            platform::UserIdentity identity;
            // A uid the lookup does not find sets no client token and raises no error; the sign-on
            // then goes on without that user's identity.
            if (platform::lookupUser(*user, &identity)) {
                auto token = std::make_shared<ClientToken>();
                token->uid = identity.uid;
                token->gid = identity.gid;
                m_qvl.SetClientToken(token);
            }
        }
        m_qvl.SetUseAuthorizationCode(webAuth);
        m_qvl.SetCodeVerifier(codeVerifier);
        if (!webAuth) {
            // A new token is obtained; the stored one is replaced only when that succeeds.
            m_qvl.IgnoreStoredTokens();
        }
    }

    // There is no result code: a failure inside the wrapper leaves as an exception, and the caller
    // has to catch it.
    std::pair<std::string, std::string> GetAuthTypeAndToken(const wxString& subdomain) override {
        TokenPair pair;
        m_qvl.GetAuthTypeAndToken(subdomain, pair, false);
        return pair;
    }
    void UseOAuth2Broker() override { m_qvl.UseOAuth2Broker(); }

    // The result is 0 whenever the call returns; a failure to read the configuration would show as
    // an exception instead.
    int GetDataSeedDestinations(std::size_t& count) override {
        count = m_qvl.GetDataSeedConfig().size();
        return 0;
    }
    wxString GetSignedInUser() override { return m_qvl.GetSignedInUser(); }
    wxString GetSaml() override { return m_qvl.GetSaml(); }
    bool ReadSamlAccount(const wxString& saml, wxString& account) override {
        return GetUserAccountFromSAML(saml, account);
    }

private:
    // Built before m_ioManager because it is declared first; the constructor therefore hands it
    // the parameter and not the member.
    QVL m_qvl;
    // Held by reference and also passed to m_qvl by address, so the manager must outlive this
    // object.
    Veltan::IOManager& m_ioManager;
};

}  // namespace

SeedStatusSender MakeAccountSeedStatusSender(Veltan::IOManager& ioManager) {
    // Shared ownership lets the lambda be copied: the copies report through one wrapper, which
    // lives until the last of them is gone. The wrapper was given the address of ioManager, so the
    // manager has to live as long as the sender.
    auto qvl = std::make_shared<QVL>(&ioManager, false);
    return [qvl](std::int64_t container, const wxString& id, const Cobrin::QVL::SeedInfo& info) {
        return qvl->SetSeedStatus(container, id, info);
    };
}

std::unique_ptr<AccountSetupCalls> MakeServiceAccountSetupCalls(Veltan::IOManager& ioManager,
                                                                bool nonInteractive) {
    // The same class serves both factories, since the sign-on interface extends the set-up one;
    // this caller sees only the set-up part.
    return std::make_unique<ServiceAccountCalls>(ioManager, nonInteractive);
}

std::unique_ptr<NetworkSignOnCalls> MakeServiceNetworkSignOnCalls(Veltan::IOManager& ioManager) {
    return std::make_unique<ServiceAccountCalls>(ioManager, false);
}

}  // namespace brelloc::app
