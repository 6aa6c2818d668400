/*
 * Looks up a brand text by id and uses the program's own words when the result is empty, so a
 * present but empty text counts as none.
 */
#include "conf/files/brand_text.h"

#include "service/branding/branding.h"

namespace brelloc::conf {

wxString BrandText(std::uint32_t id, const char* fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? wxString(fallback) : text;
}

wxString BrandFormat(std::uint32_t id, const char* fallback,
                     const std::vector<wxString>& arguments) {
    const wxString text = Branding::FormatString(id, arguments);
    // A fallback that cannot be formatted gives an empty string.
    return text.empty() ? FormatMessageText(fallback, arguments).value_or(wxString()) : text;
}

}  // namespace brelloc::conf
