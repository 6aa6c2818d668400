/*
 * Fetches a banner over https and keeps it in the configuration folder under a name built from its
 * modification time. The download sends the stored time as If-Modified-Since, so an unchanged
 * banner costs one request and ends there. A new body goes to a temporary file first, and the
 * install step moves it into place, records its time and deletes its predecessor. The time in
 * StateSettings thus links one run to the next: it is both the date asked with and the key to the
 * old file's name.
 */
#include "service/log/dynamicbannerhelper.h"

#include <wx/log.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/errors.h"
#include "platform/filemove.h"
#include "service/log/newfile.h"
#include "service/log/textutils.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "veltan/http/chain.h"
#include "veltan/http/client.h"
#include "veltan/iomanager_iocp.h"

namespace {

namespace pt = boost::posix_time;

// The calendar fields of a local wxDateTime as an HTTP date, and back: the stored time shows
// the server's Last-Modified fields, whatever the local zone.
pt::ptime toHttpDate(const wxDateTime& time) {
    // An invalid time becomes not_a_date_time, the value a default ptime holds.
    if (!time.IsValid()) {
        return pt::ptime();
    }
    const wxDateTime::Tm tm = time.GetTm();
    // wxDateTime counts months from 0 and Boost from 1, so January goes from 0 to 1 here and back
    // to 0 in fromHttpDate.
    return pt::ptime(boost::gregorian::date(tm.year, tm.mon + 1, tm.mday),
                     pt::hours(tm.hour) + pt::minutes(tm.min) + pt::seconds(tm.sec));
}

wxDateTime fromHttpDate(const pt::ptime& date) {
    const auto day = date.date();
    const auto clock = date.time_of_day();
    return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(day.day()),
                      static_cast<wxDateTime::Month>(day.month() - 1), day.year(),
                      static_cast<wxDateTime::wxDateTime_t>(clock.hours()),
                      static_cast<wxDateTime::wxDateTime_t>(clock.minutes()),
                      static_cast<wxDateTime::wxDateTime_t>(clock.seconds()));
}

// The result is dropped: a file that cannot be deleted stays behind and does not change the
// caller's outcome.
void deleteFile(const wxString& path) {
    platform::DeleteFileW(path.wc_str());
}

}  // namespace

void DynamicBannerHelper::UpdateDynamicBanner(Veltan::IOManager& ioManager, SSL_CTX* tlsContext) {
    const wxString address = OptionsSettings::GetBannerUrl();
    if (address.empty()) {
        return;
    }
    wxString path;
    wxDateTime time;
    // False covers both a failure and an unchanged banner; either way the installed file and the
    // stored time stay as they are.
    if (DownloadDynamicBannerFile(address, path, time, ioManager, tlsContext)) {
        InstallBannerFile(time, path);
    }
}

bool DynamicBannerHelper::DownloadDynamicBannerFile(const wxString& address, wxString& outputPath,
                                                    wxDateTime& outputTime,
                                                    Veltan::IOManager& ioManager,
                                                    SSL_CTX* tlsContext) {
    outputPath.clear();
    Veltan::URI uri;
    try {
        uri = Veltan::URI(ToUtf8String(address));
    } catch (const std::exception&) {
        // An address that does not parse is left as an empty URI, so the check below rejects and
        // logs it together with those that are not https or have no host.
        uri = Veltan::URI();
    }
    if (!uri.schemeDefined() || !boost::algorithm::iequals(uri.scheme(), "https") ||
        uri.authority.host().empty()) {
        wxLogError("Invalid download url : %s", address);
        return false;
    }
    try {
        Veltan::HTTP::RequestBrokerOptions options;
        options.ioManager = &ioManager;
        options.tlsContext = tlsContext;
        // The https check covers this address only, so redirects are not followed; a 302 fails the
        // status test below.
        options.followRedirects = false;
        options.cacheConnections = false;
        const Veltan::HTTP::RequestBroker::ptr broker =
            Veltan::HTTP::createRequestBroker(options).first;
        Veltan::HTTP::Request head;
        head.requestLine.uri = uri;
        head.request.ifModifiedSince = toHttpDate(StateSettings::GetDynamicBannerModifiedTime());
        const auto request = broker->request(head);
        const Veltan::HTTP::Response& response = request->response();
        // Not modified since the stored time: there is nothing to install, and no error is logged.
        if (response.status.status == 304) {
            return false;
        }
        if (response.status.status != 200) {
            // Caught at the end of this function, where it is logged like any other failure.
            VELTAN_THROW(Veltan::HTTP::InvalidResponseException(request));
        }
        const wxString folder = GetConfigFilePath(CONFIG_FILE_FOLDER);
        // Made in the folder that GetBannerFilePath also uses, so the later move stays within one
        // folder.
        NewPrivateFile file;
        if (folder.empty() || !file.Create(folder.utf8_string(), "banner.")) {
            const platform::DWORD error = file.Error();
            wxLogError("Unable to create temp file for dynamic banner file download (error %u: %s)",
                       error, platform::errorMessageText(error));
            return false;
        }
        std::size_t total = 0;
        bool complete = true;
        if (const Veltan::Stream::ptr body = request->responseStream()) {
            char block[16384];
            while (const std::size_t n = body->read(block, sizeof block)) {
                total += n;
                // The total is checked before the block is written, so the file never grows past
                // the limit; a body of exactly kMaxBannerBytes is still accepted.
                if (total > kMaxBannerBytes || !file.Write(block, n)) {
                    complete = false;
                    break;
                }
            }
        }
        if (!complete || !file.Finish()) {
            wxLogError(
                "Failed to download dynamic banner file: larger than %u bytes or not "
                "written",
                static_cast<unsigned>(kMaxBannerBytes));
            return false;
        }
        // Without a Last-Modified date the download's own time names the file.
        outputTime = response.entity.lastModified.is_not_a_date_time()
                         ? fromHttpDate(pt::second_clock::universal_time())
                         : fromHttpDate(response.entity.lastModified);
        outputPath = wxString::FromUTF8(file.Keep());
        return true;
    } catch (...) {
        wxLogError("Failed to download dynamic banner file");
        return false;
    }
}

wxString DynamicBannerHelper::GetBannerFilePath(const wxDateTime& time) {
    // Milliseconds are cut to seconds: 1500000000123 gives banner.1500000000.json, and an invalid
    // time gives banner.-1.json.
    const long long seconds = time.IsValid() ? time.GetValue().GetValue() / 1000 : -1;
    const wxString folder = GetConfigFilePath(CONFIG_FILE_FOLDER);
    if (folder.empty()) {
        return wxString();
    }
    return folder + wxString::Format("/banner.%lld.json", seconds);
}

bool DynamicBannerHelper::InstallBannerFile(const wxDateTime& time,
                                            const wxString& downloadedPath) {
    const wxString target = GetBannerFilePath(time);
    // Replacing is allowed because a download with the same time gets the same name.
    if (!platform::MoveFileExW(downloadedPath.wc_str(), target.wc_str(),
                               platform::MOVEFILE_REPLACE_EXISTING)) {
        const platform::DWORD error = platform::GetLastError();
        wxLogError("Unable to put the dynamic banner file into place (error %u: %s)", error,
                   platform::errorMessageText(error));
        // The temporary file goes, and the stored time is not yet touched, so the next request
        // asks with the old date again.
        deleteFile(downloadedPath);
        return false;
    }
    // The status programs read it.
    platform::makeFileReadableByAll(target.wc_str());
    // Read before the next line overwrites it, as it is the only way to the old file's name. The
    // new time is stored only once its file is in place, and the old file is deleted last.
    const wxDateTime previous = StateSettings::GetDynamicBannerModifiedTime();
    StateSettings::SetDynamicBannerModifiedTime(time);
    if (previous.IsValid()) {
        const long long seconds = previous.GetValue().GetValue() / 1000;
        const wxString previousPath = GetBannerFilePath(previous);
        // Without the comparison of paths, a banner with an unchanged time would be deleted right
        // after its install. Previous times of 0 or less, or from 0x7FFFFFFF up, delete nothing.
        if (seconds > 0 && seconds < 0x7FFFFFFF && previousPath != target) {
            deleteFile(previousPath);
        }
    }
    return true;
}
