// Configuration request, reseller branding, bandwidth test, seeding calls and the transfer log.
#include <wx/log.h>

#include <cstdio>
#include <cstring>

#include "platform/filemove.h"
#include "platform/filesystem.h"
#include "platform/locations.h"
#include "service/branding/branding.h"
#include "service/connect/account_text.h"
#include "service/connect/qvl.h"
#include "service/db/configuration_schema.h"
#include "service/db/history.h"
#include "service/helpers/filetime.h"
#include "service/helpers/localetable.h"
#include "service/helpers/tempfolders.h"
#include "service/pipe/pipe_thread.h"
#include "service/results/errorcodes.h"
#include "service/results/translate.h"
#include "service/settings/cachesettings.h"
#include "service/settings/statesettings.h"
#include "veltan/exception.h"
#include "veltan/http/client.h"
#include "veltan/http/http.h"
#include "veltan/log.h"
#include "veltan/streams/file.h"
#include "veltan/streams/transfer.h"

using Veltan::URI;
namespace HTTP = Veltan::HTTP;

namespace {

// The test sends 1048576 bytes, so the caller's block must hold at least that many.
constexpr std::size_t kBandwidthTestBytes = 0x100000;
constexpr std::size_t kMaxLogoBytes = 1024 * 1024;

// "a.b.c.d" as one number, a in the highest 16 bits; 0 unless there are exactly four numbers.
std::uint64_t ParseVersion(const std::string& text) {
    unsigned short a, b, c, d;
    char rest;
    if (std::sscanf(text.c_str(), "%hu.%hu.%hu.%hu%c", &a, &b, &c, &d, &rest) != 4)
        return 0;
    return (std::uint64_t(a) << 48) | (std::uint64_t(b) << 32) | (std::uint64_t(c) << 16) | d;
}

wxDateTime ParseDate(const std::string& text) {
    wxDateTime date;
    wxString::const_iterator end;
    wxString value = FromUtf8(text);
    // An empty or unreadable text gives an invalid wxDateTime, which a user of the date must test
    // for. The end position is not looked at, so text after a readable date is accepted.
    if (text.empty() || !date.ParseRfc822Date(value, &end))
        return wxDateTime();
    return date;
}

SeedStatusMap ParseSeedStatuses(const std::string& text) {
    SeedStatusMap statuses;
    if (text.empty())
        return statuses;
    // The text has the form "id:status,id:status". The escape character '\0' turns off wxSplit's
    // escaping, so a backslash in an id stays as it is.
    wxArrayString items = wxSplit(FromUtf8(text), ',', '\0');
    for (const wxString& item : items) {
        wxArrayString parts = wxSplit(item, ':', '\0');
        // Code 0 marks an item to drop, either for not having exactly two parts or for a status
        // that parses to 0. The other items are still taken.
        int code = parts.size() == 2
                       ? static_cast<int>(Cobrin::QVL::parseSeedStatus(ToUtf8(parts[1])))
                       : 0;
        if (code == 0) {
            wxLogWarning("Invalid seed device status: '%s'", item);
            continue;
        }
        // If an id comes twice, its last valid status wins.
        statuses[parts[0]] = code;
    }
    return statuses;
}

std::vector<std::string> Languages(const std::vector<wxString>& list) {
    std::vector<std::string> out;
    for (const wxString& language : list)
        out.push_back(ToUtf8(language));
    return out;
}

// Branding text 22030 with the version, the container and the partner id.
wxString FormatPartnerAndContainer() {
    // The casts make the arguments match %lld and %ld whatever integer types the settings return.
    // A text that cannot be formatted gives an empty string.
    return FormatMessageText(
               Branding::GetText(22030),
               {FromUtf8(ProgramVersionText()),
                wxString::Format("%lld", static_cast<long long>(StateSettings::GetContainer())),
                wxString::Format("%ld", static_cast<long>(StateSettings::GetPartnerId()))})
        .value_or(wxString());
}

// Installs a downloaded reseller logo for the programs to show, and remembers its time.
bool CommitSubLogo(const ResellerBrandingInfo& info, const wxString& path) {
    std::string target = (platform::serviceDataDir() / "reseller_logo").string();
    // The move replaces the old logo in one call. If it fails, the download is deleted, so no
    // temporary file is left behind.
    if (!platform::MoveFileExW(path.wc_str(), FromUtf8(target).wc_str(),
                               platform::MOVEFILE_REPLACE_EXISTING)) {
        wxLogError("Unable to install the reseller branding logo");
        platform::DeleteFileA(ToUtf8(path));
        return false;
    }
    platform::makeFileReadableByAll(FromUtf8(target).wc_str());
    // The time is stored only after the logo is in place. After a failed move the old time stays,
    // so the next ApplyResellerBranding sees a difference and downloads again.
    return OptionsSettings::SetResellerBrandingModifiedTime(info.modifiedTime);
}

ClientUpdateOffer UpdateOffer(const std::string& version, const std::string& url,
                              const std::string& command, const std::string& hash) {
    // A version that is not four numbers becomes 0 here, while the other fields of the offer are
    // still filled.
    return {ParseVersion(version), FromUtf8(url), FromUtf8(command), FromUtf8(hash)};
}

// The answer's fields as the client keeps them.
void TakeConfigDetails(const Cobrin::QVL::ConfigDetails& details, ConfigAnswer& answer) {
    // The same function also runs on a default ConfigDetails when GetConfig carries on after an
    // exception, so each field must cope with empty text and zeros.
    answer.update = UpdateOffer(details.latestClientVersion, details.updateUrl,
                                details.updateCommand, details.updateHash);
    answer.updateRequired = details.updateRequired;
    answer.manual = UpdateOffer(details.updateManualVersion, details.updateManualUrl,
                                details.updateManualCommand, details.updateManualHash);
    answer.rootAdminId = details.rootAdminId;
    answer.site = FromUtf8(details.site);
    answer.rebaseFilesPatchedBefore = ParseDate(details.rebaseFilesPatchedBefore);
    answer.seedStatuses = ParseSeedStatuses(details.seedStatuses);
    answer.accountExpiration = ParseDate(details.accountExpirationDate);
    answer.changeAccountAfter = ParseDate(details.changeAccountAfter);
    answer.changeWarningDays = details.changeWarningDays;
    answer.changeInfoDays = details.changeInfoDays;
    answer.planPeriod = details.accountPlanPeriod;
    // Only 0 to 3 are passed on; a 4 or a negative value becomes 0.
    answer.renewalType =
        details.renewalType >= 0 && details.renewalType <= 3 ? details.renewalType : 0;
    answer.resellerBranding.resellerBranding = details.resellerBranding;
    answer.resellerBranding.ingredientRequired = details.ingredientRequired;
    answer.resellerBranding.logoUrl = FromUtf8(details.resellerBrandingUrl);
    // With no time in the answer, modifiedTime keeps the value it was constructed with instead of
    // being parsed from empty text.
    if (!details.resellerBrandingModifiedTime.empty())
        answer.resellerBranding.modifiedTime =
            std::atoll(details.resellerBrandingModifiedTime.c_str());
    answer.dataRedirect = FromUtf8(details.dataRedirect);
    // This tests the raw text, so a non-empty list turns seeding on even when ParseSeedStatuses
    // took nothing from it.
    answer.dataSeed = details.dataSeed || !details.seedStatuses.empty();
}

}  // namespace

// Asks the service for the account's configuration, stores part of the answer in the settings and
// returns the rest. The configuration database is written to configStream if one is given. An
// error comes back in answer.result.
ConfigAnswer QVL::GetConfig(const wxString& userName, const wxString& machineId,
                            const wxString& region, const wxString& country,
                            Veltan::Stream::ptr configStream) {
    // The flag is cleared before the request, and CheckCredentialsExpired looks at the error code
    // afterwards, so the flag tells of this request and not of an earlier one.
    StateSettings::SetCredExpired(false);
    ConfigAnswer answer;
    Cobrin::QVL::ConfigDetails details;
    try {
        std::map<std::string, std::string> platform;
        GetPlatformParameters(platform);
        std::int64_t t0 = GetUnixTimeMs();
        Veltan::Stream::ptr body = Cobrin::QVL::getConfig(
            m_requestBroker, GetQVLBaseURI(), ToUtf8(userName),
            static_cast<std::int32_t>(StateSettings::GetPartnerId()), CodeName(), ToUtf8(machineId),
            ProgramVersionText(), ToUtf8(region), ToUtf8(country), platform,
            configStream != nullptr, details);
        // The time is taken before the body is copied, so the latency does not grow with the size
        // of the database.
        m_statistics.accountLatency = static_cast<std::int32_t>(GetUnixTimeMs() - t0);
        if (configStream && body)
            Veltan::transferStream(body, configStream);
    } catch (...) {
        int code = TranslateCurrentException("Cobrin::QVL::getConfig");
        // On a real error this returns before any setting taken from the answer is written, so the
        // stored ones survive a failed request.
        if (code != 0) {
            CheckCredentialsExpired(code, "Cobrin::QVL::getConfig");
            answer.result = code;
            return answer;
        }
        // An exception that translates to 0 does not end the call. The details may be half filled
        // by then, so they are replaced by defaults before use.
        details = Cobrin::QVL::ConfigDetails();
    }

    TakeConfigDetails(details, answer);
    StateSettings::SetExtidPartner(FromUtf8(details.externalIdPartner));
    StateSettings::SetExtidUsergroup(FromUtf8(details.externalIdUserGroup));
    StateSettings::SetExtidUser(FromUtf8(details.externalIdUser));
    StateSettings::SetExtidMachine(FromUtf8(details.externalIdMachine));
    StateSettings::SetWebsharingUrl(FromUtf8(details.websharingUrl));
    CacheSettings::SetDataRetentionDays(details.dataRetention);
    // The languages are looked up once and kept in the member; later calls reuse them.
    if (m_uiLanguages.empty()) {
        for (const std::string& language : GetPreferredUILanguages(std::string()))
            m_uiLanguages.push_back(FromUtf8(language));
    }
    StateSettings::SetUninstallUrl(
        FormatMessageText(Branding::GetText(21205, Languages(m_uiLanguages)),
                          {FormatPartnerAndContainer()})
            .value_or(wxString()));
    // An answer without a container keeps the one stored: the backups depend on it.
    if (details.machineId > 0)
        StateSettings::SetContainer(details.machineId);
    StateSettings::SetCreditCardFailure(details.creditCardFailed);

    // Only a file stream with something in it is checked. With another kind of stream, or an empty
    // file, the answer is returned as it is and the stored configuration time does not change.
    auto file = std::dynamic_pointer_cast<Veltan::FileStream>(configStream);
    if (file && file->supportsSize() && file->size() != 0) {
        // Only a whole SQLite file is checked further: the store's opener would set anything
        // else aside and make an empty database in its place.
        char magic[16] = {};
        // The copy left the position at the end of the file, so the check has to go back to the
        // start.
        file->seek(0, Veltan::Stream::BEGIN);
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so it is repeated until 16 are there or
        // the file ends. A shorter file fails the test below.
        while (got < sizeof magic) {
            std::size_t n = file->read(magic + got, sizeof magic - got);
            if (n == 0)
                break;
            got += n;
        }
        // The literal has 15 characters and its closing NUL, which together are the 16 bytes that
        // open every SQLite 3 file.
        bool isDatabase = got == sizeof magic && std::memcmp(magic, "SQLite format 3", 16) == 0;
        if (!isDatabase || !ConfigurationSchema::CheckDatabase(FromUtf8(file->path()), false)) {
            wxLogError("The configuration database from the server is not valid");
            // The file is closed first because Windows does not normally delete a file that is
            // still open. The settings written above stay written although the answer reports an
            // error.
            file->close();
            platform::DeleteFileA(file->path());
            answer.result = EC_CONFIGURATION_ERROR;
            return answer;
        }
        // The time is stored only for a database that passed the check, so a rejected one does not
        // count as received.
        StateSettings::SetConfigMTime(ParseDate(details.lastModified));
    }
    return answer;
}

bool QVL::ApplyResellerBranding(const ResellerBrandingInfo& info) {
    // Any difference in time fetches the logo again, also an older time, so the service can go
    // back to an earlier logo.
    if (info.resellerBranding && !info.logoUrl.empty() &&
        OptionsSettings::GetResellerBrandingModifiedTime() != info.modifiedTime) {
        wxString path = DownloadResellerBrandingLogo(info.logoUrl);
        if (!path.empty())
            CommitSubLogo(info, path);
    }
    // Both flags are stored whatever became of the logo. The returned value tells only whether the
    // last write worked; a failed download shows in the log.
    OptionsSettings::SetResellerBranding(info.resellerBranding);
    return OptionsSettings::SetIndegredientRequired(info.ingredientRequired);
}

// Returns the path of a complete, closed temporary file that the caller must move or delete, or an
// empty string after logging the reason.
wxString QVL::DownloadResellerBrandingLogo(const wxString& url) {
    URI target;
    try {
        target = ToUtf8(url);
        // A relative address is completed from the service's base address, while an absolute one
        // keeps its own scheme and host. That is why the scheme is tested on the result.
        target = URI::resolveReference(GetQVLBaseURI(), target);
    } catch (const std::invalid_argument&) {
        wxLogError("Invalid download url : %s", url);
        return wxString();
    }
    // The logo goes to every program of the machine: verified https only.
    if (target.scheme() != "https") {
        wxLogError("Invalid download url : %s", url);
        return wxString();
    }
    wxString path = ChooseTempDirectory(wxString(), kNoSpaceCheck);
    std::shared_ptr<Veltan::FileStream> file;
    try {
        // Thrown so that a missing path ends in the same handler as a file that cannot be created.
        // CREATE_NEW makes an existing file an error too, so nothing is overwritten.
        if (path.empty())
            throw std::runtime_error("no temporary folder");
        file = std::make_shared<Veltan::FileStream>(ToUtf8(path), Veltan::FileStream::WRITE,
                                                    Veltan::FileStream::CREATE_NEW);
    } catch (...) {
        wxLogError("Unable to create temp file for reseller branding logo download");
        return wxString();
    }
    try {
        HTTP::Request head;
        head.requestLine.uri = target;
        auto request = m_baseBroker->request(head);
        // Any status but 200 counts as a failure, so the body of an error page is never saved as a
        // logo.
        if (request->response().status.status != 200)
            VELTAN_THROW(HTTP::InvalidResponseException(request));
        Veltan::Stream::ptr body = request->responseStream();
        std::vector<char> buffer(65536);
        std::size_t copied = 0;
        while (std::size_t n = body->read(buffer.data(), buffer.size())) {
            // The size is counted from the bytes that arrive, not from a length the server states,
            // and tested before writing. Exactly 1048576 bytes pass; one more throws and the file
            // is deleted.
            copied += n;
            if (copied > kMaxLogoBytes)
                throw std::runtime_error("logo too large");
            // A write may take only part of the buffer, so the rest is offered again until all n
            // bytes are stored.
            for (std::size_t done = 0; done < n;)
                done += file->write(buffer.data() + done, n - done);
        }
        // The file is closed before its path is returned, because CommitSubLogo moves it next.
        file->close();
        return path;
    } catch (...) {
        // Letting go of the stream closes the file, which has to happen before the delete below.
        file.reset();
        wxLogError("Failed to download logo image");
        platform::DeleteFileA(ToUtf8(path));
        return wxString();
    }
}

// Sends the block as a request body and returns 0 or a translated error code. It measures nothing
// itself: whoever reads the queue can time the progress messages. The queue may be null.
int QVL::BandwidthTest(const void* block, brelloc::pipe::ThreadSafePipeMessageQueue* queue) {
    try {
        HTTP::Request head;
        head.requestLine.uri = GetQVLBaseURI();
        head.requestLine.uri.path = "/dev/null";
        // The announced length and the length given to the body writer are the same constant and
        // must stay so, or the body would not fit its header.
        head.entity.contentLength = kBandwidthTestBytes;
        auto request = m_baseBroker->request(
            head, false, [block, queue](const std::shared_ptr<HTTP::ClientRequest>& request) {
                bandwidthTestBody(request, block, kBandwidthTestBytes, queue);
            });
        request->finish();
        return 0;
    } catch (...) {
        return TranslateCurrentException("BandwidthTest");
    }
}

// Runs as the body callback of the request made in BandwidthTest, so what it throws is turned into
// a code by the handler there.
void QVL::bandwidthTestBody(const std::shared_ptr<HTTP::ClientRequest>& request, const void* data,
                            std::size_t length, brelloc::pipe::ThreadSafePipeMessageQueue* queue) {
    using brelloc::pipe::PipeMessage;
    if (queue)
        queue->Push(PipeMessage(brelloc::pipe::PipeMessageId::QM_START_BANDWIDTH_TEST,
                                std::uint64_t(length)));
    Veltan::Stream::ptr body = request->requestStream();
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        // A stop is noticed between two writes, so the thread ends after at most one more block of
        // 65536 bytes.
        if (ThreadStopRequested())
            VELTAN_THROW(Veltan::OperationAbortedException());
        std::size_t n = body->write(bytes + done, std::min<std::size_t>(length - done, 65536));
        // Each message carries the bytes of this one write, not the total so far. If each write
        // takes its full 65536 bytes, 16 messages add up to the 1048576 of the start message.
        if (queue)
            queue->Push(PipeMessage(brelloc::pipe::PipeMessageId::QM_BANDWIDTH_TEST_PROGRESS,
                                    std::uint64_t(n)));
        done += n;
    }
    body->close();
}

int QVL::SetSeedStatus(std::int64_t machineId, const wxString& seedId,
                       const Cobrin::QVL::SeedInfo& info) {
    try {
        // No exception leaves this method; the caller sees only 0 or the translated code.
        Cobrin::QVL::setSeedStatus(m_requestBroker, GetQVLBaseURI(), machineId, ToUtf8(seedId),
                                   info);
        return 0;
    } catch (...) {
        return TranslateCurrentException("Cobrin::QVL::setSeedStatus");
    }
}

int QVL::GetSeedStatus(std::int64_t machineId, const wxString& seedId,
                       Cobrin::QVL::SeedInfo& info) {
    try {
        // The assignment happens only after the call has succeeded, so on an error info keeps what
        // the caller had in it.
        info =
            Cobrin::QVL::getSeedStatus(m_requestBroker, GetQVLBaseURI(), machineId, ToUtf8(seedId));
        return 0;
    } catch (...) {
        return TranslateCurrentException("Cobrin::QVL::getSeedStatus");
    }
}

// Returns the seeding locations by path. The service's list comes first, and the locally stored
// credentials are used only when that list is empty.
DataSeedConfig QVL::GetDataSeedConfig() {
    DataSeedConfig result;
    std::list<Cobrin::QVL::SeedNASAttr> list;
    try {
        list = Cobrin::QVL::getDataSeedConfig(m_requestBroker, GetQVLBaseURI(),
                                              StateSettings::GetContainer());
    } catch (...) {
        // The error code is not used: a failed request is treated like an empty list, which lets
        // the local settings step in below.
        TranslateCurrentException("Cobrin::QVL::getDataSeedConfig");
        list.clear();
    }
    for (Cobrin::QVL::SeedNASAttr& item : list) {
        // Paths are keyed with backslashes, so "//nas/seed" becomes "\\nas\seed". Two entries that
        // differ only in their slashes end up as one, and the later one wins.
        std::replace(item.path.begin(), item.path.end(), '/', '\\');
        result[FromUtf8(item.path)] = item;
    }
    wxString user, path, password;
    // The short circuit reads the credentials only when the service named no location, so local
    // settings never mix with its list.
    if (result.empty() && StateSettings::GetEdsCredentials(user, path, password)) {
        Cobrin::QVL::SeedNASAttr manual;
        manual.source = 1;
        manual.path = ToUtf8(path);
        manual.username = ToUtf8(user);
        manual.password = ToUtf8(password);
        manual.threshold = 0;
        // This key is the stored path as it stands, without the change of slashes made above.
        result[path] = manual;
        wxLogMessage("GetDataSeedConfig() loads manual settings");
    }
    wxLogMessage("GetDataSeedConfig() result.size=%d", static_cast<int>(result.size()));
    return result;
}

// Sends one report for each history entry, in list order, and adds the accepted ones to reported.
// It may stop early, so an entry not found there has not been accepted and can be sent again.
void QVL::LogTransfers(const std::list<std::shared_ptr<HistoryEntry>>& entries,
                       const wxString& machineId, ReportedTransfers& reported) {
    static Veltan::Logger::ptr log = Veltan::lookupLogger("veltan:http:client");
    int failures = 0;
    std::map<std::string, std::string> platform;
    // The platform values are collected once and go out with every entry, while p starts empty
    // each time so that no field leaks from one entry into the next.
    GetPlatformParameters(platform);
    for (const auto& entry : entries) {
        std::map<std::string, std::string> p;
        auto put = [&p](const char* key, long long value) { p[key] = std::to_string(value); };
        auto when = [](std::time_t t) { return ToUtf8(wxDateTime(t).Format("%c")); };
        long long duration = static_cast<long long>(entry->endDate - entry->startDate);
        // A clock set back during a backup can make the end earlier than the start. The entry is
        // still sent, with 0 and a warning in the log.
        if (duration < 0) {
            duration = 0;
            VELTAN_LOG_WARN(log) << "Invalid LogTransfer Duration : " << when(entry->startDate)
                                 << " | " << when(entry->endDate);
        }
        put("duration", duration);
        long long elapsed = static_cast<long long>(std::time(nullptr) - entry->endDate);
        // The same guard for an end that lies in the future, seen from the present clock.
        if (elapsed < 0) {
            elapsed = 0;
            VELTAN_LOG_WARN(log) << "Invalid LogTransfer Elapsed Time : " << when(entry->startDate)
                                 << " | " << when(entry->endDate);
        }
        // The type decides which fields exist: 13 sends none of the counts, 4 sends the basic
        // counts and the rates, and the other types send everything.
        if (entry->type != 13) {
            put("files", entry->files);
            put("size", entry->size);
            put("files_transferred", entry->filesTransferred);
            put("size_transferred", entry->sizeTransferred);
            if (entry->type != 4) {
                put("files_encoded", entry->filesEncoded);
                put("size_encoded", entry->sizeEncoded);
                put("full_files_encoded", entry->fullFilesEncoded);
                put("full_size_encoded", entry->fullSizeEncoded);
                // What was transferred is derived as encoded minus not sent: 10 files encoded with
                // 3 not sent are reported as 7.
                put("full_files_transfered", entry->fullFilesEncoded - entry->fullFilesNotSent);
                put("full_size_transfered", entry->fullSizeEncoded - entry->fullSizeNotSent);
                put("files_deleted", entry->filesDeleted);
                put("band_width", entry->bandwidth);
                put("total_prepare_time", static_cast<std::int32_t>(entry->totalPrepareTime));
                put("total_send_time", static_cast<std::int32_t>(entry->totalSendTime));
                put("total_bytes_transfered", entry->totalBytesTransfered);
                put("fastmobile_bytes_transfered", entry->fastmobileBytesTransfered);
                put("slowmobile_bytes_transfered", entry->slowmobileBytesTransfered);
                put("halvex_service_latency", entry->halvexServiceLatency);
                put("qvl_service_latency", entry->qvlServiceLatency);
                put("qvl_network_latency", entry->qvlNetworkLatency);
                put("total_scan_time", entry->scanningTime);
                put("changes_recovered", entry->changesRecovered);
                put("drp_used", entry->drpUsed);
            }
            put("data_transfered_rate_min", entry->rateOverTimeMin);
            put("data_transfered_rate_max", entry->rateOverTimeMax);
            put("data_transfered_rate_avg", entry->rateOverTimeAvg);
            put("halvex_network_latency", entry->halvexNetworkLatency);
        }
        put("elapsed_since_end", elapsed);
        put("type", entry->type);
        // The result goes out as an unsigned 32-bit number, so -1 is sent as 4294967295.
        p["result"] = std::to_string(static_cast<std::uint32_t>(entry->result));
        p["country_code"] = ToUtf8(GetUserCountryCode());
        p["user_locale"] = LocaleTable::LcidToName(0x400);
        put("schedule_type", entry->scheduleType);
        put("next_backup", entry->nextBackup);
        put("state_suspended_date", static_cast<long long>(entry->stateSuspendedDate));
        put("skipped_backup", entry->skippedBackup);
        int code = 0;
        try {
            Cobrin::QVL::logTransfers(m_requestBroker, GetQVLBaseURI(), CodeName(),
                                      ToUtf8(machineId), ProgramVersionText(), p, platform);
        } catch (...) {
            code = TranslateCurrentException("Cobrin::QVL::logTransfers");
        }
        if (code == 0) {
            StateSettings::SetLastLogtransferTime(wxDateTime::Now());
            // The type is part of the key along with the id, so entries of different types with
            // the same id are kept apart.
            reported.insert({entry->type, entry->id});
            // Only failures in a row count: four failures, a success and four more do not reach
            // the limit of 5.
            failures = 0;
            continue;
        }
        ++failures;
        // Login errors end the loop at once, since the remaining entries would be sent with the
        // same credentials. Other errors skip the entry until the fifth in a row.
        if (code == EC_AUTHENTICATION_FAILED || code == EC_DIRECTORY_AUTHENTICATION_FAILED ||
            code == EC_PASSWORD_CHANGE_REQUIRED || failures >= 5)
            return;
    }
}
