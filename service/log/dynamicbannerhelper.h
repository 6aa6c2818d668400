// The status program's banner: a JSON file downloaded from the options value "banner_url" when
// it changed on the server, kept in the configuration folder as "banner.<seconds>.json" (the
// seconds of its Last-Modified time), with that time in the state value
// "dynamic_banner_modified_time". The file is data for the status program; nothing here reads
// or runs it.
//
// Only verified https is fetched (a plain-http address is refused as invalid); redirects are
// not followed; a body over kMaxBannerBytes fails the download. The body is written to a new
// owner-only file (O_EXCL) in the configuration folder and renamed into place only when whole,
// then made readable by the programs.
//
// Call from a fiber of the I/O manager (the backup job's). Failures are logged and leave the
// previous banner and time; nothing throws.
#pragma once

#include <openssl/ssl.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstddef>

namespace Veltan {
class IOManager;
}

class DynamicBannerHelper {
public:
    static constexpr std::size_t kMaxBannerBytes = 1024 * 1024;

    // `tlsContext` (borrowed) holds the trusted authorities; null: the system's trust store.
    static void UpdateDynamicBanner(Veltan::IOManager& ioManager, SSL_CTX* tlsContext = nullptr);
    // True when a new file was downloaded to `outputPath`, with `outputTime` set to its
    // Last-Modified fields as a local time (the time of the download when the server sent none).
    static bool DownloadDynamicBannerFile(const wxString& address, wxString& outputPath,
                                          wxDateTime& outputTime, Veltan::IOManager& ioManager,
                                          SSL_CTX* tlsContext = nullptr);
    // The configuration folder, "banner.", the time's seconds since 1970 (-1 when invalid),
    // ".json".
    static wxString GetBannerFilePath(const wxDateTime& time);
    // Renames the download into place, stores the time and removes the previous banner. False
    // (logged, nothing changed) when the file cannot be put into place.
    static bool InstallBannerFile(const wxDateTime& time, const wxString& downloadedPath);
};
