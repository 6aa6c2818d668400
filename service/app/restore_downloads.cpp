#include "service/app/restore_downloads.h"

#include <stdexcept>

#include <wx/log.h>

namespace brelloc::app {

namespace {

constexpr std::int32_t kNotAvailable = 120;

// Until the job connector is part of the service, restores cannot reach the storage service;
// the request is finished with "not available" rather than retried in a loop.
class UnavailableDownloads : public restore::RestoreDownloads {
public:
    std::int32_t Open(Veltan::IOManager&) override {
        wxLogError("The storage connection of restores is not available yet");
        return kNotAvailable;
    }
    Cobrin::HalvexClient& Storage() override { throw std::logic_error("not opened"); }
    void Close() noexcept override {}
};

}  // namespace

std::unique_ptr<restore::RestoreDownloads> ServiceRestoreDownloads() {
    return std::make_unique<UnavailableDownloads>();
}

}  // namespace brelloc::app
