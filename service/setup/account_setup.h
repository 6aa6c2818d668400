// What the machine set-up of an automatic configuration and of a network-credential sign-in
// share: the account calls they make (behind AccountSetupCalls, over the service's account
// wrapper; tests give their own), the choice of the user key by the server's key-source
// policy, telling the server the encryption, the quota, the queued backup sets and the wait
// for the VSS file list.
//
// Threads: a request thread, the scheduler or the backup job, each with its own I/O manager.
// Nothing throws but std::bad_alloc.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cobrin/account/qvl.h"
#include "service/connect/qvl.h"

namespace Veltan {
class IOManager;
}

namespace brelloc::app {

class AccountSetupCalls {
public:
    virtual ~AccountSetupCalls() = default;
    // The backup token pair for the account; 0 or a result code.
    virtual int GetAuthToken(const wxString& user, const std::string& password) = 0;
    // Makes later calls use the stored user name, password and partner.
    virtual void UseStoredLegacyCredentials() = 0;
    // What the server knows of this machine; 0 or a result code (mapped and logged).
    virtual int MachineGetInfo(Cobrin::QVL::MachineInfo& info) = 0;
    // Downloads the server configuration database into the empty file at `path` and applies
    // the reseller branding; the account's site and storage host out. 0 or a result code.
    // `seeding` (when given) receives the account's data-seeding flag.
    virtual int GetConfig(const std::string& path, wxString& site, wxString& storageHost,
                          bool* seeding) = 0;
    // The key at a key location; `keyFile` names a local key file it read (to delete).
    virtual bool FetchUrlKey(const wxString& location, std::string& key, wxString& keyFile) = 0;
    virtual void DropIdleConnections() = 0;
    // The keys the server keeps in escrow; 0 or a result code.
    virtual int GetEncryptionKeys(EscrowedKeyMap& keys) = 0;
    // Tells the server the machine's encryption; 0 or a result code (mapped and logged).
    virtual int SetEncryption(const wxString& machineId, long type, const std::string& keyHash,
                              const std::string& escrowKey) = 0;
    virtual void DownloadInitialManifest() = 0;
};

// Builds the calls on the caller's I/O manager; `nonInteractive` picks the retry parameters.
using AccountSetupFactory =
    std::function<std::unique_ptr<AccountSetupCalls>(Veltan::IOManager&, bool nonInteractive)>;
// The service's own calls, over its account wrapper.
std::unique_ptr<AccountSetupCalls> MakeServiceAccountSetupCalls(Veltan::IOManager& ioManager,
                                                                bool nonInteractive);

// Stores the quota the server reported: -1 stores -1 and no space used; otherwise the quota in
// KiB and the space used as received.
void StoreQuota(const Cobrin::QVL::MachineInfo& info);

// A machine set up anew (a first sign-in, an automatic configuration) keeps nothing the service
// held for the account before: the upload resume records and the locked sets kept.
void ForgetPreviousAccount();

// The key-source mask (ParseEncryptionKeySources) of a "userinfo.*_encryption_key_sources"
// parameter of the server configuration; 0 when it is absent.
unsigned ConfiguredKeySources(const char* parameter);

// The URL key of a sign-in: with the URL source allowed, `fetch` reads the key at
// "userinfo.encryption_key_url" into `urlKey`. False only when that gives no key and no other
// source is allowed: the sign-in then ends with -19.
bool FetchSignInUrlKey(const std::function<bool(const wxString& location, std::string& key)>& fetch,
                       std::string& urlKey);

// After a sign-in read the machine's record: the local encryption type follows the server's
// unless a change of ours waits (state "setencrypt"); a server Blowfish is taken as AES, in
// `serverType` too. Then the user key is checked: a custom type without a key is answered with
// 0x80000000 added and every file goes up anew; the key is deleted only when both sides use the
// default key (an unset or unknown type never costs it). Returns the type to answer with.
std::uint32_t SettleSignInEncryption(std::uint32_t& serverType);

struct KeyChoice {
    long type = 0x40000000;  // kEncryptionTypeNotSet: nothing chosen
    std::string escrowKey;   // sent to the server with the encryption
    std::string urlKey;      // the key fetched from the key location
    wxString keyFile;        // a local key file the fetch read
};

// Chooses the user key by the allowed sources (URL, RANDOM, DEFAULT, in that order) and stores
// it. `firstDecides`: the first allowed source decides (a failed URL key ends the choice with
// -19); otherwise a failed URL key lets the next source try. 0, or the code that ends the run.
int ChooseUserKey(AccountSetupCalls& calls, unsigned allowed, unsigned escrow, bool firstDecides,
                  KeyChoice& choice);

// With ESCROWSELF allowed, takes back a key the server keeps under this machine's id;
// otherwise tells the server the encryption unless the stored key's digest already matches
// `serverKeyHash`. `escrowed` receives the keys the server returned.
void SettleServerEncryption(AccountSetupCalls& calls, unsigned allowed,
                            const std::string& serverKeyHash, const std::string& escrowKey,
                            EscrowedKeyMap& escrowed);

struct ServerConfigurationOutcome {
    bool empty = false;  // the server sent no configuration database
    int applyCode = 0;   // ApplyServerConfiguration's code (logged when not 0)
    bool seeding = false;
};
// Clears "configmtime", downloads the server configuration into a private file (deleted
// afterwards), stores a new site and storage host, and applies a non-empty file. `announce`
// logs the download's start and end and a site redirect. 0, or the download's code (logged).
int DownloadServerConfiguration(AccountSetupCalls& calls, bool announce,
                                ServerConfigurationOutcome& outcome);

// Deletes a key file a key fetch read; a failure is a warning.
void DeleteKeyFile(const wxString& path);

// State "configured" true with the activation type.
void MarkConfigured(int activationType);

// Imports the queued backup-set files unless the sets are forced, then empties the queue.
void ImportQueuedBackupSets();

// With open-file backup, VSS backup sets and a pending VSS scan: starts the VSS file list
// (`startVssList`) and waits until state "vss_scanning" is 0 or 2, or `stopping` turns true.
void BuildVssListAndWait(const char* logLine, const std::function<void()>& startVssList,
                         const std::function<bool()>& stopping);

}  // namespace brelloc::app
