// Cobrin::QVL: the calls of the account web service, one free function per call, and what they
// share. Every call takes the request broker it issues through and the service's base URI
// (whose path the call replaces), sends one request and returns its result or throws. The
// functions keep nothing between calls and run on the caller's fiber; calls may run at once on
// several fibers, sharing only the broker.
//
// Answers are read whole, up to kMaxAnswerBytes (answer.h); a longer or cut answer fails rather
// than being taken in part. Text-line answers accept CRLF as well as LF line ends.
//
// Failures: QVLException (the service answered with an error text), InvalidJsonException (a
// required JSON member is absent), QvlParseException (a JSON answer that is not complete and
// valid JSON), HTTP::InvalidResponseException (an unexpected status or an unusable answer),
// boost::bad_get (a JSON value of another kind), boost::bad_lexical_cast (a count that is not
// a number), and whatever the broker, the connection and the streams throw, unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "veltan/exception.h"
#include "veltan/http/broker.h"
#include "veltan/json.h"
#include "veltan/streams/stream.h"
#include "veltan/uri.h"

namespace Cobrin {
namespace QVL {

using Veltan::URI;
using Broker = std::shared_ptr<Veltan::HTTP::RequestBroker>;
using ParameterMap = std::map<std::string, std::string>;

// ---- exceptions ------------------------------------------------------------------------------

}  // namespace QVL

// The base of the clients' failures that carry a text.
class MessageException : public virtual Veltan::Exception {
public:
    explicit MessageException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

namespace QVL {

struct QVLException : MessageException {
    using MessageException::MessageException;
};

struct InvalidJsonException : MessageException {
    using MessageException::MessageException;
};

struct QvlParseException : virtual Veltan::Exception {};

}  // namespace QVL

namespace SSO {

// A failure of the sign-on calls; also raised by QVL::getAccessToken for an OAuth error answer.
struct SSOException : MessageException {
    using MessageException::MessageException;
};

}  // namespace SSO

namespace QVL {

// ---- frame -----------------------------------------------------------------------------------

// Member accessors: an absent member is the empty text or the default when `optional`, else
// InvalidJsonException "missing 'name' in JSON message"; a null member is the same as absent
// and optional; another kind throws boost::bad_get. GetJSONInt keeps the low 32 bits.
std::string GetJSONString(Veltan::JSON::Object object, const std::string& name, bool optional);
std::int32_t GetJSONInt(Veltan::JSON::Object object, const std::string& name, bool optional,
                        std::int32_t defaultValue);
std::int64_t GetJSONLongLong(Veltan::JSON::Object object, const std::string& name, bool optional,
                             std::int64_t defaultValue);

// The lower-case hex SHA-1 of the user name, or of "partner user" when the partner id is not -1:
// the user name the service knows an account by.
std::string hashedUserName(const std::string& userName, std::int32_t partnerId);

// An authentication broker over `parent` that answers the service's challenges once per request
// with Basic credentials (the hashed user name and the password), except on the calls that go
// without credentials, and never over plain http. The broker keeps its own copies.
Broker createBasicAuthBroker(const std::string& userName, std::int32_t partnerId,
                             const std::string& password, Broker parent);
bool getBasicCredentials(const URI& uri, std::string& scheme, std::string& user,
                         std::string& password, std::uint32_t attempt, const std::string& boundUser,
                         const std::string& boundPassword);

// ---- machine, encryption and configuration ---------------------------------------------------

enum EncryptionType : std::uint32_t {
    ENCRYPTION_DEFAULT = 0,
    ENCRYPTION_BLOWFISH = 1,
    ENCRYPTION_AES = 17,
};
// The encryption of a machine that has none chosen yet.
constexpr std::uint32_t kEncryptionNotSet = 0x40000000;

struct MachineInfo {
    std::uint64_t quota = 0;
    std::uint64_t spaceUsed = 0;
    std::uint32_t encryption = kEncryptionNotSet;
    std::string encryptionKeyHash;
};

struct ConfigDetails {
    std::int32_t rootAdminId = -1;
    std::string site;
    std::string dataRedirect;
    std::string updateUrl;
    std::string updateHash;
    std::string updateCommand;
    std::string updateManualVersion;
    std::string updateManualUrl;
    std::string updateManualHash;
    std::string updateManualCommand;
    std::string seedStatuses;
    std::string paramsChecksum;
    std::string websharingUrl;
    std::string rebaseFilesPatchedBefore;
    std::string lastModified;
    std::string accountExpirationDate;
    std::string changeAccountAfter;
    std::string externalIdPartner;
    std::string externalIdUserGroup;
    std::string externalIdUser;
    std::string externalIdMachine;
    std::string latestClientVersion;
    std::int64_t machineId = -1;
    bool updateRequired = false;
    bool resellerBranding = false;
    bool ingredientRequired = false;
    bool creditCardFailed = false;
    std::string resellerBrandingUrl;
    std::string resellerBrandingModifiedTime;
    std::int32_t changeWarningDays = -1;
    std::int32_t changeInfoDays = -1;
    std::int32_t accountPlanPeriod = 12;
    std::int32_t dataRetention = 30;
    std::int32_t renewalType = 0;
    bool dataSeed = false;
};

// Name -> (label, key bytes), ordered by name.
using EncryptionKeys = std::map<std::string, std::pair<std::string, std::string>>;

// `keyHash` is raw bytes, sent as hex. Fails with InvalidResponseException "Invalid quota: v",
// "Missing quota", "Missing encryption", or "Unknown encryption: v" when the last encryption
// line holds a value this client does not know; `info` keeps what was read before.
void machineGetInfo(Broker broker, const URI& base, const std::string& machineId,
                    const std::string& alias, const std::string& sid, const std::string& mac,
                    const std::string& region, const std::string& country,
                    const std::string& keyHash, MachineInfo& info);
// Sends the key (raw bytes) base64-encoded in "X-Encryption-Key" when it is not empty. A type
// other than the three known throws std::invalid_argument before anything is sent.
void setEncryption(Broker broker, const URI& base, const std::string& machineId,
                   EncryptionType type, const std::string& keyHash, const std::string& key);
// GET (or HEAD without `wantBody`); fills `details` from the answer's headers and returns the
// body stream for the caller to read (empty for HEAD).
Veltan::Stream::ptr getConfig(Broker broker, const URI& base, const std::string& userName,
                              std::int32_t partnerId, const std::string& codeName,
                              const std::string& machineId, const std::string& version,
                              const std::string& region, const std::string& country,
                              const ParameterMap& extra, bool wantBody, ConfigDetails& details);
void ParseConfigHeader(const Veltan::HTTP::StringMap& headers, ConfigDetails& details);
EncryptionKeys getEncryptionKeys(Broker broker, const URI& base, const std::string& codeName,
                                 const std::string& version);

// ---- login link, machines, transfers and seeding ----------------------------------------------

struct MachineDefinition {
    std::string machineId;
    std::string alias;
    std::string info;
    bool flag = false;
};
struct MachineDefinitionByAlias {
    bool operator()(const MachineDefinition& a, const MachineDefinition& b) const {
        return a.alias < b.alias;
    }
};
using MachineDefinitions = std::multiset<MachineDefinition, MachineDefinitionByAlias>;

enum SeedStatus : std::uint32_t {
    SEED_SEEDING = 1,
    SEED_SEED_COMPLETE = 2,
    SEED_SEED_ERROR = 3,
    SEED_LOADING = 4,
    SEED_LOAD_COMPLETE = 5,
    SEED_LOAD_ERROR = 6,
    SEED_CANCELLED = 7,
};
std::string seedStatusName(std::uint32_t status);
// 0 for a name that is not one of the seven (exact case).
SeedStatus parseSeedStatus(const std::string& name);

// -1 and empty mean "not set"; `seedComplete` 0 is false, any other set value true.
struct SeedInfo {
    explicit SeedInfo(SeedStatus status = SeedStatus(0)) : status(status) {}
    SeedStatus status;
    std::string encryptionKey;
    std::int64_t totalFiles = -1;
    std::int64_t totalBytes = -1;
    std::int32_t seedComplete = -1;
    std::int64_t totalFilesLoaded = -1;
    std::int64_t totalBytesLoaded = -1;
    std::int64_t totalFilesSeeded = -1;
    std::int64_t totalBytesSeeded = -1;
    std::string physicalDeviceId;
};

struct SeedNASAttr {
    std::int32_t source = 0;
    std::string path;
    std::string username;
    std::string password;
    std::int64_t threshold = -1;
};

std::string requestLoginToken(Broker broker, const URI& base, const std::string& codeName,
                              const std::string& version);
void replaceMachine(Broker broker, const URI& base, const std::string& machineId,
                    const std::string& alias, const std::string& sid, const std::string& mac,
                    const std::string& replacedMachineId, const std::string& version,
                    const ParameterMap& extra);
MachineDefinitions getMachines(Broker broker, const URI& base, const std::string& machineId,
                               const std::string& alias, const std::string& sid,
                               const std::string& mac);
void logTransfers(Broker broker, const URI& base, const std::string& codeName,
                  const std::string& machineId, const std::string& version,
                  const ParameterMap& first, const ParameterMap& second);
void setSeedStatus(Broker broker, const URI& base, std::int64_t machineId,
                   const std::string& seedId, const SeedInfo& info);
SeedInfo getSeedStatus(Broker broker, const URI& base, std::int64_t machineId,
                       const std::string& seedId);

using ItemHandler =
    std::function<void(const Veltan::JSON::Object* data, const Veltan::JSON::Object* meta)>;
// Runs `handler` over the items of a paged answer whose "link" is `linkFilter`; QVLException
// for an answer of another shape.
void parseJSONResponse(const Veltan::JSON::Object* root, const ItemHandler& handler,
                       const std::string& linkFilter);
void addSeedNASAttr(const Veltan::JSON::Object* data, const Veltan::JSON::Object* meta,
                    std::list<SeedNASAttr>& list);
std::list<SeedNASAttr> getDataSeedConfig(Broker broker, const URI& base,
                                         std::int64_t destinationId);

// ---- OAuth 2.0 sign-in and devices -----------------------------------------------------------

struct PartnerDefinition {
    std::int64_t partner_id = 0;
    std::string partner_name;
    std::string name;
};
struct PartnerDefinitionById {
    bool operator()(const PartnerDefinition& a, const PartnerDefinition& b) const {
        return a.partner_id < b.partner_id;
    }
};
using PartnerDefinitions = std::set<PartnerDefinition, PartnerDefinitionById>;

struct UserDevice {
    std::int32_t kind = 0;  // 0: backup device, 1: sync-folder device
    std::int32_t id = 0;
    std::string device_hash;
    std::string alias;
};
struct UserResources {
    std::int64_t total_storage = 0;
    std::list<UserDevice> devices;
};

// True with `code` filled, or false with the partners the user belongs to added (409).
bool getAuthorizationCode(Broker broker, const URI& base, const std::string& user,
                          const std::string& password, const std::string& clientId,
                          const std::string& partnerId, PartnerDefinitions& partners,
                          std::string& code);
std::string getAccessToken(Broker broker, const URI& base, const std::string& user,
                           const std::string& password, const std::string& code);
void activateDevice(Broker broker, const URI& base, const std::string& deviceHash,
                    const std::string& alias, const std::string& codename,
                    const std::string& sidHash, const std::string& macHash,
                    const std::string& region, const std::string& country,
                    const std::string& deviceKind = {});
UserResources getUserResources(Broker broker, const URI& base);
UserResources parseUserResources(const std::string& answer);

}  // namespace QVL
}  // namespace Cobrin
