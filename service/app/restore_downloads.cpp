/*
 * Builds the storage connection of one restore job from two parts: an account client, which takes
 * the cancel event and the restore token, and a connector initialised on top of it. Storage()
 * dereferences without a test, so it may be called only after Open has returned 0 and before
 * Close.
 */
#include "service/app/restore_downloads.h"

#include <wx/log.h>

#include "service/connect/qvl.h"
#include "service/connect/veltan_connector.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

namespace {

constexpr std::int32_t kNoRestoreToken = -77;

class ConnectorDownloads : public restore::RestoreDownloads {
public:
    ~ConnectorDownloads() override { Close(); }

    std::int32_t Open(Veltan::IOManager& ioManager, platform::HANDLE cancelEvent) override {
        m_account = std::make_unique<QVL>(&ioManager, false);
        m_account->StopOn(cancelEvent);
        // Downloads are signed with the restore token of the account's sign-on.
        if (IsDirectoryAuthType()) {
            TokenPair token = StateSettings::GetNetworkCredRestoreToken();
            if (token.first.empty()) {
                wxLogError("No token to restore files");
                return kNoRestoreToken;
            }
            m_account->SetRestoreToken(token);
        } else if (OptionsSettings::GetOAuth()) {
            m_account->SetRestoreToken(StateSettings::GetRestoreToken());
        }
        m_connector = std::make_unique<VeltanConnector>(&ioManager, false, true);
        const int result = m_connector->Init(nullptr, false, nullptr, m_account.get(), {});
        // Init may return 0 and still leave no storage client. That case becomes -1, so a 0 from
        // Open means that Storage() has something to return.
        if (result != 0 || !m_connector->GetStorageClient()) {
            Close();
            return result != 0 ? result : -1;
        }
        m_connector->StopOn(cancelEvent);
        return 0;
    }

    Cobrin::HalvexClient& Storage() override { return *m_connector->GetStorageClient(); }

    void Close() noexcept override {
        // The connector was given a plain pointer to the account client, so it goes first. Both
        // pointers may be null here: after a failed Open has closed everything, the destructor's
        // second Close finds nothing to do.
        if (m_connector) {
            m_connector->Shutdown();
            m_connector.reset();
        }
        m_account.reset();
    }

private:
    std::unique_ptr<QVL> m_account;
    std::unique_ptr<VeltanConnector> m_connector;
};

}  // namespace

std::unique_ptr<restore::RestoreDownloads> ServiceRestoreDownloads() {
    return std::make_unique<ConnectorDownloads>();
}

}  // namespace brelloc::app
