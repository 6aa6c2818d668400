// Configuration request, reseller branding, bandwidth test, seeding calls and the transfer log.
#include <wx/log.h>

#include "service/connect/account_text.h"
#include "service/connect/qvl.h"
#include "service/results/errorcodes.h"

namespace {

int NotAvailableYet(const char* what) {
    wxLogWarning("%s: not available yet", what);
    return EC_FAILED;
}

}  // namespace

int QVL::GetConfig(const wxString&, const wxString&, const wxString&, const wxString&,
                   Veltan::Stream::ptr, std::uint64_t*, bool*, wxString*, wxString*, wxString*,
                   std::uint64_t*, wxString*, wxString*, wxString*, int*, wxString*, wxDateTime*,
                   SeedStatusMap*, wxDateTime*, wxDateTime*, int*, int*, int*, int*,
                   ResellerBrandingInfo*, wxString*, bool*) {
    return NotAvailableYet("QVL::GetConfig");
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
