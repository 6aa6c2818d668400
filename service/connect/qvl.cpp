#include "service/connect/qvl.h"

#include <wx/log.h>

#include <limits>

#include "service/results/errorcodes.h"

namespace {

int NotAvailableYet(const char* what) {
    wxLogWarning("%s: not available yet", what);
    return EC_FAILED;
}

}  // namespace

TransferStatistics::TransferStatistics() : lowestRate(std::numeric_limits<double>::max()) {}

std::pair<Veltan::HTTP::RequestBroker::ptr, Veltan::HTTP::ConnectionCache::ptr>
CreateBrellocRequestBroker(bool, Veltan::IOManager*, const RetryParams*, RetryWaitList*, bool,
                           std::shared_ptr<Veltan::HTTP::StreamBrokerFilter>) {
    NotAvailableYet("CreateBrellocRequestBroker");
    return {};
}

bool RetryDelay(unsigned, const RetryParams&, Veltan::IOManager*, RetryWaitList*) {
    return false;
}

Veltan::URI GetQVLBaseURI() {
    return Veltan::URI();
}
Veltan::URI GetAuthServerURI() {
    return Veltan::URI();
}
Veltan::URI ParseHostURI(const wxString&) {
    return Veltan::URI();
}
void GetPlatformParameters(std::map<std::string, std::string>&) {}
void CheckCredentialsExpired(int, const wxString&) {}

bool FixedTokenCB(std::string& token, unsigned attempt, const std::string& fixedToken) {
    if (attempt != 0)
        return false;
    token = fixedToken;
    return true;
}

QVL::QVL(Veltan::IOManager* ioManager, bool nonInteractive)
    : m_ioManager(ioManager),
      m_retryParams(nonInteractive ? OptionsSettings::GetNonInteractiveRetryParams()
                                   : OptionsSettings::GetInteractiveRetryParams()) {}

QVL::~QVL() = default;

void QVL::DropIdleConnections() {
    if (m_connectionCache)
        m_connectionCache->dropIdleConnections();
}
bool QVL::CheckConnection() {
    return false;
}
void QVL::MeasureNetworkLatency() {}
void QVL::UseLegacyCredentials(const wxString&, int, const wxMemoryBuffer&) {}
void QVL::UseOAuth2Broker() {}
void QVL::SetUILanguages(const std::vector<wxString>& languages) {
    m_uiLanguages = languages;
}
void QVL::SetClientToken(std::shared_ptr<const ClientToken> token) {
    m_clientToken = std::move(token);
}
void QVL::BeginSignOn() {
    m_signOnToken = TokenPair();
    m_signOnInProgress = true;
}
void QVL::IgnoreStoredTokens() {
    m_ignoreStoredTokens = true;
    m_networkCredAccessToken = TokenPair();
}

bool QVL::OAuthCB(QVL*, const Veltan::URI&, std::string&, TokenPair&, TokenPair&, unsigned) {
    return false;
}
bool QVL::OAuthMixedCB(QVL*, const Veltan::URI&, std::string&, TokenPair&, TokenPair&, unsigned) {
    return false;
}
bool QVL::OAuth2CB(QVL*, const Veltan::URI&, std::string&, unsigned) {
    return false;
}
bool QVL::OAuthRestoreCB(QVL*, const Veltan::URI&, std::string&, TokenPair&, TokenPair&, unsigned) {
    return false;
}
bool QVL::OAuthMixedRestoreCB(QVL*, const Veltan::URI&, std::string&, TokenPair&, TokenPair&,
                              unsigned) {
    return false;
}
bool QVL::OAuth2RestoreCB(QVL*, const Veltan::URI&, std::string&, unsigned) {
    return false;
}

Veltan::HTTP::OAuth::CredentialsCallback QVL::BindOAuth(QVL* self,
                                                        bool (*cb)(QVL*, const Veltan::URI&,
                                                                   std::string&, TokenPair&,
                                                                   TokenPair&, unsigned)) {
    return [self, cb](const Veltan::URI& uri, std::shared_ptr<Veltan::HTTP::ClientRequest>,
                      std::string& method, TokenPair& consumer, TokenPair& token, std::string&,
                      unsigned attempt) { return cb(self, uri, method, consumer, token, attempt); };
}

std::function<bool(const Veltan::URI&, std::shared_ptr<Veltan::HTTP::ClientRequest>, std::string&,
                   unsigned)>
QVL::BindOAuth2(QVL* self, bool (*cb)(QVL*, const Veltan::URI&, std::string&, unsigned)) {
    return
        [self, cb](const Veltan::URI& uri, std::shared_ptr<Veltan::HTTP::ClientRequest>,
                   std::string& token, unsigned attempt) { return cb(self, uri, token, attempt); };
}

int QVL::GetConfig(const wxString&, const wxString&, const wxString&, const wxString&,
                   Veltan::Stream::ptr, std::uint64_t*, bool*, wxString*, wxString*, wxString*,
                   std::uint64_t*, wxString*, wxString*, wxString*, int*, wxString*, wxDateTime*,
                   SeedStatusMap*, wxDateTime*, wxDateTime*, int*, int*, int*, int*,
                   ResellerBrandingInfo*, wxString*, bool*) {
    return NotAvailableYet("QVL::GetConfig");
}
int QVL::GetEncryptionKeys(EscrowedKeyMap&, bool, std::int64_t) {
    return NotAvailableYet("QVL::GetEncryptionKeys");
}
wxString QVL::DownloadClientVersion(const wxString&, const wxString&, bool) {
    NotAvailableYet("QVL::DownloadClientVersion");
    return wxString();
}
bool QVL::ApplyResellerBranding(const ResellerBrandingInfo&) {
    NotAvailableYet("QVL::ApplyResellerBranding");
    return false;
}
wxString QVL::DownloadResellerBrandingLogo(const wxString&) {
    NotAvailableYet("QVL::DownloadResellerBrandingLogo");
    return wxString();
}
int QVL::BandwidthTest(const void*, brelloc::pipe::ThreadSafePipeMessageQueue*) {
    return NotAvailableYet("QVL::BandwidthTest");
}
int QVL::SetSeedStatus(std::int64_t, const wxString&, const Cobrin::QVL::SeedInfo&) {
    return NotAvailableYet("QVL::SetSeedStatus");
}
int QVL::GetSeedStatus(std::int64_t, const wxString&, Cobrin::QVL::SeedInfo&) {
    return NotAvailableYet("QVL::GetSeedStatus");
}
DataSeedConfig QVL::GetDataSeedConfig() {
    NotAvailableYet("QVL::GetDataSeedConfig");
    return DataSeedConfig();
}
void QVL::LogTransfers(const std::list<std::shared_ptr<HistoryEntry>>&, const wxString&,
                       ReportedTransfers&) {
    NotAvailableYet("QVL::LogTransfers");
}
int QVL::GetAuthToken(const wxString&, const wxMemoryBuffer&, TokenPair&, bool) {
    return NotAvailableYet("QVL::GetAuthToken");
}
int QVL::GetRestoreToken(const wxString&, const wxMemoryBuffer&, TokenPair&) {
    return NotAvailableYet("QVL::GetRestoreToken");
}
int QVL::GetAuthType(const wxString&, Cobrin::SSO::AuthType&, bool, bool) {
    return NotAvailableYet("QVL::GetAuthType");
}
int QVL::GetNetworkCredToken(const wxString&, wxString&, const wxString&, TokenPair&, std::int64_t&,
                             int, const wxString&) {
    return NotAvailableYet("QVL::GetNetworkCredToken");
}
int QVL::GetNetworkCredRestoreToken(const wxString&, wxString&, const wxString&, TokenPair&,
                                    std::int64_t&, int, const wxString&) {
    return NotAvailableYet("QVL::GetNetworkCredRestoreToken");
}
void QVL::GetAuthTypeAndToken(const wxString&, TokenPair& pair, bool) {
    pair = TokenPair();
    throw BrellocException(
        static_cast<BrellocErrorCode>(NotAvailableYet("QVL::GetAuthTypeAndToken")));
}
bool QVL::GetSaml(const wxString&, const wxString&) {
    return false;
}
void QVL::FindSamlProxies(const wxString&) {
    m_samlProxies.clear();
}
int QVL::GetAuthorizationCode(std::map<std::int64_t, std::pair<wxString, wxString>>&,
                              const wxString&, const wxMemoryBuffer&, const wxString&, wxString&) {
    return NotAvailableYet("QVL::GetAuthorizationCode");
}
int QVL::ActivateDevice(const wxString&, const wxString&, const wxString&, const wxString&,
                        const wxString&, const wxString&, const wxString&, wxString&) {
    return NotAvailableYet("QVL::ActivateDevice");
}
int QVL::GetUserResources(const wxString&, Cobrin::QVL::UserResources&) {
    return NotAvailableYet("QVL::GetUserResources");
}
TokenPair& QVL::CurrentNetworkCredToken() {
    return m_signOnInProgress ? m_signOnToken : m_networkCredAccessToken;
}
int QVL::NetworkCredTokenRequest(bool, const wxString&, wxString&, const wxString&, TokenPair&,
                                 std::int64_t&, int, const wxString&) {
    return EC_FAILED;
}
