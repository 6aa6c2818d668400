/*
 * Client calls to an HTTP service, each built the same way: a base URI gets a fixed path and a
 * query or form, the broker sends it, the status is checked, and the answer is turned into plain
 * structures. Answers come as separator-delimited text lines, response headers or JSON, and
 * failures leave as exceptions rather than return codes. Credentials are mostly the broker's
 * business: wrap one with createBasicAuthBroker and pass it to the calls. The OAuth calls instead
 * put user and password on the request themselves, and the code from getAuthorizationCode is what
 * getAccessToken exchanges for a token.
 */
#include "cobrin/account/qvl.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "cobrin/account/answer.h"
#include "veltan/http/auth.h"
#include "veltan/http/client.h"
#include "veltan/log.h"
#include "veltan/string.h"

namespace Cobrin {
namespace QVL {

using namespace Veltan;
using namespace Veltan::HTTP;
using SSO::SSOException;

namespace {

// The function-local static defers the lookup to the first use and does it once; later calls
// return the same logger.
Logger::ptr qvlLog() {
    static Logger::ptr log = lookupLogger("cobrin:qvl");
    return log;
}

Request newRequest(const URI& base, const std::string& path, const std::string& method = GET) {
    Request head;
    head.requestLine.method = method;
    head.requestLine.uri = base;
    head.requestLine.uri.path = path;
    return head;
}

// An empty value means "not given", so the parameter is left out entirely instead of being sent as
// "name=". Use a plain emplace where the parameter must be present even when empty.
void addIfSet(URI::QueryString& query, const char* name, const std::string& value) {
    if (!value.empty()) {
        query.emplace(name, value);
    }
}

// The four parameters by which the service knows this machine.
void addMachine(URI::QueryString& query, const std::string& machineId, const std::string& alias,
                const std::string& sid, const std::string& mac) {
    query.emplace("machineid", machineId);
    query.emplace("alias", alias);
    query.emplace("sid", sid);
    query.emplace("mac", mac);
}

void addAll(URI::QueryString& query, const ParameterMap& extra) {
    for (const auto& [name, value] : extra) {
        query.emplace(name, value);
    }
}

void multiDataCenter(Request& head) {
    head.entity.extension["X-Multi-DC"] = "1";
}

std::shared_ptr<ClientRequest> issue(const Broker& broker, Request& head,
                                     const BodyCallback& body = {}) {
    return broker->request(head, false, body);
}

std::int32_t statusOf(const std::shared_ptr<ClientRequest>& request) {
    return request->response().status.status;
}

// Exactly 200 passes; other success codes such as 204 throw as well. Calls that give meaning to
// other statuses must look at statusOf themselves instead of calling this.
void expectOk(const std::shared_ptr<ClientRequest>& request) {
    if (statusOf(request) != 200) {
        VELTAN_THROW(InvalidResponseException(request));
    }
}

// The answer text once the service has not answered with an error text.
std::string shortAnswer(const std::shared_ptr<ClientRequest>& request) {
    std::string text = readAnswer(request);
    if (startsWithError(text)) {
        VELTAN_THROW(QVLException(text));
    }
    return text;
}

// GET with the query and headers of `head`, a 200 answer, and its checked short answer.
std::string shortCall(const Broker& broker, Request& head) {
    auto request = issue(broker, head);
    // The status is checked before the text is read, so a non-200 answer surfaces as
    // InvalidResponseException carrying the request, while an error text under a 200 surfaces as
    // QVLException.
    expectOk(request);
    return shortAnswer(request);
}

// A JSON answer must be whole: a cut one is not read as far as it goes.
JSON::Value parseJson(const std::string& text) {
    JSON::Value root;
    // The parser is bound to root and fills it while running, so root must be declared first and
    // is only meaningful once both checks below have passed.
    JSON::Parser parser(root);
    parser.run(text);
    if (parser.error() || !parser.complete()) {
        VELTAN_THROW(QvlParseException());
    }
    return root;
}

// Lines of a text answer, without their line ends; CRLF ends a line like LF.
std::vector<std::string> answerLines(const std::string& text) {
    std::vector<std::string> lines = split(text, '\n');
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    }
    return lines;
}

// Splits a "key<separator>value" line at the first separator; false when there is none.
bool splitPair(const std::string& line, char separator, std::string& key, std::string& value) {
    // Only the first separator counts, so the value may contain more of them: "a:b:c" at ':' gives
    // key "a" and value "b:c". When there is no separator, key and value keep their former
    // contents, so they must not be used after a false result.
    std::size_t at = line.find(separator);
    if (at == std::string::npos) {
        return false;
    }
    key = line.substr(0, at);
    value = line.substr(at + 1);
    return true;
}

// Takes the leading digits and ignores the rest: "12abc" gives 12, while "abc" and an empty text
// give 0. It never reports an error, so use it only where a malformed number may pass as 0.
std::int64_t lenientDecimal(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

// Returns a pointer into the object, valid only while that object lives and is not changed. Null
// means the name is absent; a member holding JSON null still gives a non-null pointer, which is
// why getJSON tests for both.
const JSON::Value* member(const JSON::Object& object, const std::string& name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

// Relies on null being the first alternative of the JSON variant; reordering the alternatives
// would break this test without a compile error.
bool isNull(const JSON::Value& value) {
    return value.which() == 0;
}

// The optional flag governs only a missing name: missing and required throws, missing and optional
// gives the default. An explicit null gives the default even for a required name. A value of
// another type makes boost::get throw bad_get, so it is not converted.
template <class T>
T getJSON(const JSON::Object& object, const std::string& name, bool optional, T defaultValue) {
    const JSON::Value* value = member(object, name);
    if (!value) {
        if (!optional) {
            VELTAN_THROW(InvalidJsonException("missing '" + name + "' in JSON message"));
        }
        return defaultValue;
    }
    if (isNull(*value)) {
        return defaultValue;
    }
    return boost::get<T>(*value);
}

}  // namespace

// ---- frame -----------------------------------------------------------------------------------

std::string GetJSONString(JSON::Object object, const std::string& name, bool optional) {
    // Absent (when optional), null and "" all come back as an empty string; callers that need to
    // tell them apart must look the member up themselves.
    return getJSON<std::string>(object, name, optional, std::string());
}

// JSON integers are held as 64 bits, so the value is fetched as std::int64_t and narrowed
// afterwards; asking the variant for a 32-bit type would not match what it stores.
std::int32_t GetJSONInt(JSON::Object object, const std::string& name, bool optional,
                        std::int32_t defaultValue) {
    return static_cast<std::int32_t>(getJSON<std::int64_t>(object, name, optional, defaultValue));
}

std::int64_t GetJSONLongLong(JSON::Object object, const std::string& name, bool optional,
                             std::int64_t defaultValue) {
    return getJSON<std::int64_t>(object, name, optional, defaultValue);
}

// A partnerId of -1 stands for "no partner" and hashes the bare name. Otherwise the id and one
// space come first, so partner 5 and user "bob" hash the text "5 bob", and the same name under two
// partners yields different hashes. The text must stay exact to the byte, since any change gives
// another hash.
std::string hashedUserName(const std::string& userName, std::int32_t partnerId) {
    if (partnerId == -1) {
        return sha1Hex(userName);
    }
    return sha1Hex(std::to_string(partnerId) + " " + userName);
}

bool getBasicCredentials(const URI& uri, std::string& scheme, std::string& user,
                         std::string& password, std::uint32_t attempt, const std::string& boundUser,
                         const std::string& boundPassword) {
    // Credentials are offered for attempt 0 only. The bound pair never changes, so offering it
    // again would just repeat the same request.
    if (attempt >= 1) {
        return false;
    }
    // These three paths are sent without credentials even over https. The whole path is compared,
    // so a longer path that merely begins with one of them still gets credentials.
    for (const char* open : {"/client/load_users", "/client/get_config", "/client/get_key"}) {
        if (uri.path == URI::Path(open)) {
            return false;
        }
    }
    // Basic credentials are readable by anyone on the path.
    if (uri.scheme() != "https") {
        return false;
    }
    scheme = "Basic";
    user = boundUser;
    password = boundPassword;
    return true;
}

Broker createBasicAuthBroker(const std::string& userName, std::int32_t partnerId,
                             const std::string& password, Broker parent) {
    std::string user = hashedUserName(userName, partnerId);
    // User and password are captured by value because the broker keeps the callback after this
    // function has returned. The name is hashed once, up front, so the callback holds only the
    // hashed form; the request and the fourth argument are not needed for the decision.
    auto callback = [user, password](const URI& uri, std::shared_ptr<ClientRequest>,
                                     std::string& scheme, std::string&, std::string& outUser,
                                     std::string& outPassword, unsigned attempt) {
        return getBasicCredentials(uri, scheme, outUser, outPassword, attempt, user, password);
    };
    return std::make_shared<AuthRequestBroker>(std::move(parent), callback);
}

// ---- machine, encryption and configuration ---------------------------------------------------

void machineGetInfo(Broker broker, const URI& base, const std::string& machineId,
                    const std::string& alias, const std::string& sid, const std::string& mac,
                    const std::string& region, const std::string& country,
                    const std::string& keyHash, MachineInfo& info) {
    // The result is cleared first so that nothing survives from an earlier call. If a check
    // further down throws, info may hold the fields read up to that point and should not be used.
    info = MachineInfo();
    Request head = newRequest(base, "/client/machine_get_info");
    URI::QueryString query;
    addMachine(query, machineId, alias, sid, mac);
    addIfSet(query, "region", region);
    addIfSet(query, "country", country);
    addIfSet(query, "key_hash", hexstringFromData(keyHash));
    head.requestLine.uri.setQueryString(query);
    multiDataCenter(head);
    auto request = issue(broker, head);
    expectOk(request);
    std::string text = shortAnswer(request);

    // The answer may give the encryption as a number or as a word, and both map to the same
    // constants: "17" and "aes" both give ENCRYPTION_AES. The match is exact, including case and
    // spaces. "NOT SET" is a known value too, so it passes the check at the end.
    static const std::map<std::string, std::uint32_t> encryptions = {
        {"NOT SET", kEncryptionNotSet},  {"0", ENCRYPTION_DEFAULT},
        {"1", ENCRYPTION_BLOWFISH},      {"17", ENCRYPTION_AES},
        {"default", ENCRYPTION_DEFAULT}, {"blowfish", ENCRYPTION_BLOWFISH},
        {"aes", ENCRYPTION_AES}};
    bool quotaSeen = false;
    bool encryptionSeen = false;
    std::string unknownEncryption;
    std::string key;
    std::string value;
    for (const std::string& line : split(text, "\r\n")) {
        if (!splitPair(line, ':', key, value)) {
            continue;
        }
        if (key == "encryption") {
            auto it = encryptions.find(value);
            // Assigned rather than only set to true, so the last encryption line decides: a known
            // value followed by an unknown one ends in the error below.
            encryptionSeen = it != encryptions.end();
            if (encryptionSeen) {
                info.encryption = it->second;
            } else {
                unknownEncryption = value;
            }
        } else if (key == "quota") {
            char* end = nullptr;
            info.quota = std::strtoull(value.c_str(), &end, 10);
            // The number must take up the whole value: "100" passes, while "100MB" stops at the
            // 'M' and throws. The quota is checked this strictly because it is mandatory;
            // user_spaceused below simply takes the leading digits.
            if (end != value.c_str() + value.size()) {
                VELTAN_THROW(InvalidResponseException("Invalid quota: " + value, request));
            }
            quotaSeen = true;
        } else if (key == "user_spaceused") {
            info.spaceUsed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "encryption_key_hash") {
            info.encryptionKeyHash = value;
        }
    }
    // The order of the lines is free, so the mandatory ones can be checked only after the whole
    // answer has been read. Unknown keys were passed over silently, which lets the service add new
    // ones.
    if (!quotaSeen) {
        VELTAN_THROW(InvalidResponseException("Missing quota", request));
    }
    if (!encryptionSeen) {
        // Naming the value tells an encryption this client does not know from a missing line.
        VELTAN_THROW(InvalidResponseException(unknownEncryption.empty()
                                                  ? "Missing encryption"
                                                  : "Unknown encryption: " + unknownEncryption,
                                              request));
    }
}

void setEncryption(Broker broker, const URI& base, const std::string& machineId,
                   EncryptionType type, const std::string& keyHash, const std::string& key) {
    // The word stays null for a type without a case, including kEncryptionNotSet, which can be
    // read from the service but not set. The check after the switch then throws before any request
    // is sent.
    const char* word = nullptr;
    switch (type) {
        case ENCRYPTION_DEFAULT:
            word = "default";
            break;
        case ENCRYPTION_BLOWFISH:
            word = "blowfish";
            break;
        case ENCRYPTION_AES:
            word = "aes";
            break;
    }
    if (!word) {
        VELTAN_THROW(std::invalid_argument("encryption type " + std::to_string(type)));
    }
    Request head = newRequest(base, "/client/machine_set_encryption");
    URI::QueryString query;
    query.emplace("machineid", machineId);
    query.emplace("encryption", word);
    addIfSet(query, "key_hash", hexstringFromData(keyHash));
    head.requestLine.uri.setQueryString(query);
    // The key travels base64-encoded in a header, because a header value cannot carry arbitrary
    // bytes, and it stays out of the query string. Without a key the header is omitted.
    if (!key.empty()) {
        head.entity.extension["X-Encryption-Key"] = base64encode(key);
    }
    // The answer text is of no interest, but the call still throws on a non-200 status or an error
    // text; returning normally is the only sign of success.
    shortCall(broker, head);
}

Stream::ptr getConfig(Broker broker, const URI& base, const std::string& userName,
                      std::int32_t partnerId, const std::string& codeName,
                      const std::string& machineId, const std::string& version,
                      const std::string& region, const std::string& country,
                      const ParameterMap& extra, bool wantBody, ConfigDetails& details) {
    // HEAD asks for the same headers without the body. Everything in details comes from headers,
    // so it is filled the same way for either method.
    Request head = newRequest(base, "/client/get_config", wantBody ? GET : HEAD);
    URI::QueryString query;
    query.emplace("codename", codeName);
    // The test is on the plain name: the hash of an empty name is itself not empty, so addIfSet on
    // the hash would send a user that was never given.
    if (!userName.empty()) {
        query.emplace("user", hashedUserName(userName, partnerId));
    }
    addIfSet(query, "machineid", machineId);
    addIfSet(query, "ver", version);
    addIfSet(query, "region", region);
    addIfSet(query, "country", country);
    addAll(query, extra);
    head.requestLine.uri.setQueryString(query);
    multiDataCenter(head);
    auto request = issue(broker, head);
    expectOk(request);
    const EntityHeaders& entity = request->response().entity;
    ParseConfigHeader(entity.extension, details);
    // The HTTP layer keeps Last-Modified in its typed field rather than among the extensions.
    if (!entity.lastModified.is_not_a_date_time()) {
        details.lastModified = formatDate(entity.lastModified);
    }
    // The body is handed over unread as a stream, and it is null when wantBody is false, so
    // callers must test what they asked for before reading.
    return wantBody ? request->responseStream() : Stream::ptr();
}

void ParseConfigHeader(const StringMap& headers, ConfigDetails& details) {
    auto header = [&headers](const char* name) -> const std::string* {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    };
    // The service can report an error in this header under a 200 status. The check comes before
    // the first assignment, so details is unchanged when it throws.
    if (const std::string* response = header("QVL-Response");
        response && startsWithError(*response)) {
        VELTAN_THROW(QVLException(*response));
    }
    auto text = [&](const char* name) {
        const std::string* value = header(name);
        return value ? *value : std::string();
    };
    // The default applies only to an absent header. One that is present but empty or not a number
    // reads as 0: without X-Data-Retention the result is 30, with an empty one it is 0.
    auto number = [&](const char* name, std::int64_t defaultValue) {
        const std::string* value = header(name);
        return value ? lenientDecimal(*value) : defaultValue;
    };
    // Only the exact text "1" is true; "true", "0" and an absent header are all false.
    auto flag = [&](const char* name) {
        const std::string* value = header(name);
        return value && *value == "1";
    };
    // From here each listed field is assigned whether or not its header came, so a details object
    // used for an earlier answer keeps no stale value in them.
    ConfigDetails& d = details;
    d.rootAdminId = static_cast<std::int32_t>(number("Root-Admin-ID", -1));
    d.site = text("Site");
    d.dataRedirect = text("X-Data-Redirect2");
    d.updateUrl = text("Update-URL");
    d.updateHash = text("Update-Hash");
    d.updateCommand = text("Update-Command");
    d.updateManualVersion = text("Update-Manual-Version");
    d.updateManualUrl = text("Update-Manual-URL");
    d.updateManualHash = text("Update-Manual-Hash");
    d.updateManualCommand = text("Update-Manual-Command");
    d.seedStatuses = text("X-Seed-Statuses");
    d.paramsChecksum = text("Params-Checksum");
    d.websharingUrl = text("X-Websharing-URL");
    d.rebaseFilesPatchedBefore = text("X-Rebase-Files-Patched-Before");
    d.lastModified = text("Last-Modified");
    d.accountExpirationDate = text("X-Account-Expiration-Date");
    d.changeAccountAfter = text("X-Change-Account-After");
    d.externalIdPartner = text("X-ExternalID-Partner");
    d.externalIdUserGroup = text("X-ExternalID-User-Group");
    d.externalIdUser = text("X-ExternalID-User");
    d.externalIdMachine = text("X-ExternalID-Machine");
    d.latestClientVersion = text("Latest-Client-Version");
    d.machineId = number("X-MachineID", -1);
    d.updateRequired = flag("Update-Required");
    d.resellerBranding = flag("X-Reseller-Branding");
    d.ingredientRequired = flag("X-Ingredient-Required");
    d.creditCardFailed = flag("X-Credit-Card-Failed");
    d.resellerBrandingUrl = text("X-Reseller-Branding-Win-URL");
    d.resellerBrandingModifiedTime = text("X-Reseller-Branding-Modified-Time");
    d.changeWarningDays = static_cast<std::int32_t>(number("X-Change-Warning-Days", -1));
    d.changeInfoDays = static_cast<std::int32_t>(number("X-Change-Info-Days", -1));
    d.accountPlanPeriod = static_cast<std::int32_t>(number("X-Account-Plan-Period", 12));
    d.dataRetention = static_cast<std::int32_t>(number("X-Data-Retention", 30));
    d.renewalType = static_cast<std::int32_t>(number("X-Renewal-Type", 0));
    d.dataSeed = flag("X-Data-Seed");
    // A URL header that is present but empty switches branding off even if X-Reseller-Branding was
    // "1"; an absent URL header leaves the flag alone. This must stay after the flag has been
    // assigned.
    if (const std::string* url = header("X-Reseller-Branding-Win-URL"); url && url->empty()) {
        d.resellerBranding = false;
    }
}

EncryptionKeys getEncryptionKeys(Broker broker, const URI& base, const std::string& codeName,
                                 const std::string& version) {
    Request head = newRequest(base, "/client/get_encryption_keys");
    URI::QueryString query;
    query.emplace("codename", codeName);
    addIfSet(query, "ver", version);
    head.requestLine.uri.setQueryString(query);
    std::string text = shortCall(broker, head);
    EncryptionKeys keys;
    // Each line has three comma-separated fields: the map key, a text kept as is, and the key in
    // base64. "a,b,YWJj" therefore becomes keys["a"] = {"b", "abc"}. Short lines are skipped, and
    // a repeated first field replaces the earlier entry.
    for (const std::string& line : split(text, "\r\n")) {
        std::vector<std::string> fields = split(line, ',', 3);
        if (fields.size() < 3) {
            continue;
        }
        std::string key = base64decode(fields[2]);
        // A third field that decodes to nothing drops the whole line, so no entry in the result
        // has an empty key.
        if (key.empty()) {
            continue;
        }
        keys[fields[0]] = {fields[1], key};
    }
    return keys;
}

// ---- login link, machines, transfers and seeding ----------------------------------------------

namespace {
// The position carries the meaning: the status number is the index plus one. Reordering or
// inserting names changes what is sent and read, and the bound 7 in both functions below must
// match the length.
const char* const kSeedStatusNames[] = {"seeding",       "seed_complete", "seed_error", "loading",
                                        "load_complete", "load_error",    "cancelled"};
}

// 1 gives "seeding" and 7 gives "cancelled". 0 and numbers above 7 give "invalid", which keeps the
// index inside the table.
std::string seedStatusName(std::uint32_t status) {
    if (status >= 1 && status <= 7) {
        return kSeedStatusNames[status - 1];
    }
    return "invalid";
}

// The inverse of seedStatusName: "loading" is at index 3 and gives 4. An unknown name gives 0
// instead of an error, and since "invalid" is not in the table it also comes back as 0.
SeedStatus parseSeedStatus(const std::string& name) {
    for (std::uint32_t i = 0; i < 7; ++i) {
        if (name == kSeedStatusNames[i]) {
            return SeedStatus(i + 1);
        }
    }
    return SeedStatus(0);
}

std::string requestLoginToken(Broker broker, const URI& base, const std::string& codeName,
                              const std::string& version) {
    Request head = newRequest(base, "/client/get_login_href");
    URI::QueryString query;
    query.emplace("codename", codeName);
    addIfSet(query, "ver", version);
    head.requestLine.uri.setQueryString(query);
    // The answer text is itself the result; nothing is parsed out of it beyond the error check.
    return shortCall(broker, head);
}

void replaceMachine(Broker broker, const URI& base, const std::string& machineId,
                    const std::string& alias, const std::string& sid, const std::string& mac,
                    const std::string& replacedMachineId, const std::string& version,
                    const ParameterMap& extra) {
    Request head = newRequest(base, "/client/replace_machine");
    URI::QueryString query;
    // The four machine parameters describe the machine that takes over; the one being replaced is
    // named only by replace_machineid.
    addMachine(query, machineId, alias, sid, mac);
    query.emplace("replace_machineid", replacedMachineId);
    addIfSet(query, "ver", version);
    addAll(query, extra);
    head.requestLine.uri.setQueryString(query);
    shortCall(broker, head);
}

MachineDefinitions getMachines(Broker broker, const URI& base, const std::string& machineId,
                               const std::string& alias, const std::string& sid,
                               const std::string& mac) {
    Request head = newRequest(base, "/client/get_machines");
    URI::QueryString query;
    addMachine(query, machineId, alias, sid, mac);
    head.requestLine.uri.setQueryString(query);
    std::string text = shortCall(broker, head);
    MachineDefinitions machines;
    for (const std::string& line : answerLines(text)) {
        std::vector<std::string> fields = split(line, ',', 4);
        // Lines with fewer than four fields are skipped, which also disposes of blank lines. The
        // last field is true only for exactly "1", so it matters that answerLines has removed the
        // '\r': "1\r" would read as false.
        if (fields.size() < 4) {
            continue;
        }
        machines.insert(MachineDefinition{fields[0], fields[1], fields[2], fields[3] == "1"});
    }
    return machines;
}

void logTransfers(Broker broker, const URI& base, const std::string& codeName,
                  const std::string& machineId, const std::string& version,
                  const ParameterMap& first, const ParameterMap& second) {
    Request head = newRequest(base, "/client/log_transfer");
    URI::QueryString query;
    query.emplace("codename", codeName);
    query.emplace("machineid", machineId);
    addIfSet(query, "ver", version);
    // Both maps go into the same query without a prefix, so the request does not show which map a
    // name came from.
    addAll(query, first);
    addAll(query, second);
    head.requestLine.uri.setQueryString(query);
    shortCall(broker, head);
}

void setSeedStatus(Broker broker, const URI& base, std::int64_t machineId,
                   const std::string& seedId, const SeedInfo& info) {
    Request head = newRequest(base, "/client/set_seed_status");
    URI::QueryString query;
    query.emplace("seed_id", seedId);
    query.emplace("machine_id", std::to_string(machineId));
    // The status is sent by name, not number; a status outside 1 to 7 goes out as "invalid".
    query.emplace("status", seedStatusName(info.status));
    if (!info.encryptionKey.empty()) {
        query.emplace("encryption_key", base64encode(info.encryptionKey));
    }
    // -1 means "unknown" and leaves the parameter out, so 0 can be sent as a real count.
    auto count = [&query](const char* name, std::int64_t value) {
        if (value != -1) {
            query.emplace(name, std::to_string(value));
        }
    };
    count("total_files", info.totalFiles);
    count("total_bytes", info.totalBytes);
    // Three states: -1 is not sent, 0 is sent as "false" and anything else as "true".
    // getSeedStatus reads the same two words back into 0 and 1.
    if (info.seedComplete != -1) {
        query.emplace("seed_complete", info.seedComplete != 0 ? "true" : "false");
    }
    count("total_files_loaded", info.totalFilesLoaded);
    count("total_bytes_loaded", info.totalBytesLoaded);
    count("total_files_seeded", info.totalFilesSeeded);
    count("total_bytes_seeded", info.totalBytesSeeded);
    addIfSet(query, "physical_device_id", info.physicalDeviceId);
    head.requestLine.uri.setQueryString(query);
    shortCall(broker, head);
}

SeedInfo getSeedStatus(Broker broker, const URI& base, std::int64_t machineId,
                       const std::string& seedId) {
    Request head = newRequest(base, "/client/get_seed_status");
    URI::QueryString query;
    query.emplace("seed_id", seedId);
    query.emplace("machine_id", std::to_string(machineId));
    head.requestLine.uri.setQueryString(query);
    auto request = issue(broker, head);
    expectOk(request);
    // The raw answer is taken here instead of shortAnswer because the loop below tests each line
    // for an error, not just the start of the text.
    std::string text = readAnswer(request);

    SeedInfo info;
    for (const std::string& line : answerLines(text)) {
        // The first blank line ends the answer and whatever follows is ignored. Because
        // answerLines strips the '\r', a bare CRLF line counts as blank too.
        if (line.empty()) {
            break;
        }
        // A line may carry the encryption key, so it goes through hideSecrets before it reaches
        // the log; keep that call if the logging changes.
        VELTAN_LOG_DEBUG(qvlLog()) << hideSecrets(line);
        if (line.compare(0, 5, "error") == 0) {
            VELTAN_THROW(QVLException(line));
        }
        std::string key;
        std::string value;
        // Splitting at the first '=' keeps base64 padding in the value: "encryption_key=YQ=="
        // gives the value "YQ==", which decodes to "a".
        if (!splitPair(line, '=', key, value)) {
            continue;
        }
        if (key == "status") {
            info.status = parseSeedStatus(value);
        } else if (key == "encryption_key") {
            info.encryptionKey = base64decode(value);
        } else if (key == "total_files") {
            // lexical_cast accepts nothing but a complete number: "12x" or an empty value throws
            // bad_lexical_cast, so a damaged count ends the call instead of passing as 0. A count
            // without a line keeps its default from SeedInfo.
            info.totalFiles = boost::lexical_cast<std::int64_t>(value);
        } else if (key == "total_bytes") {
            info.totalBytes = boost::lexical_cast<std::int64_t>(value);
        } else if (key == "total_files_loaded") {
            info.totalFilesLoaded = boost::lexical_cast<std::int64_t>(value);
        } else if (key == "total_bytes_loaded") {
            info.totalBytesLoaded = boost::lexical_cast<std::int64_t>(value);
        } else if (key == "seed_complete") {
            // Any other word is ignored and leaves the field as it was.
            if (value == "true") {
                info.seedComplete = 1;
            } else if (value == "false") {
                info.seedComplete = 0;
            }
        } else if (key == "physical_device_id") {
            info.physicalDeviceId = value;
        }
    }
    return info;
}

void parseJSONResponse(const JSON::Object* root, const ItemHandler& handler,
                       const std::string& linkFilter) {
    // Root must not be null; it is dereferenced without a test. The filter is mandatory because
    // the answer is accepted only when its "link" equals it exactly, which guards against reading
    // the items of some other kind of answer.
    if (linkFilter.empty()) {
        VELTAN_THROW(QVLException("No linkFilter param"));
    }
    const JSON::Value* link = member(*root, "link");
    if (!link) {
        VELTAN_THROW(QVLException("Invalid format DESCRIPTION: no 'link' element is given"));
    }
    const std::string& linkText = boost::get<std::string>(*link);
    if (linkText != linkFilter) {
        VELTAN_THROW(QVLException("Mismatched Response: parse response '" + linkText + "'"));
    }
    const JSON::Value* items = member(*root, "items");
    if (!items) {
        VELTAN_THROW(QVLException("Invalid format DESCRIPTION: no 'items' element"));
    }
    // Items are passed on one by one, so the handler may already have seen several when a later
    // element of the wrong type makes boost::get throw. An item lacking "data" or "meta" is
    // skipped. The pointers given to the handler point into the parsed tree and must not be kept
    // after that tree is gone.
    for (const JSON::Value& element : boost::get<JSON::Array>(*items)) {
        const JSON::Object& item = boost::get<JSON::Object>(element);
        const JSON::Value* data = member(item, "data");
        const JSON::Value* meta = member(item, "meta");
        if (data && meta) {
            handler(&boost::get<JSON::Object>(*data), &boost::get<JSON::Object>(*meta));
        }
    }
}

void addSeedNASAttr(const JSON::Object* data, const JSON::Object*, std::list<SeedNASAttr>& list) {
    const JSON::Value* threshold = member(*data, "threshold");
    const JSON::Value* username = member(*data, "username");
    const JSON::Value* path = member(*data, "path");
    // An entry without one of these three members is dropped quietly, as is one with a negative
    // threshold. A member that is present with the wrong type throws instead.
    if (!threshold || !username || !path) {
        return;
    }
    SeedNASAttr attr;
    attr.threshold = boost::get<std::int64_t>(*threshold);
    if (attr.threshold < 0) {
        return;
    }
    attr.username = boost::get<std::string>(*username);
    attr.path = boost::get<std::string>(*path);
    // The password is optional: without it the entry is still added and the field keeps its
    // initial value.
    if (const JSON::Value* password = member(*data, "password")) {
        attr.password = boost::get<std::string>(*password);
    }
    list.push_back(std::move(attr));
}

std::list<SeedNASAttr> getDataSeedConfig(Broker broker, const URI& base,
                                         std::int64_t destinationId) {
    Request head = newRequest(base, "/corvane/destination/" + std::to_string(destinationId));
    auto request = issue(broker, head);
    expectOk(request);
    JSON::Value root = parseJson(shortAnswer(request));
    std::list<SeedNASAttr> list;
    // The handler may capture the local list by reference because it runs only inside this call.
    // The link filter is the path without the destination id. If parsing throws, the partly filled
    // list is lost with the frame, so callers get a complete list or an exception.
    parseJSONResponse(
        &boost::get<JSON::Object>(root),
        [&list](const JSON::Object* data, const JSON::Object* meta) {
            addSeedNASAttr(data, meta, list);
        },
        "/corvane/destination");
    request->finish();
    return list;
}

// ---- OAuth 2.0 sign-in and devices -----------------------------------------------------------

bool getAuthorizationCode(Broker broker, const URI& base, const std::string& user,
                          const std::string& password, const std::string& clientId,
                          const std::string& partnerId, PartnerDefinitions& partners,
                          std::string& code) {
    // Returns true with code set, or false with partners filled when the service answers 409 and
    // one of them has to be chosen. The caller can then call again with that partnerId. New
    // partners are inserted without clearing the set, and code is untouched on false.
    Request head = newRequest(base, "/login/oauth/authorize");
    authorizeBasic(head, user, password);
    URI::QueryString query;
    query.emplace("client_id", clientId);
    addIfSet(query, "partner_id", partnerId);
    head.requestLine.uri.setQueryString(query);
    auto request = issue(broker, head);
    std::int32_t status = statusOf(request);
    // 409 is an expected answer here, so expectOk cannot be used.
    if (status != 200 && status != 409) {
        VELTAN_THROW(InvalidResponseException(request));
    }
    JSON::Value root = parseJson(shortAnswer(request));
    // The shape of the JSON depends on the status: an array of partner objects for 409, a single
    // object with "code" for 200. Reading one as the other would make boost::get throw.
    if (status == 409) {
        for (const JSON::Value& element : boost::get<JSON::Array>(root)) {
            const JSON::Object& object = boost::get<JSON::Object>(element);
            PartnerDefinition partner;
            partner.partner_id = GetJSONLongLong(object, "partner_id", false, 0);
            partner.partner_name = GetJSONString(object, "partner_name", false);
            partner.name = GetJSONString(object, "name", false);
            partners.insert(std::move(partner));
        }
        request->finish();
        return false;
    }
    const JSON::Object& object = boost::get<JSON::Object>(root);
    const JSON::Value* value = member(object, "code");
    if (!value) {
        VELTAN_THROW(InvalidResponseException("Expecting authorization code", request));
    }
    code = boost::get<std::string>(*value);
    request->finish();
    return true;
}

std::string getAccessToken(Broker broker, const URI& base, const std::string& user,
                           const std::string& password, const std::string& code) {
    Request head = newRequest(base, "/login/oauth/access_token", POST);
    authorizeBasic(head, user, password);
    URI::QueryString form;
    form.emplace("grant_type", "authorization_code");
    form.emplace("code", code);
    auto request = issue(broker, head, formBody(head, form));
    // The body is parsed before the status is looked at because a 400 carries its reason as JSON.
    // As a result, an answer that is not JSON throws QvlParseException whatever its status was.
    JSON::Value root = parseJson(readAnswer(request));
    std::int32_t status = statusOf(request);
    if (status == 200) {
        std::string token = GetJSONString(boost::get<JSON::Object>(root), "access_token", false);
        request->finish();
        return token;
    }
    // A 400 that names an error becomes an SSOException with the text "<error> DESCRIPTION:
    // <error_description>"; both members are read as optional. A 400 without an error name, like
    // any other status, falls through to InvalidResponseException.
    if (status == 400) {
        const JSON::Object& object = boost::get<JSON::Object>(root);
        std::string error = GetJSONString(object, "error", true);
        if (!error.empty()) {
            VELTAN_THROW(SSOException(
                error + " DESCRIPTION: " + GetJSONString(object, "error_description", true)));
        }
    }
    VELTAN_THROW(InvalidResponseException(request));
}

void activateDevice(Broker broker, const URI& base, const std::string& deviceHash,
                    const std::string& alias, const std::string& codename,
                    const std::string& sidHash, const std::string& macHash,
                    const std::string& region, const std::string& country,
                    const std::string& deviceKind) {
    Request head = newRequest(base, "/client/devices", PUT);
    // One segment whatever it holds: a hash cannot lead the request to another path.
    head.requestLine.uri.path.segments.push_back(deviceHash);
    // The final path is /client/devices/<deviceHash>/activate; the two segments must be added in
    // this order.
    head.requestLine.uri.path.segments.push_back("activate");
    URI::QueryString form;
    addIfSet(form, "alias", alias);
    addIfSet(form, "codename", codename);
    addIfSet(form, "sid_hash", sidHash);
    addIfSet(form, "mac_hash", macHash);
    addIfSet(form, "region", region);
    addIfSet(form, "country", country);
    addIfSet(form, "device_kind", deviceKind);
    auto request = issue(broker, head, formBody(head, form));
    JSON::Value root = parseJson(readAnswer(request));
    std::int32_t status = statusOf(request);
    if (status == 200) {
        request->finish();
        return;
    }
    // Only a 400 is searched for an "error" member. Other statuses, and a 400 without one, end in
    // InvalidResponseException with the request attached.
    if (status == 400) {
        std::string error = GetJSONString(boost::get<JSON::Object>(root), "error", true);
        if (!error.empty()) {
            VELTAN_THROW(QVLException("ERROR: " + error));
        }
    }
    VELTAN_THROW(InvalidResponseException(request));
}

UserResources getUserResources(Broker broker, const URI& base) {
    Request head = newRequest(base, "/client/user/resources");
    auto request = issue(broker, head);
    std::string text = readAnswer(request);
    // Only a 200 holds the resources. Under any other status the same text is read as a JSON
    // object whose "error" member, if not empty, becomes the message of the exception.
    if (statusOf(request) == 200) {
        UserResources resources = parseUserResources(text);
        request->finish();
        return resources;
    }
    JSON::Value root = parseJson(text);
    std::string error = GetJSONString(boost::get<JSON::Object>(root), "error", true);
    if (!error.empty()) {
        VELTAN_THROW(QVLException("ERROR: " + error));
    }
    VELTAN_THROW(InvalidResponseException(request));
}

UserResources parseUserResources(const std::string& answer) {
    UserResources resources;
    JSON::Value root = parseJson(answer);
    const JSON::Object& object = boost::get<JSON::Object>(root);
    resources.total_storage = GetJSONLongLong(object, "total_storage", true, 0);
    // The kind is the position of the group in the list below: 0 for "backup", 1 for "kesto".
    // Adding a group anywhere but at the end would renumber the ones after it.
    std::int32_t kind = 0;
    for (const char* group : {"backup", "kesto"}) {
        // A missing group, or one without "active_devices", simply adds no devices. Within a
        // listed device, however, id, device_hash and alias are required, and one missing name
        // makes the whole parse throw.
        if (const JSON::Value* value = member(object, group)) {
            const JSON::Object& devices = boost::get<JSON::Object>(*value);
            if (const JSON::Value* active = member(devices, "active_devices")) {
                for (const JSON::Value& element : boost::get<JSON::Array>(*active)) {
                    const JSON::Object& entry = boost::get<JSON::Object>(element);
                    UserDevice device;
                    device.kind = kind;
                    device.id = GetJSONInt(entry, "id", false, 0);
                    device.device_hash = GetJSONString(entry, "device_hash", false);
                    device.alias = GetJSONString(entry, "alias", false);
                    resources.devices.push_back(std::move(device));
                }
            }
        }
        // Counted outside the test for the group, so "kesto" devices keep kind 1 even when the
        // answer has no "backup".
        ++kind;
    }
    return resources;
}

}  // namespace QVL
}  // namespace Cobrin
