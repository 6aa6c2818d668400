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
    // The product's version, four 16-bit parts from the most significant down; every part
    // 65535 when the bundle lacks it.
    std::uint64_t version = ~std::uint64_t{0};
};

const BrandedSettingsDefaults& GetBrandedSettingsDefaults();
void SetBrandedSettingsDefaults(const BrandedSettingsDefaults& defaults);

// The branded version joined by `separator` ("%hu<sep>%hu<sep>%hu<sep>%hu"); an empty
// separator stays empty unless `dotIfEmpty`, which makes it ".".
wxString FormatVersionNumber(const wxString& separator = ".", bool dotIfEmpty = true);
// The four 16-bit parts of `version`, most significant first, joined by `separator`.
wxString FormatVersionParts(std::uint64_t version, const wxString& separator);

// The branding initialiser: reads the defaults above and the product code name (string 1004,
// which names the folders and the registry root) from the loaded branding bundle. Runs once;
// later calls return at once unless the version it read was 0. A code name the folders cannot carry
// is logged and the built-in one kept. Start-up only, after Branding::Load and before other
// threads.
void InitBrandedSettingsDefaults();
// The defaults as the bundle gives them (used by the initialiser; tests compare).
BrandedSettingsDefaults ReadBrandedSettingsDefaults();
// Tests only: lets the initialiser run again.
void ResetBrandedSettingsDefaultsForTesting();
