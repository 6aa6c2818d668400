/*
 * Fetches an announced update package and then its detached signature, and yields the local
 * package path only when both are on disk. DownloadUpdatePackage does both fetches inside one job
 * on an I/O manager, sharing a single QVL; FetchSignature writes to a temporary name and renames
 * it last. Failures turn into an empty path, and the signature is only stored here, not checked.
 */
#include "service/requests/update_download.h"

#include <wx/log.h>

#include "platform/filemove.h"
#include "platform/filesystem.h"
#include "service/connect/qvl.h"
#include "service/requests/request_threads.h"
#include "veltan/http/client.h"
#include "veltan/http/http.h"
#include "veltan/streams/file.h"

namespace brelloc::app {

namespace {

namespace HTTP = Veltan::HTTP;

// Signatures are small; a larger answer is not a signature.
constexpr std::size_t kMaxSignatureBytes = 64 * 1024;

// The package's address with ".sig" after its last path segment (a query stays a query).
Veltan::URI SignatureAddress(const wxString& package) {
    // An address without a host, such as /u/good.deb, is resolved against the QVL base address and
    // ends as /u/good.deb.sig there.
    Veltan::URI reference;
    reference = package.utf8_string();  // throws std::invalid_argument when it does not parse
    Veltan::URI uri = Veltan::URI::resolveReference(GetQVLBaseURI(), reference);
    // An address ending in a slash has an empty last segment, and the suffix alone would then be
    // the file name.
    if (uri.path.segments.empty() || uri.path.segments.back().empty()) {
        throw std::invalid_argument("update address without a file name");
    }
    uri.path.segments.back() += ".sig";
    return uri;
}

// Fetches the signature into `target`, written beside it and renamed over it when whole.
bool FetchSignature(QVL& qvl, const wxString& address, const std::string& target) {
    const std::string part = target + ".part";
    // The old signature goes first, so a failed fetch cannot leave it beside a newer package. The
    // old part file must go because CREATE_NEW refuses an existing one.
    platform::DeleteFileA(target);
    platform::DeleteFileA(part);
    try {
        HTTP::Request head;
        head.requestLine.uri = SignatureAddress(address);
        auto request = qvl.GetBaseBroker()->request(head);
        if (request->response().status.status != 200) {
            VELTAN_THROW(HTTP::InvalidResponseException(request));
        }
        Veltan::Stream::ptr body = request->responseStream();
        auto file = std::make_shared<Veltan::FileStream>(part, Veltan::FileStream::WRITE,
                                                         Veltan::FileStream::CREATE_NEW);
        std::vector<char> buffer(8192);
        std::size_t copied = 0;
        while (std::size_t n = body->read(buffer.data(), buffer.size())) {
            copied += n;
            // Tested before the chunk is written: 65536 bytes pass, one more throws and the part
            // file is deleted below.
            if (copied > kMaxSignatureBytes) {
                throw std::runtime_error("signature too large");
            }
            // write may take fewer bytes than asked, so the rest is offered again.
            for (std::size_t done = 0; done < n;) {
                done += file->write(buffer.data() + done, n - done);
            }
        }
        // Closed before the rename, so `target` never names a file still being written.
        file->close();
        if (!platform::MoveFileExW(wxString::FromUTF8(part).wc_str(),
                                   wxString::FromUTF8(target).wc_str(),
                                   platform::MOVEFILE_REPLACE_EXISTING)) {
            VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("MoveFileExW");
        }
        return true;
    } catch (const std::exception& e) {
        platform::DeleteFileA(part);
        wxLogError("Failed to download the signature of update %s: %s", address, e.what());
        return false;
    } catch (...) {
        platform::DeleteFileA(part);
        wxLogError("Failed to download the signature of update %s", address);
        return false;
    }
}

}  // namespace

wxString DownloadUpdatePackage(const UpdateVersion& version, bool automatic) {
    wxString path;
    try {
        RunOnJobIOManager([&](Veltan::IOManager& iom) {
            QVL qvl(&iom, false);
            path = qvl.DownloadClientVersion(version.address, version.digest, automatic);
            if (!path.empty() &&
                !FetchSignature(qvl, version.address, path.utf8_string() + ".sig")) {
                path.clear();
            }
            qvl.DropIdleConnections();
        });
    } catch (const std::exception& e) {
        wxLogError("Failed to download update file: %s", e.what());
        path.clear();
    }
    return path;
}

}  // namespace brelloc::app
