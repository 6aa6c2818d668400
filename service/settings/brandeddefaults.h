// Defaults of settings that come from the branding bundle, set once by the branding
// initialiser at start-up before other threads run; until then every text is empty, every
// flag false and every number -1. Read from any thread afterwards.
#pragma once

#include <wx/string.h>

#include <cstdint>

struct BrandedSettingsDefaults {
    wxString oauthHost;              // "ohost"; "oauth" reads false while it is empty
    wxString authHost;               // "ahost"
    wxString subdomain;              // state "subdomain"
    wxString bodHost;                // "bodhost"
    wxString bodService;             // "bodservice"
    wxString solvaneAppName;         // "solvane_app_name"
    wxString bannerUrl;              // "banner_url"
    bool halvexUseOauth1 = false;    // "halvex_use_oauth1"
    bool drpEnabled = false;         // "drp_enabled"
    std::int32_t drpThreshold = -1;  // "drp_threshold", MiB
    std::int32_t partnerId = -1;     // state "partnerid"
};

const BrandedSettingsDefaults& GetBrandedSettingsDefaults();
void SetBrandedSettingsDefaults(const BrandedSettingsDefaults& defaults);

// The branding initialiser: reads the defaults above and the product code name (string 1004,
// which names the folders and the registry root) from the loaded branding bundle. Runs once;
// later calls return at once. A code name the folders cannot carry is logged and the built-in
// one kept. Start-up only, after Branding::Load and before other threads.
void InitBrandedSettingsDefaults();
// The defaults as the bundle gives them (used by the initialiser; tests compare).
BrandedSettingsDefaults ReadBrandedSettingsDefaults();
// Tests only: lets the initialiser run again.
void ResetBrandedSettingsDefaultsForTesting();
