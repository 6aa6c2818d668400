#include "gui/address/error_help.h"

#include <set>
#include <string>
#include <vector>

#include "gui/address/address.h"
#include "service/branding/branding.h"
#include "service/helpers/localetable.h"
#include "service/results/errorcodes.h"
#include "service/settings/brandeddefaults.h"

namespace brelloc::gui {

wxString GetErrorHelpText(std::int32_t code) {
    const wxString detail = GetErrorDetail(static_cast<BrellocErrorCode>(code));
    // The first of the user's languages that the brand has texts for; the detail follows the
    // brand's language.
    wxString language;
    const std::set<std::string> branded = Branding::GetStringLanguages();
    for (const std::string& name : GetPreferredUILanguages(std::string())) {
        if (!name.empty() && branded.count(name) != 0) {
            language = wxString::FromUTF8(name);
            break;
        }
    }
    return Branding::FormatString(
        1374, {Branding::GetText(1372), PercentEncode(detail), PercentEncode(detail),
               PercentEncode(language), PercentEncode(FormatVersionNumber())});
}

}  // namespace brelloc::gui
